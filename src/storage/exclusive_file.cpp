#include "storage/exclusive_file.hpp"

#include <fcntl.h>

#include <cerrno>

namespace quorvane::storage {

FileResult<FileDescriptor> create_exclusive_file(const std::filesystem::path& path, mode_t mode) {
    // O_EXCL alone already refuses a link at the name; O_NOFOLLOW says so
    // to the reader and holds should the flags ever change.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return std::unexpected(FileError{FileStep::Create, errno});
    return FileDescriptor(fd);
}

}  // namespace quorvane::storage
