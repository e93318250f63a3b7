#include "process/line_io.hpp"

#include <fcntl.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include <sys/mman.h>
#include <sys/socket.h>

#include "base/blocking.hpp"
#include "base/os_error.hpp"
#include "base/text.hpp"

namespace quorvane::process {

namespace {

void set_non_blocking(int fd) {
    if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

constexpr std::uint64_t kHighBits = 0x8080808080808080u;
constexpr std::size_t kAsciiBlock = 256;

// Sixteen bytes a step, in the machine's vector registers.
using Words = std::uint64_t __attribute__((vector_size(16)));

bool is_ascii_block(const unsigned char* bytes) {
    Words any{};
    for (std::size_t at = 0; at < kAsciiBlock; at += sizeof(Words)) {
        Words words;
        std::memcpy(&words, bytes + at, sizeof(Words));
        any |= words;
    }
    return ((any[0] | any[1]) & kHighBits) == 0;
}

// How much of the start of `text` is whole, well-formed UTF-8 sequences;
// `broken` tells whether what follows is ill-formed rather than cut short.
std::size_t utf8_prefix(std::string_view text, bool& broken) {
    broken = false;
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t size = text.size();
    std::size_t at = 0;
    while (at < size) {
        // Whole blocks of ASCII at a time: long lines are mostly ASCII.
        if (size - at >= kAsciiBlock && is_ascii_block(bytes + at)) {
            at += kAsciiBlock;
            continue;
        }
        for (const std::size_t stop = std::min(size, at + kAsciiBlock); at < stop;) {
            if (std::uint64_t word = 0; size - at >= 8) {
                std::memcpy(&word, bytes + at, 8);
                if ((word & kHighBits) == 0) {
                    at += 8;
                    continue;
                }
            }
            if (bytes[at] < 0x80) {
                ++at;
                continue;
            }
            std::size_t bad_at = 0;
            const std::size_t length = base::utf8_sequence_length(bytes + at, size - at, bad_at);
            if (length == 0) {
                broken = bad_at < size - at;
                return at;
            }
            at += length;
        }
    }
    return size;
}

int poll_wait_ms(Deadline deadline) {
    if (!deadline) return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::clamp<long long>(left.count(), 0, 60'000));
}

}  // namespace

ReadBuffer::~ReadBuffer() {
    if (mapped_)
        ::munmap(data_, capacity_);
    else
        std::free(data_);
}

char* ReadBuffer::room(std::size_t bytes) {
    if (capacity_ - size_ >= bytes) return data_ + size_;
    const std::size_t capacity = std::max(size_ + bytes, capacity_ * 2);
    void* grown = nullptr;
    if (capacity < kMappedFrom) {
        grown = std::realloc(data_, capacity);
        if (grown == nullptr) throw std::bad_alloc();
    } else if (mapped_) {
        grown = ::mremap(data_, capacity_, capacity, MREMAP_MAYMOVE);
        if (grown == MAP_FAILED) throw std::bad_alloc();
    } else {
        grown = ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (grown == MAP_FAILED) throw std::bad_alloc();
        if (size_ > 0) std::memcpy(grown, data_, size_);
        std::free(data_);
        mapped_ = true;
    }
    data_ = static_cast<char*>(grown);
    capacity_ = capacity;
    return data_ + size_;
}

void ReadBuffer::erase(std::size_t at, std::size_t count) {
    if (count == 0) return;
    std::memmove(data_ + at, data_ + at + count, size_ - at - count);
    size_ -= count;
}

LineReader::LineReader(Fd fd, std::size_t max_line) : fd_(std::move(fd)), max_line_(max_line) {
    set_non_blocking(fd_.fd);
}

void LineReader::settle(std::size_t from) {
    if (skipping_) {
        const void* feed = std::memchr(buffer_.data() + from, '\n', buffer_.size() - from);
        if (feed == nullptr) {
            buffer_.truncate(from);
            return;
        }
        skipping_ = false;
        buffer_.erase(from, static_cast<std::size_t>(static_cast<const char*>(feed) - (buffer_.data() + from)) + 1);
        tail_start_ = from;
    }
    // Whole lines and at most one partial line are kept; a partial line past
    // the limit is dropped, and where it stood is remembered for the error.
    // Most pieces of a long line hold no LF: one forward scan tells, and
    // the search for the line's end need not look at them again.
    if (const void* first = std::memchr(buffer_.data() + from, '\n', buffer_.size() - from); first != nullptr) {
        const std::size_t after_first = static_cast<std::size_t>(static_cast<const char*>(first) - buffer_.data());
        const void* last = ::memrchr(buffer_.data() + after_first, '\n', buffer_.size() - after_first);
        tail_start_ = static_cast<std::size_t>(static_cast<const char*>(last) - buffer_.data()) + 1;
    } else if (head_ + scanned_ == from) {
        scanned_ = buffer_.size() - head_;
    }
    if (buffer_.size() - tail_start_ <= max_line_) return;
    overlong_at_.push_back(consumed_ + tail_start_);
    buffer_.truncate(tail_start_);
    scanned_ = std::min(scanned_, buffer_.size() - head_);
    if (checked_ >= tail_start_) {
        checked_ = tail_start_;
        broken_ = false;
    }
    skipping_ = true;
}

void LineReader::check_arrived() {
    // A line found ill-formed is checked again, whole, when handed out.
    if (broken_ && checked_ >= head_) return;
    const std::size_t from = std::max(checked_, head_);
    checked_ = from + utf8_prefix(buffer_.view().substr(from), broken_);
}

LineReader::Fill LineReader::fill(std::string& error) {
    if (ended_) return Fill::End;
    // Long lines are read in larger pieces; short ones through the buffer.
    const std::size_t want = std::clamp(buffered(), kBufferSize, std::size_t{1} << 20);
    const std::size_t from = buffer_.size();
    for (;;) {
        // Straight into the buffer: a long line is not copied again.
        const ssize_t n = ::read(fd_.fd, buffer_.room(want), want);
        if (n > 0) {
            buffer_.commit(static_cast<std::size_t>(n));
            settle(from);
            check_arrived();
            return Fill::Data;
        }
        if (n == 0) {
            ended_ = true;
            return Fill::End;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN) return Fill::Nothing;
        error = base::os_error_text(errno);
        return Fill::Error;
    }
}

void LineReader::drop_handed_out() {
    // Once the lines handed out are most of the buffer, the rest moves to
    // its front; the buffer keeps its size, so later lines are read into
    // memory already in use.
    if (head_ <= kBufferSize || head_ * 2 <= buffer_.size()) return;
    consumed_ += head_;
    buffer_.erase(0, head_);
    tail_start_ -= head_;
    if (checked_ >= head_) {
        checked_ -= head_;
    } else {
        checked_ = 0;
        broken_ = false;
    }
    head_ = 0;
}

LineReader::Read LineReader::finish_line(std::string_view line) const {
    // Bytes before checked_ were found well-formed as they arrived.
    const auto start = static_cast<std::size_t>(line.data() - buffer_.data());
    const std::size_t checked = checked_ > start ? std::min(checked_ - start, line.size()) : 0;
    bool broken = false;
    if (utf8_prefix(line.substr(checked), broken) != line.size() - checked)
        return {Outcome::Error, {}, "stream did not contain valid UTF-8"};
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return {Outcome::Line, line, {}};
}

LineReader::Read LineReader::overlong() const {
    return {Outcome::Error, {}, "line longer than " + std::to_string(max_line_) + " bytes"};
}

void LineReader::pump() {
    drop_handed_out();
    std::string error;
    while (buffered() < 2 * max_line_ + kBufferSize && fill(error) == Fill::Data) {
    }
}

LineReader::Read LineReader::read_line(Deadline deadline) {
    const base::ScopedBlockingCall blocking("a child's output");
    drop_handed_out();
    for (;;) {
        const std::uint64_t head_offset = consumed_ + head_;
        if (!overlong_at_.empty() && overlong_at_.front() == head_offset) {
            overlong_at_.pop_front();
            return overlong();
        }
        const std::size_t feed = buffer_.view().find('\n', head_ + scanned_);
        if (feed != std::string::npos) {
            const std::string_view line(buffer_.data() + head_, feed - head_);
            head_ = feed + 1;
            scanned_ = 0;
            // Measured as read, CR included, as a line still arriving is.
            if (line.size() > max_line_) return overlong();
            return finish_line(line);
        }
        scanned_ = buffer_.size() - head_;
        std::string error;
        switch (fill(error)) {
            case Fill::Data: continue;
            case Fill::Error: return {Outcome::Error, {}, std::move(error)};
            case Fill::End: {
                if (buffered() == 0) return {Outcome::End, {}, {}};
                // The last line without its LF.
                const std::string_view line(buffer_.data() + head_, buffer_.size() - head_);
                head_ = tail_start_ = buffer_.size();
                scanned_ = 0;
                return finish_line(line);
            }
            case Fill::Nothing: break;
        }
        if (deadline && std::chrono::steady_clock::now() >= *deadline) return {Outcome::TimedOut, {}, {}};
        pollfd watched{fd_.fd, POLLIN, 0};
        if (::poll(&watched, 1, poll_wait_ms(deadline)) < 0 && errno != EINTR)
            return {Outcome::Error, {}, base::os_error_text(errno)};
    }
}

base::Status InputWriter::write_all(std::string_view bytes, LineReader* output) {
    const base::ScopedBlockingCall blocking("a child's output");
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
        if (errno != EAGAIN) return base::fail(base::os_error_text(errno));
        pollfd watched[2] = {{fd_.fd, POLLOUT, 0}, {output != nullptr ? output->fd() : -1, POLLIN, 0}};
        if (::poll(watched, 2, -1) < 0 && errno != EINTR) return base::fail(base::os_error_text(errno));
        if (output != nullptr && (watched[1].revents & (POLLIN | POLLHUP)) != 0) output->pump();
    }
    return {};
}

}  // namespace quorvane::process
