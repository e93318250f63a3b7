#include "file/regular_file_read.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <string>

#include <linux/openat2.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include "base/blocking.hpp"
#include "base/result.hpp"
#include "file/path_walk.hpp"

namespace quorvane::file {

namespace {

std::unexpected<FileError> failed(FileStep step, int error_number = 0) {
    return std::unexpected(FileError{step, error_number});
}

}  // namespace

FileResult<std::size_t> read_into(int fd, std::span<char> into) {
    const base::ScopedBlockingCall blocking("a file read");
    std::size_t filled = 0;
    while (filled < into.size()) {
        const ssize_t n = ::read(fd, into.data() + filled, into.size() - filled);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return failed(FileStep::Read, errno);
        if (n == 0) break;
        filled += static_cast<std::size_t>(n);
    }
    return filled;
}

FileResult<std::string> read_descriptor(int fd, std::uint64_t max_bytes) {
    const base::ScopedBlockingCall blocking("a file read");
    std::string out;
    auto read = read_pieces(fd, [&](std::string_view piece) {
        if (piece.size() > max_bytes - out.size()) return false;
        out.append(piece);
        return true;
    });
    if (!read && read.error().step == FileStep::Abandoned) return failed(FileStep::TooLarge, EFBIG);
    RETURN_IF_ERROR(read);
    return out;
}

FileResult<std::string> read_file_bytes(const std::filesystem::path& path, std::uint64_t max_bytes) {
    const base::ScopedBlockingCall blocking("a file read");
    return read_regular_file(path, {.refuse_final_link = false, .max_bytes = max_bytes});
}

void advise_large_pages(const char* data, std::size_t size) {
    constexpr std::uintptr_t kLarge = std::uintptr_t{2} << 20;
    const auto begin = (reinterpret_cast<std::uintptr_t>(data) + kLarge - 1) & ~(kLarge - 1);
    const auto end = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(kLarge - 1);
    if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

namespace {

// The checks every reading open makes on what it opened.
FileResult<RegularFile> checked_regular(FileDescriptor fd, const RegularFileReadOptions& options) {
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return failed(FileStep::Open, errno);
    if (S_ISDIR(info.st_mode)) return failed(FileStep::Open, EISDIR);
    if (!S_ISREG(info.st_mode)) return failed(FileStep::NotRegularFile);
    const auto size = static_cast<std::uint64_t>(std::max<off_t>(info.st_size, 0));
    if (options.max_bytes && !options.keep_prefix && size > *options.max_bytes)
        return failed(FileStep::TooLarge, EFBIG);
    // Reads of a regular file never block; the flag only mattered for the open.
    (void)::fcntl(fd.get(), F_SETFL, 0);
    return RegularFile{std::move(fd), size, static_cast<mode_t>(info.st_mode & 07777), info.st_uid};
}

std::string proc_fd_path(int fd) {
    return "/proc/self/fd/" + std::to_string(fd);
}

}  // namespace

FileResult<RegularFile> open_regular_file(const std::filesystem::path& path, const RegularFileReadOptions& options) {
    const base::ScopedBlockingCall blocking("a file read");
    // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a
    // writer; fstat then refuses it before any read.
    int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
    if (options.refuse_final_link) flags |= O_NOFOLLOW;
    FileDescriptor fd(::open(path.c_str(), flags));
    if (fd.get() < 0) {
        if (errno == ELOOP && options.refuse_final_link) return failed(FileStep::NotRegularFile, ELOOP);
        return failed(FileStep::Open, errno);
    }
    return checked_regular(std::move(fd), options);
}

FileResult<FileDescriptor> open_path_handle(const std::filesystem::path& path) {
    const base::ScopedBlockingCall blocking("a file read");
    // A /proc magic link (/proc/PID/root of another mount namespace) fails
    // with ELOOP; without openat2, real_path_of refuses what one reached.
    FileDescriptor fd(openat2_or_enosys(AT_FDCWD, path.c_str(), O_PATH | O_CLOEXEC, RESOLVE_NO_MAGICLINKS));
    if (fd.get() < 0 && errno == ENOSYS) fd = FileDescriptor(::open(path.c_str(), O_PATH | O_CLOEXEC));
    if (fd.get() < 0) return failed(FileStep::Open, errno);
    return fd;
}

FileResult<std::filesystem::path> real_path_of(int fd) {
    const base::ScopedBlockingCall blocking("a file read");
    struct stat info {};
    if (::fstat(fd, &info) != 0) return failed(FileStep::Open, errno);
    // A removed file keeps a name with " (deleted)" appended, which is no
    // path of it any more.
    if (!S_ISDIR(info.st_mode) && info.st_nlink == 0) return failed(FileStep::Open, ENOENT);
    std::string real(PATH_MAX, '\0');
    const ssize_t n = ::readlink(proc_fd_path(fd).c_str(), real.data(), real.size());
    if (n < 0) return failed(FileStep::Open, errno);
    if (static_cast<std::size_t>(n) >= real.size()) return failed(FileStep::Open, ENAMETOOLONG);
    real.resize(static_cast<std::size_t>(n));
    // Anything else (a pipe, a socket, a file of another mount namespace
    // whose root is out of our reach) has no absolute path.
    if (!real.starts_with('/')) return failed(FileStep::Open, ENOENT);
    // A file of another mount namespace reached through /proc/PID/root is
    // named as that namespace names it, which here is another file or none.
    std::filesystem::path path(std::move(real));
    auto same = names_same_file(path, info);
    RETURN_IF_ERROR(same);
    if (!*same) return failed(FileStep::Open, EXDEV);
    return path;
}

FileResult<RegularFile> open_regular_file_at(int handle, const RegularFileReadOptions& options) {
    const base::ScopedBlockingCall blocking("a file read");
    // Judged before anything is opened: a FIFO or device is never opened.
    struct stat info {};
    if (::fstat(handle, &info) != 0) return failed(FileStep::Open, errno);
    if (S_ISDIR(info.st_mode)) return failed(FileStep::Open, EISDIR);
    if (!S_ISREG(info.st_mode)) return failed(FileStep::NotRegularFile);
    // The descriptor's own entry under /proc opens that very file, whatever
    // its path has come to name since.
    FileDescriptor fd(::open(proc_fd_path(handle).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (fd.get() < 0) return failed(FileStep::Open, errno);
    return checked_regular(std::move(fd), options);
}

FileResult<std::string> read_regular_file(const std::filesystem::path& path, const RegularFileReadOptions& options) {
    const base::ScopedBlockingCall blocking("a file read");
    auto file = open_regular_file(path, options);
    RETURN_IF_ERROR(file);
    const std::uint64_t cap = options.max_bytes.value_or(UINT64_MAX);
    const bool prefix = options.keep_prefix && options.max_bytes;

    std::string out;
    int error = 0;
    // Room for one byte more than the size: the end then shows as a short
    // read, and only a file that grew needs another round.
    std::size_t want = static_cast<std::size_t>(file->size) + 1;
    for (;;) {
        if (prefix) want = static_cast<std::size_t>(std::min<std::uint64_t>(want, cap - out.size()));
        if (want == 0) return out;  // the prefix is complete
        const std::size_t start = out.size();
        bool at_end = false;
        out.resize_and_overwrite(start + want, [&](char* buffer, std::size_t) {
            advise_large_pages(buffer + start, want);
            auto got = read_into(file->fd.get(), std::span(buffer + start, want));
            if (!got) {
                error = got.error().error_number;
                return start;
            }
            at_end = *got < want;
            return start + *got;
        });
        if (error != 0) return failed(FileStep::Read, error);
        if (out.size() > cap) return failed(FileStep::TooLarge, EFBIG);
        if (at_end) return out;
        want = std::max<std::size_t>(out.size(), 65536);
    }
}

}  // namespace quorvane::file
