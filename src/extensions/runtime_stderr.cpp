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

constexpr std::size_t kReplacementLength = 3;  // U+FFFD in UTF-8

std::size_t encoded_length(char32_t cp) {
    return cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
}

class StderrLog {
public:
    explicit StderrLog(std::string id) : id_(std::move(id)) {}
    ~StderrLog() { report_left_out(); }
    StderrLog(const StderrLog&) = delete;
    StderrLog& operator=(const StderrLog&) = delete;

    void line(std::size_t bytes) {
        if (bytes == 0 || !limiter_.admit(std::chrono::steady_clock::now())) return;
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
    trailing_white_ = white ? trailing_white_ + length : 0;
}

void LineMeasure::feed(std::string_view bytes) {
    std::string joined;
    if (!carry_.empty()) {
        joined = std::move(carry_) + std::string(bytes);
        carry_.clear();
        bytes = joined;
    }
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    for (std::size_t at = 0; at < bytes.size();) {
        if (data[at] < 0x80) {
            add(data[at], 1);
            ++at;
            continue;
        }
        std::size_t bad_at = 0;
        const std::size_t length = base::utf8_sequence_length(data + at, bytes.size() - at, bad_at);
        if (length == 0 && bad_at >= bytes.size() - at) {
            // The sequence may go on in the next piece.
            carry_.assign(bytes.substr(at));
            return;
        }
        if (length == 0) {
            add(0xFFFD, kReplacementLength);
            ++at;
            continue;
        }
        char32_t cp = 0;
        base::decode_utf8_at(bytes.substr(at, length), cp);
        add(cp, encoded_length(cp));
        at += length;
    }
}

std::size_t LineMeasure::finish() {
    // An unfinished sequence at the end: each of its bytes is replaced.
    for (std::size_t i = 0; i < carry_.size(); ++i) add(0xFFFD, kReplacementLength);
    const std::size_t trimmed = length_ - trailing_white_;
    *this = LineMeasure();
    return trimmed;
}

void log_extension_runtime_stderr(std::string extension_id, process::Fd stderr_fd) {
    std::thread(drain_stderr, std::move(extension_id), std::move(stderr_fd)).detach();
}

}  // namespace quorvane::extensions
