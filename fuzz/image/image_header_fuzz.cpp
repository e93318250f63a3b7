// The header probes of the formats read from a header at the file's start
// (BMP, PSD, binary PNM, and PNG's chunks ahead of the image data): the probe
// of the bytes in memory and of the same bytes as a file agree, and a small
// BMP, PSD or PNM picture that probes decodes to the size and channels its
// header gave. (A file's probe reads its first 64 KiB; the inputs here stay
// far below, so both probes see every chunk.)
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>

#include <fmt/format.h>
#include <sys/mman.h>

#include "image/codecs.hpp"

namespace {

namespace img = quorvane::image;

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "image header fuzz: %s\n", what.c_str());
    std::abort();
}

std::string describe(const quorvane::base::Result<img::ImageHeader>& h) {
    if (!h) return "error: " + h.error();
    return fmt::format("{} {}x{} {} channels, {} bytes a sample, whole {}", img::image_format_name(h->format), h->width,
                       h->height, h->channels, img::sample_size(h->sample), h->loads_whole);
}

// Small enough to decode on every run.
constexpr std::uint64_t kDecodeAtMost = std::uint64_t{1} << 22;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    const auto format = img::guess_image_format(bytes);
    // The other formats are probed by the image library.
    if (!format || (*format != img::ImageFormat::Bmp && *format != img::ImageFormat::Psd &&
                    *format != img::ImageFormat::Pnm && *format != img::ImageFormat::Png))
        return 0;

    const auto in_memory = img::probe_image(img::EncodedImage(bytes));
    const int fd = ::memfd_create("image", MFD_CLOEXEC);
    if (fd < 0) fail("memfd_create");
    std::size_t written = 0;
    while (written < size) {
        const ssize_t n = ::write(fd, data + written, size - written);
        if (n <= 0) fail("write");
        written += static_cast<std::size_t>(n);
    }
    const auto from_file = img::probe_image(img::EncodedImage::file(fd));
    if (describe(in_memory) != describe(from_file))
        fail("probes differ: " + describe(in_memory) + " / " + describe(from_file));
    if (in_memory &&
        (in_memory->width == 0 || in_memory->height == 0 || in_memory->channels == 0 || in_memory->channels > 4))
        fail("implausible header: " + describe(in_memory));

    if (in_memory && *format != img::ImageFormat::Png && in_memory->decoded_size() <= kDecodeAtMost) {
        for (const img::EncodedImage& input : {img::EncodedImage(bytes), img::EncodedImage::file(fd)}) {
            const auto image = img::decode_image(input);
            if (!image) continue;
            if (image->width != in_memory->width || image->height != in_memory->height ||
                image->channels != in_memory->channels || image->sample != in_memory->sample)
                fail("decoded " + fmt::format("{}x{} {} channels", image->width, image->height, image->channels) +
                     " after a header of " + describe(in_memory));
        }
    }
    ::close(fd);
    return 0;
}
