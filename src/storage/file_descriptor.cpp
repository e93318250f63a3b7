/*
 * Turns system error numbers into text and gives each descriptor one owner: closing or releasing
 * leaves -1 behind, which close() takes as nothing to do, so the destructor and move assignment
 * can call it without a check.
 */
#include "storage/file_descriptor.hpp"

#include <unistd.h>

#include <cerrno>

namespace quorvane::storage {

std::string system_error_text(int error_number) {
    return std::system_category().message(error_number) + " (os error " + std::to_string(error_number) + ")";
}

std::string system_error_text(const std::error_code& error) {
    if (error.category() == std::system_category() || error.category() == std::generic_category()) {
        return system_error_text(error.value());
    }
    return error.message();
}

std::string FileError::text() const {
    if (step == FileStep::NotRegularFile) return "not a regular file";
    return error_number == 0 ? std::string() : system_error_text(error_number);
}

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = other.release();
    }
    return *this;
}

FileDescriptor::~FileDescriptor() {
    close();
}

int FileDescriptor::release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

std::expected<void, FileError> FileDescriptor::close() {
    if (fd_ < 0) return {};
    const int rc = ::close(fd_);
    // Cleared even when the close failed: the number may already belong to another open file, so
    // it must not be closed twice.
    fd_ = -1;
    if (rc != 0) return std::unexpected(FileError{FileStep::Close, errno});
    return {};
}

}  // namespace quorvane::storage
