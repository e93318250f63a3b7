/*
 * Drains an extension runtime's stderr on a detached thread and logs how long each line is.
 * drain_stderr splits what read() gives at newlines and feeds the pieces to a LineMeasure, whose
 * finish() gives the trimmed length and resets it for the next line. That length goes to
 * StderrLog, which skips blank lines and lets a limiter hold back warnings. The measure and the
 * limiter live on the draining thread's own stack, so runtimes do not share them.
 */
#include "extensions/runtime_stderr.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "base/os_error.hpp"
#include "base/text.hpp"
#include "extensions/manifest.hpp"
#include "extensions/runtime_registry.hpp"
#include "log/log.hpp"

namespace quorvane::extensions {

namespace {

std::size_t encoded_length(char32_t cp) {
    return cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
}

class StderrLog {
public:
    explicit StderrLog(std::string id) : id_(std::move(id)) {}
    // Lines held back after the last admitted one have no later line to announce them, so their
    // count goes out here, whichever way drain_stderr returns.
    ~StderrLog() { report_left_out(); }
    StderrLog(const StderrLog&) = delete;
    StderrLog& operator=(const StderrLog&) = delete;

    void line(std::size_t bytes) {
        if (bytes == 0 || !limiter_.admit(std::chrono::steady_clock::now())) return;
        // Reported first, so the count of held-back lines stands in the log before the line that
        // followed them.
        report_left_out();
        log::warn(kLogTarget, "extension runtime '{}' stderr: {} bytes", id_, bytes);
    }
    void failed(int error_number) {
        log::warn(kLogTarget, "failed to read extension runtime '{}' stderr: {}", id_,
                  base::os_error_text(error_number));
    }

private:
    void report_left_out() {
        if (const std::uint64_t left_out = limiter_.take_left_out(); left_out > 0)
            log::warn(kLogTarget, "extension runtime '{}' stderr: {} lines not logged", id_, left_out);
    }

    std::string id_;
    WarningLimiter limiter_;
};

void drain_stderr(std::string id, process::Fd fd) {
    StderrLog log_lines(std::move(id));
    LineMeasure measure;
    bool in_line = false;
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(fd.fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            log_lines.failed(errno);
            return;
        }
        if (n == 0) break;
        std::string_view piece(buffer, static_cast<std::size_t>(n));
        // A newline byte never occurs inside a multi-byte UTF-8 sequence, so splitting the raw
        // bytes cannot cut a character.
        for (std::size_t feed = piece.find('\n'); feed != std::string_view::npos; feed = piece.find('\n')) {
            measure.feed(piece.substr(0, feed));
            log_lines.line(measure.finish());
            in_line = false;
            piece.remove_prefix(feed + 1);
        }
        if (!piece.empty()) {
            measure.feed(piece);
            in_line = true;
        }
    }
    if (in_line) log_lines.line(measure.finish());
}

}  // namespace

void LineMeasure::add(char32_t cp, std::size_t length) {
    const bool white = base::is_white_space(cp);
    if (!started_ && white) return;
    started_ = true;
    length_ += length;
    // Inner white space must count, but it is known to be inner only once more text follows: " a b
    // " gives length 4 with 1 trailing, so finish() returns 3.
    trailing_white_ = white ? trailing_white_ + length : 0;
}

void LineMeasure::feed(std::string_view bytes) {
    std::string joined;
    if (!carry_.empty()) {
        joined = std::move(carry_) + std::string(bytes);
        carry_.clear();
        bytes = joined;
    }
    while (!bytes.empty()) {
        char32_t cp = 0;
        const std::size_t length = base::decode_utf8_lossy_at(bytes, cp);
        if (cp == 0xFFFD && length == bytes.size()) {
            // A sequence cut at the end of the piece may go on in the next one.
            carry_.assign(bytes);
            return;
        }
        // The decoded character's size counts, not the bytes consumed: a single ill-formed byte
        // adds 3, the size of U+FFFD.
        add(cp, encoded_length(cp));
        bytes.remove_prefix(length);
    }
}

std::size_t LineMeasure::finish() {
    // What was held back at the end of the line counts as it decodes.
    for (std::string_view rest = carry_; !rest.empty();) {
        char32_t cp = 0;
        rest.remove_prefix(base::decode_utf8_lossy_at(rest, cp));
        add(cp, encoded_length(cp));
    }
    const std::size_t trimmed = length_ - trailing_white_;
    *this = LineMeasure();
    return trimmed;
}

void log_extension_runtime_stderr(std::string extension_id, process::Fd stderr_fd) {
    std::thread(drain_stderr, std::move(extension_id), std::move(stderr_fd)).detach();
}

}  // namespace quorvane::extensions
