#pragma once
// Incremental decoding of a "text/event-stream" body into complete events.
// Chunks may split a line or a UTF-8 sequence anywhere: only complete lines
// are decoded. One event may hold at most 16 MiB, counting an unfinished line.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace quorvane::net {

inline constexpr std::uint64_t kMaxSseEventBytes = 16u * 1024 * 1024;

struct SseEvent {
    std::string event;  // the last "event" field; empty without one
    std::string data;   // the "data" fields joined by "\n"

    bool operator==(const SseEvent&) const = default;
};

// The events completed by one feed() call. Kept by the caller from call to
// call, so that the event strings keep their storage and a busy stream
// allocates nothing per event.
class SseEventBatch {
public:
    SseEvent* begin() { return slots_.data(); }
    SseEvent* end() { return slots_.data() + size_; }
    const SseEvent* begin() const { return slots_.data(); }
    const SseEvent* end() const { return slots_.data() + size_; }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

private:
    friend class SseDecoder;
    std::vector<SseEvent> slots_;  // only grows; [0, size_) belong to the last call
    std::size_t size_ = 0;
};

class SseDecoder {
public:
    // The events completed by `chunk`, in order, or one of the two failure
    // texts (the events of this call are then dropped).
    [[nodiscard]] base::Status feed(std::string_view chunk, SseEventBatch& out);
    [[nodiscard]] base::Result<std::vector<SseEvent>> feed(std::string_view chunk);

private:
    void take_line(std::string_view line, SseEventBatch& out);
    [[nodiscard]] base::Status take_checked(std::string_view line, bool utf8_checked, SseEventBatch& out);

    std::string buffer_;  // an unfinished line (no line feed in it)
    std::string data_;
    bool has_data_ = false;
    std::string event_name_;
    std::uint64_t event_size_ = 0;
};

[[nodiscard]] inline base::Result<std::vector<SseEvent>> parse_sse_events(SseDecoder& decoder, std::string_view chunk) {
    return decoder.feed(chunk);
}

}  // namespace quorvane::net
