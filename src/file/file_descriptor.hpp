#pragma once
// The open file descriptor the file operations hand out, and the
// error they fail with: where the operation stopped and the errno it left.
#include <string>
#include <system_error>

#include "base/expected.hpp"

namespace quorvane::file {

// The step a file operation stopped at.
enum class FileStep {
    Open,
    Read,
    Create,  // the exclusive creation of a file (also of a temporary one)
    Write,
    Sync,
    Close,
    Rename,  // also the copy over a target that a rename could not replace
    Remove,
    CreateFolder,
    NoParentFolder,  // the path names no folder to write in
    NoFileName,      // the path ends in no valid UTF-8 file name
    NoFreeName,      // every temporary name tried was taken
    Abandoned,       // the producer of a streamed replacement gave up
    NotRegularFile,  // a read found a FIFO, device, socket or final link
    TooLarge,        // a read found more bytes than its cap (EFBIG)
    Digest,          // the digest of a file could not start
};

// Every failure of a file operation here: where it stopped and the errno it
// left, 0 for the steps that fail without a system error.
struct FileError {
    FileStep step;
    int error_number = 0;

    // The system's text for the errno ("not a regular file" for that step);
    // empty when there is none.
    std::string text() const;
};

template <class T>
using FileResult = base::Expected<T, FileError>;

// An open file descriptor that closes itself.
class FileDescriptor {
public:
    FileDescriptor() = default;
    explicit FileDescriptor(int fd) : fd_(fd) {}
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept;
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor();
    int get() const { return fd_; }
    int release();
    // Closes now; closing a descriptor that holds none succeeds.
    FileResult<void> close();

private:
    int fd_ = -1;
};

}  // namespace quorvane::file
