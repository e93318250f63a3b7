#include "packages/package_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>

#include <sys/mman.h>
#include <sys/stat.h>

#include "codec/writer.hpp"
#include "image/base64.hpp"

namespace quorvane::packages {

namespace {

// Asks for large pages under a buffer of many megabytes that is about to be
// filled: one fault per 2 MiB instead of one per 4 KiB page, which is most of
// the cost of filling fresh memory. Advice only; a refusal changes nothing.
void advise_large_pages(const char* data, std::size_t size) {
    constexpr std::uintptr_t kLarge = std::uintptr_t{2} << 20;
    const auto begin = (reinterpret_cast<std::uintptr_t>(data) + kLarge - 1) & ~(kLarge - 1);
    const auto end = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(kLarge - 1);
    if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

}  // namespace

base::Status ensure_output_parent_dir(const std::filesystem::path& target) {
    const std::filesystem::path parent = target.parent_path();
    if (parent.empty()) return {};
    std::error_code error;
    std::filesystem::create_directories(parent, error);
    if (error) return base::fail("Failed to create output directory: " + storage::system_error_text(error));
    return {};
}

storage::FileResult<std::string> read_whole_file(const std::filesystem::path& path) {
    const auto failed = [](storage::FileStep step, int error) {
        return std::unexpected(storage::FileError{step, error});
    };
    storage::FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.get() < 0) return failed(storage::FileStep::Open, errno);
    struct stat info {};
    std::size_t length = 0;
    if (::fstat(file.get(), &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0)
        length = static_cast<std::size_t>(info.st_size);

    std::string out;
    int error = 0;
    // Room for one byte more than the length: the end then shows as a short
    // read, and only a file that grew needs another round.
    std::size_t want = length + 1;
    for (;;) {
        const std::size_t start = out.size();
        bool at_end = false;
        out.resize_and_overwrite(start + want, [&](char* buffer, std::size_t) {
            advise_large_pages(buffer + start, want);
            std::size_t filled = start;
            while (filled < start + want) {
                const ssize_t n = ::read(file.get(), buffer + filled, start + want - filled);
                if (n < 0) {
                    if (errno == EINTR) continue;
                    error = errno;
                    break;
                }
                if (n == 0) {
                    at_end = true;
                    break;
                }
                filled += static_cast<std::size_t>(n);
            }
            return filled;
        });
        if (error != 0) return failed(storage::FileStep::Read, error);
        if (at_end) return out;
        want = std::max<std::size_t>(out.size(), 65536);
    }
}

storage::FileResult<void> write_package_file(const std::filesystem::path& target, std::string_view text) {
    return storage::replace_file_durably(target, text,
                                         storage::ReplaceOptions{.follow_target_link = true, .keep_target_mode = true});
}

std::string package_write_cause(const storage::FileError& failure) {
    if (failure.error_number != 0) return storage::system_error_text(failure.error_number);
    return storage::system_error_text(failure.step == storage::FileStep::NoFreeName ? EEXIST : EINVAL);
}

std::string package_text_with_blobs(std::string head, std::span<const PackageBlobBytes> blobs) {
    // The codec ends an indented document whose last member is an empty list
    // with that list, a line break and the closing brace.
    constexpr std::string_view kEmptyTail = "[]\n}";
    assert(head.ends_with(kEmptyTail));
    if (blobs.empty()) return head;
    head.resize(head.size() - kEmptyTail.size() + 1);  // keeps the opening bracket

    // Each blob is an object at the third level of an indented document.
    std::vector<std::string> openings;
    openings.reserve(blobs.size());
    constexpr std::string_view kClosing = "\"\n    }";
    constexpr std::string_view kEnd = "\n  ]\n}";
    std::size_t total = head.size() + kEnd.size();
    for (std::size_t i = 0; i < blobs.size(); ++i) {
        std::string opening = i == 0 ? "\n    {\n      \"id\": " : ",\n    {\n      \"id\": ";
        codec::append_quoted(opening, blobs[i].id);
        opening += ",\n      \"fileName\": ";
        codec::append_quoted(opening, blobs[i].file_name);
        // Base64 text needs no escaping, so it goes between the quotes as it is.
        opening += ",\n      \"dataBase64\": \"";
        total += opening.size() + (blobs[i].bytes.size() + 2) / 3 * 4 + kClosing.size();
        openings.push_back(std::move(opening));
    }

    std::string out = std::move(head);
    out.reserve(total);
    advise_large_pages(out.data() + out.size(), total - out.size());
    for (std::size_t i = 0; i < blobs.size(); ++i) {
        out += openings[i];
        const std::string& bytes = blobs[i].bytes;
        image::base64_append(out, {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
        out += kClosing;
    }
    out += kEnd;
    return out;
}

}  // namespace quorvane::packages
