#include "file/file_descriptor.hpp"

#include <unistd.h>

#include <cerrno>

#include "base/os_error.hpp"

namespace quorvane::file {

std::string FileError::text() const {
    if (step == FileStep::NotRegularFile) return "not a regular file";
    if (step == FileStep::Digest) return "cannot start the digest";
    return error_number == 0 ? std::string() : base::os_error_text(error_number);
}

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
    if (this != &other) {
        (void)close();  // nothing to tell a close error to in a move
        fd_ = other.release();
    }
    return *this;
}

FileDescriptor::~FileDescriptor() {
    (void)close();  // a caller that cares closes first and reads the result
}

int FileDescriptor::release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

FileResult<void> FileDescriptor::close() {
    if (fd_ < 0) return {};
    const int rc = ::close(fd_);
    fd_ = -1;
    if (rc != 0) return std::unexpected(FileError{FileStep::Close, errno});
    return {};
}

}  // namespace quorvane::file
