#include "file/exclusive_file.hpp"

#include <fcntl.h>

#include <cerrno>

#include "base/blocking.hpp"

namespace quorvane::file {

namespace {

// O_EXCL alone already refuses a link at the name; O_NOFOLLOW says so to the
// reader and holds should the flags ever change.
constexpr int kExclusiveFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;

}  // namespace

FileResult<FileDescriptor> create_exclusive_file(const std::filesystem::path& path, mode_t mode) {
    const base::ScopedBlockingCall blocking("a file create");
    return create_exclusive_file_at(AT_FDCWD, path.native(), mode);
}

FileResult<FileDescriptor> create_exclusive_file_at(int dir_fd, const std::string& name, mode_t mode) {
    const base::ScopedBlockingCall blocking("a file create");
    const int fd = ::openat(dir_fd, name.c_str(), kExclusiveFlags, mode);
    if (fd < 0) return std::unexpected(FileError{FileStep::Create, errno});
    return FileDescriptor(fd);
}

}  // namespace quorvane::file
