#pragma once
// The standard error of a persistent runtime: only the size of each line is
// logged, never its text.
#include <cstddef>
#include <string>
#include <string_view>

#include "process/fd.hpp"

namespace quorvane::extensions {

// The length in bytes of one line once decoded lossily (each ill-formed part
// counts as one U+FFFD, as base::lossy_utf8 writes it) and trimmed of Unicode
// white space, measured piece by piece without keeping the line.
class LineMeasure {
public:
    void feed(std::string_view bytes);
    // The line's trimmed length; starts the next line.
    std::size_t finish();

private:
    void add(char32_t cp, std::size_t encoded_length);

    std::string carry_;  // an unfinished sequence at the end of the last piece
    std::size_t length_ = 0;
    std::size_t trailing_white_ = 0;
    bool started_ = false;
};

// Starts the detached task that drains `stderr_fd` and logs one size record
// per non-blank line until the stream ends.
void log_extension_runtime_stderr(std::string extension_id, process::Fd stderr_fd);

}  // namespace quorvane::extensions
