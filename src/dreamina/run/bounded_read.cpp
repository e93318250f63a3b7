/*
 * Reads files under a byte limit, whole or only the end. The whole-file readers give nothing for a
 * file over the limit. The tail reader seeks ahead, trims any excess and drops the broken first
 * line.
 */
#include "dreamina/run/bounded_read.hpp"

#include <unistd.h>

#include <cerrno>

#include "base/text.hpp"
#include "file/regular_file_read.hpp"

namespace quorvane::dreamina {
BoundedRead read_file_bounded(const std::filesystem::path& path, std::uint64_t limit) {
    auto bytes = file::read_regular_file(path, {.refuse_final_link = false, .max_bytes = limit});
    if (!bytes) return {std::nullopt, bytes.error().error_number};
    return {std::move(*bytes), 0};
}

std::optional<std::string> read_text_file_bounded(const std::filesystem::path& path, std::uint64_t limit) {
    auto read = read_file_bounded(path, limit);
    if (!read.bytes) return std::nullopt;
    return base::lossy_utf8(*read.bytes);
}

std::optional<std::string> read_file_tail(const std::filesystem::path& path, std::uint64_t limit) {
    auto file = file::open_regular_file(path, {.refuse_final_link = false});
    if (!file) return std::nullopt;
    const int fd = file->fd.get();
    bool cut = file->size > limit;
    if (cut && ::lseek(fd, static_cast<off_t>(file->size - limit), SEEK_SET) < 0) return std::nullopt;
    // The file may grow while it is read: what arrives past the limit is
    // dropped from the front, and a file racing ahead counts as unreadable.
    auto rest = file::read_descriptor(fd, 2 * limit);
    if (!rest) return std::nullopt;
    std::string bytes = std::move(*rest);
    if (bytes.size() > limit) {
        // With limit 10 and size 25, reading starts at 15; if 4 bytes are added meanwhile, 14
        // arrive and the first 4 go.
        bytes.erase(0, bytes.size() - limit);
        cut = true;
    }
    if (cut) {
        // The first line may be partial, so it is dropped; without a line feed the result is empty
        // text, not none.
        const std::size_t feed = bytes.find('\n');
        bytes.erase(0, feed == std::string::npos ? bytes.size() : feed + 1);
    }
    return bytes;
}

}  // namespace quorvane::dreamina
