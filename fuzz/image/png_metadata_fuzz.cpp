// The PNG text chunks ahead of the image data, read from memory and from a
// file: both readers give the same answer. The first input byte picks the
// mode: when odd, every chunk's CRC is set right first (the mutator rarely
// makes one), and then no chunk may be reported with a CRC error.
#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <sys/mman.h>

#include "image/png_metadata.hpp"

namespace {

[[noreturn]] void fail(const char* what, const std::string& detail = {}) {
    std::fprintf(stderr, "png metadata fuzz: %s %s\n", what, detail.c_str());
    std::abort();
}

std::uint32_t be32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// Sets the CRC of every whole chunk after the signature.
void fix_crcs(std::vector<std::uint8_t>& png) {
    std::size_t at = 8;
    while (png.size() >= at + 12) {
        const std::uint32_t length = be32(png.data() + at);
        if (length > png.size() - at - 12) break;
        // Over the type, then the data when there is any (zlib answers 0
        // for a null buffer, whatever the CRC so far).
        uLong crc = crc32(0, png.data() + at + 4, 4);
        if (length > 0) crc = crc32(crc, png.data() + at + 8, length);
        for (int i = 0; i < 4; ++i) png[at + 8 + length + i] = static_cast<std::uint8_t>(crc >> (24 - 8 * i));
        at += 12 + std::size_t{length};
    }
}

using Answer = quorvane::base::Result<std::optional<quorvane::image::StoryboardImageMetadata>>;

std::string describe(const Answer& answer) {
    if (!answer) return "error: " + answer.error();
    return *answer ? "metadata" : "none";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const bool right_crcs = (data[0] & 1) != 0;
    std::vector<std::uint8_t> png(data + 1, data + size);
    if (right_crcs) fix_crcs(png);

    const Answer in_memory = quorvane::image::read_png_storyboard_metadata(png);

    const int fd = ::memfd_create("png", MFD_CLOEXEC);
    if (fd < 0) fail("memfd_create");
    std::size_t written = 0;
    while (written < png.size()) {
        const ssize_t n = ::write(fd, png.data() + written, png.size() - written);
        if (n <= 0) fail("write");
        written += static_cast<std::size_t>(n);
    }
    const Answer from_file = quorvane::image::read_png_storyboard_metadata_file(fd, "read failed: ");
    ::close(fd);

    if (describe(in_memory) != describe(from_file))
        fail("readers differ:", describe(in_memory) + " / " + describe(from_file));
    if (in_memory && *in_memory && from_file && *from_file && !(**in_memory == **from_file)) fail("metadata differs");
    if (!in_memory && in_memory.error().empty()) fail("empty error");
    if (right_crcs && !in_memory && in_memory.error().starts_with("Failed to decode PNG metadata: CRC error"))
        fail("a right CRC reported as wrong:", in_memory.error());
    return 0;
}
