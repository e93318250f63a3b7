#include "process/line_io.hpp"

#include <fcntl.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <sys/socket.h>

#include "base/text.hpp"
#include "process/os_error.hpp"

namespace quorvane::process {

namespace {

void set_non_blocking(int fd) {
    if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

bool is_utf8(std::string_view text) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    for (std::size_t at = 0; at < text.size();) {
        // Eight ASCII bytes at a time: long lines are mostly ASCII.
        if (std::uint64_t eight = 0; text.size() - at >= 8) {
            std::memcpy(&eight, bytes + at, 8);
            if ((eight & 0x8080808080808080u) == 0) {
                at += 8;
                continue;
            }
        }
        if (bytes[at] < 0x80) {
            ++at;
            continue;
        }
        std::size_t bad_at = 0;
        const std::size_t length = base::utf8_sequence_length(bytes + at, text.size() - at, bad_at);
        if (length == 0) return false;
        at += length;
    }
    return true;
}

int poll_wait_ms(Deadline deadline) {
    if (!deadline) return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::clamp<long long>(left.count(), 0, 60'000));
}

}  // namespace

LineReader::LineReader(Fd fd, std::size_t max_line) : fd_(std::move(fd)), max_line_(max_line) {
    set_non_blocking(fd_.fd);
}

void LineReader::settle(std::size_t from) {
    if (skipping_) {
        const void* feed = std::memchr(buffer_.data() + from, '\n', buffer_.size() - from);
        if (feed == nullptr) {
            buffer_.resize(from);
            return;
        }
        skipping_ = false;
        buffer_.erase(from, static_cast<std::size_t>(static_cast<const char*>(feed) - (buffer_.data() + from)) + 1);
        tail_start_ = from;
    }
    // Whole lines and at most one partial line are kept; a partial line past
    // the limit is dropped, and where it stood is remembered for the error.
    if (const void* feed = ::memrchr(buffer_.data() + from, '\n', buffer_.size() - from); feed != nullptr)
        tail_start_ = static_cast<std::size_t>(static_cast<const char*>(feed) - buffer_.data()) + 1;
    if (buffer_.size() - tail_start_ <= max_line_) return;
    overlong_at_.push_back(consumed_ + tail_start_);
    buffer_.resize(tail_start_);
    scanned_ = std::min(scanned_, buffer_.size() - head_);
    skipping_ = true;
}

LineReader::Fill LineReader::fill(std::string& error) {
    if (ended_) return Fill::End;
    // Long lines are read in larger pieces; short ones through the buffer.
    const std::size_t want = std::clamp(buffered(), kBufferSize, std::size_t{1} << 20);
    const std::size_t from = buffer_.size();
    for (;;) {
        ssize_t n = 0;
        // Straight into the buffer: a long line is copied once less.
        buffer_.resize_and_overwrite(from + want, [&](char* data, std::size_t) {
            n = ::read(fd_.fd, data + from, want);
            return from + static_cast<std::size_t>(std::max<ssize_t>(n, 0));
        });
        if (n > 0) {
            settle(from);
            return Fill::Data;
        }
        if (n == 0) {
            ended_ = true;
            return Fill::End;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN) return Fill::Nothing;
        error = os_error_text(errno);
        return Fill::Error;
    }
}

LineReader::Read LineReader::overlong() const {
    return {Outcome::Error, {}, "line longer than " + std::to_string(max_line_) + " bytes"};
}

void LineReader::pump() {
    std::string error;
    while (buffered() < 2 * max_line_ + kBufferSize && fill(error) == Fill::Data) {
    }
}

LineReader::Read LineReader::read_line(Deadline deadline) {
    for (;;) {
        const std::uint64_t head_offset = consumed_ + head_;
        if (!overlong_at_.empty() && overlong_at_.front() == head_offset) {
            overlong_at_.pop_front();
            return overlong();
        }
        const std::size_t feed = buffer_.find('\n', head_ + scanned_);
        if (feed != std::string::npos) {
            std::string line = buffer_.substr(head_, feed - head_);
            head_ = feed + 1;
            scanned_ = 0;
            if (head_ > kBufferSize && head_ * 2 > buffer_.size()) {
                consumed_ += head_;
                buffer_.erase(0, head_);
                tail_start_ -= head_;
                head_ = 0;
            }
            // Measured as read, CR included, as a line still arriving is.
            if (line.size() > max_line_) return overlong();
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (!is_utf8(line)) return {Outcome::Error, {}, "stream did not contain valid UTF-8"};
            return {Outcome::Line, std::move(line), {}};
        }
        scanned_ = buffer_.size() - head_;
        std::string error;
        switch (fill(error)) {
            case Fill::Data: continue;
            case Fill::Error: return {Outcome::Error, {}, std::move(error)};
            case Fill::End: {
                if (buffered() == 0) return {Outcome::End, {}, {}};
                // The last line without its LF.
                std::string line = buffer_.substr(head_);
                consumed_ += buffer_.size();
                buffer_.clear();
                head_ = scanned_ = tail_start_ = 0;
                if (!line.empty() && line.back() == '\r') line.pop_back();
                if (!is_utf8(line)) return {Outcome::Error, {}, "stream did not contain valid UTF-8"};
                return {Outcome::Line, std::move(line), {}};
            }
            case Fill::Nothing: break;
        }
        if (deadline && std::chrono::steady_clock::now() >= *deadline) return {Outcome::TimedOut, {}, {}};
        pollfd watched{fd_.fd, POLLIN, 0};
        if (::poll(&watched, 1, poll_wait_ms(deadline)) < 0 && errno != EINTR)
            return {Outcome::Error, {}, os_error_text(errno)};
    }
}

base::Status InputWriter::write_all(std::string_view bytes, LineReader* output) {
    set_non_blocking(fd_.fd);
    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::send(fd_.fd, bytes.data() + written, bytes.size() - written, MSG_NOSIGNAL);
        if (n > 0) {
            written += static_cast<std::size_t>(n);
            continue;
        }
        if (n == 0) return base::fail("failed to write whole buffer");
        if (errno == EINTR) continue;
        if (errno != EAGAIN) return base::fail(os_error_text(errno));
        pollfd watched[2] = {{fd_.fd, POLLOUT, 0}, {output != nullptr ? output->fd() : -1, POLLIN, 0}};
        if (::poll(watched, 2, -1) < 0 && errno != EINTR) return base::fail(os_error_text(errno));
        if (output != nullptr && (watched[1].revents & (POLLIN | POLLHUP)) != 0) output->pump();
    }
    return {};
}

}  // namespace quorvane::process
