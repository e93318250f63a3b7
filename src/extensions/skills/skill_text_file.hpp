#pragma once
// Reading a small UTF-8 text file without trusting the file: the commands
// that read skills run on the main thread, so a FIFO or device under a text
// file's name must not block it and a file that grows after its size was
// read must not flood it.
#include <cstdint>
#include <filesystem>
#include <string>

#include "base/expected.hpp"

namespace quorvane::extensions {

enum class TextFileFailure {
    Open,        // errno set
    NotRegular,  // a folder, FIFO, device or socket
    Read,        // errno set
    TooLarge,    // more than the limit came from the file
    NotUtf8,
};

struct TextFileError {
    TextFileFailure kind;
    int error_number = 0;
};

// Opens without blocking (a final link followed), checks with fstat that it
// is a regular file, and refuses more than `limit` bytes whether the size on
// disk said so or the file grew while it was read.
base::Expected<std::string, TextFileError> read_small_text_file(const std::filesystem::path& path,
                                                                std::uintmax_t limit);

}  // namespace quorvane::extensions
