#include "dreamina/run/bounded_read.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <sys/stat.h>

#include "base/text.hpp"
#include "storage/file_ops.hpp"

namespace quorvane::dreamina {
namespace {

// Reads from the descriptor's position to the end, at most `limit` bytes;
// false on a read error or when more than `limit` bytes follow.
bool read_rest(int fd, std::uint64_t limit, std::string& out, int& error_number) {
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            error_number = errno;
            return false;
        }
        if (n == 0) return true;
        if (out.size() + static_cast<std::uint64_t>(n) > limit) {
            error_number = EFBIG;
            return false;
        }
        out.append(buffer, static_cast<std::size_t>(n));
    }
}

}  // namespace

BoundedRead read_file_bounded(const std::filesystem::path& path, std::uint64_t limit) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {std::nullopt, errno};
    storage::FileDescriptor owner(fd);
    return read_descriptor_bounded(fd, limit);
}

BoundedRead read_descriptor_bounded(int fd, std::uint64_t limit) {
    std::string bytes;
    int error_number = 0;
    if (!read_rest(fd, limit, bytes, error_number)) return {std::nullopt, error_number};
    return {std::move(bytes), 0};
}

std::optional<std::string> read_text_file_bounded(const std::filesystem::path& path, std::uint64_t limit) {
    auto read = read_file_bounded(path, limit);
    if (!read.bytes) return std::nullopt;
    return base::lossy_utf8(*read.bytes);
}

std::optional<std::string> read_file_tail(const std::filesystem::path& path, std::uint64_t limit) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    storage::FileDescriptor owner(fd);
    struct stat info {};
    if (::fstat(fd, &info) != 0) return std::nullopt;
    const auto size = static_cast<std::uint64_t>(info.st_size);
    bool cut = S_ISREG(info.st_mode) && size > limit;
    if (cut && ::lseek(fd, static_cast<off_t>(size - limit), SEEK_SET) < 0) return std::nullopt;
    std::string bytes;
    int error_number = 0;
    // The file may grow while it is read: what arrives past the limit is
    // dropped from the front, and a file racing ahead counts as unreadable.
    if (!read_rest(fd, 2 * limit, bytes, error_number)) return std::nullopt;
    if (bytes.size() > limit) {
        bytes.erase(0, bytes.size() - limit);
        cut = true;
    }
    if (cut) {
        const std::size_t feed = bytes.find('\n');
        bytes.erase(0, feed == std::string::npos ? bytes.size() : feed + 1);
    }
    return bytes;
}

}  // namespace quorvane::dreamina
