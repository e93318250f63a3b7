#pragma once
// Line-by-line reading of a child's output pipe and writing to its input
// socket, for a child that answers requests as long as it runs.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "process/child.hpp"
#include "process/fd.hpp"

namespace quorvane::process {

// The line reader's bytes. A large buffer is pages mapped for it alone,
// which grow by moving the pages rather than copying them, so a long line is
// not copied while it arrives.
class ReadBuffer {
public:
    static constexpr std::size_t kMappedFrom = std::size_t{1} << 20;

    ReadBuffer() = default;
    ReadBuffer(const ReadBuffer&) = delete;
    ReadBuffer& operator=(const ReadBuffer&) = delete;
    ~ReadBuffer();

    const char* data() const { return data_; }
    std::size_t size() const { return size_; }
    std::string_view view() const { return {data_, size_}; }
    // Room for `bytes` more at the end (growing geometrically); `commit`
    // then takes in what was written there.
    char* room(std::size_t bytes);
    void commit(std::size_t bytes) { size_ += bytes; }
    void truncate(std::size_t size) { size_ = size; }
    void erase(std::size_t at, std::size_t count);

private:
    char* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
    bool mapped_ = false;
};

class LineReader {
public:
    static constexpr std::size_t kBufferSize = 8192;

    enum class Outcome { Line, End, TimedOut, Error };
    struct Read {
        Outcome outcome;
        // Line: without its LF (and a CR before it), in the reader's buffer
        // until the next call of read_line or pump.
        std::string_view line;
        std::string error;  // Error: what went wrong
    };

    // Lines longer than `max_line` bytes are reported as an error and the
    // rest of them skipped.
    LineReader(Fd fd, std::size_t max_line);

    // The next line. Bytes already read, and a line read in part, stay for
    // the next call after a time-out. What is available is taken before the
    // deadline is looked at. A line that is not UTF-8 is consumed and
    // reported as an error; text after the last LF is the last line.
    Read read_line(Deadline deadline);

    // Moves what the pipe holds now into the buffer without waiting (so a
    // child blocked on its output can go on reading its input). Stops while
    // about two lines' limit is buffered.
    void pump();

    int fd() const { return fd_.fd; }
    // True once the stream has ended and every line was handed out.
    bool ended() const { return ended_ && buffered() == 0 && overlong_at_.empty(); }
    std::size_t buffered() const { return buffer_.size() - head_; }

private:
    enum class Fill { Data, Nothing, End, Error };
    Fill fill(std::string& error);
    // Takes in the bytes read into buffer_ from `from` on.
    void settle(std::size_t from);
    // Lines are handed out where they were read; the next call drops them.
    void drop_handed_out();
    Read finish_line(std::string_view line) const;
    // Checks the UTF-8 of bytes just read while they are in the cache.
    void check_arrived();
    Read overlong() const;

    Fd fd_;
    std::size_t max_line_;
    ReadBuffer buffer_;           // bytes read and not yet handed out, from head_
    std::size_t head_ = 0;        // start of the next line in buffer_
    std::size_t scanned_ = 0;     // buffer_ holds no LF before this offset (from head_)
    std::size_t tail_start_ = 0;  // where the line after the last LF begins in buffer_
    // Kept bytes before buffer_[0]; the bytes of overlong lines are not kept.
    std::uint64_t consumed_ = 0;
    bool skipping_ = false;                  // inside an overlong line: drop up to its LF
    std::deque<std::uint64_t> overlong_at_;  // kept-stream offsets where an overlong line stood
    bool ended_ = false;
    // From a line start up to here buffer_ holds well-formed UTF-8; broken_:
    // an ill-formed sequence starts here.
    std::size_t checked_ = 0;
    bool broken_ = false;
};

// The child's standard input socket, written without SIGPIPE.
class InputWriter {
public:
    explicit InputWriter(Fd fd) : fd_(std::move(fd)) {}

    // Writes every byte, waiting as long as it takes; output arriving
    // meanwhile is moved into `output` so neither side blocks the other.
    // A child that is gone gives the operating system's text.
    [[nodiscard]] base::Status write_all(std::string_view bytes, LineReader* output);

private:
    Fd fd_;
};

}  // namespace quorvane::process
