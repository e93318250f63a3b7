#pragma once
// Incremental decoding of a "text/event-stream" body into complete events.
// Chunks may split a line or a UTF-8 sequence anywhere: only complete lines
// are decoded. One event may hold at most 16 MiB, counting an unfinished line.
#include <algorithm>
#include <cstdint>
#include <deque>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace quorvane::net {

inline constexpr std::uint64_t kMaxSseEventBytes = 16u * 1024 * 1024;

// One event as the decoder hands it out: views that stay valid until the
// next feed() into the same batch, as long as the fed chunk lives.
struct SseEventView {
    std::string_view event;  // the last "event" field; empty without one
    std::string_view data;   // the "data" fields joined by "\n"
    // Both are valid UTF-8: the decoder checked every line. Readers may then
    // skip their own check.
    bool utf8_checked = false;

    bool operator==(const SseEventView&) const = default;
};

// An event that owns its text.
struct SseEvent {
    std::string event;
    std::string data;

    SseEvent() = default;
    SseEvent(std::string event_name, std::string data_text)
        : event(std::move(event_name)), data(std::move(data_text)) {}
    explicit SseEvent(SseEventView view) : event(view.event), data(view.data) {}
    operator SseEventView() const { return {event, data}; }

    bool operator==(const SseEvent&) const = default;
};

// The events completed by one feed() call. Kept by the caller from call to
// call, so that its storage serves the next calls and a busy stream
// allocates nothing per event.
class SseEventBatch {
public:
    const SseEventView* begin() const { return events_.data(); }
    const SseEventView* end() const { return events_.data() + size_; }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

private:
    friend class SseDecoder;
    void clear() {
        size_ = 0;
        kept_used_ = 0;
    }
    // Written field by field into storage that only grows: a busy stream adds
    // hundreds of thousands of events, and no call per event.
    void add(std::string_view event, std::string_view data) {
        if (size_ == events_.size()) events_.resize(events_.empty() ? 64 : 2 * events_.size());
        SseEventView& slot = events_[size_++];
        slot.event = event;
        slot.data = data;
        slot.utf8_checked = true;
    }
    // Room for `extra` more events without growing, for the decoder to
    // write into.
    void reserve_more(std::size_t extra) {
        if (events_.size() - size_ < extra) events_.resize(std::max(size_ + extra, 2 * events_.size()));
    }
    // Storage for an event text that could not stay in the chunk (a line
    // that spanned two chunks, data fields joined): its old text, swapped
    // out, serves the decoder's next event.
    std::string& keep(std::string& text);

    std::vector<SseEventView> events_;  // its first `size_` are this call's
    std::size_t size_ = 0;
    std::deque<std::string> kept_;  // only grows; a deque, so earlier texts stay put
    std::size_t kept_used_ = 0;
};

// Takes the events of a feed() as they are decoded, a few dozen at a time,
// while their bytes are still in the processor's cache.
class SseEventSink {
public:
    // `so_far`: every event of this feed() decoded up to now, in order (the
    // same events, with more at the end, on each call of one feed).
    virtual void take(std::span<const SseEventView> so_far) = 0;

protected:
    ~SseEventSink() = default;
};

class SseDecoder {
public:
    // The events completed by `chunk`, in order, or one of the two failure
    // texts (the events of this call are then dropped). Most events are views
    // into `chunk`: it must outlive the use of the batch.
    [[nodiscard]] base::Status feed(std::string_view chunk, SseEventBatch& out);
    // The same, the events handed to `sink` on the way (not all of them
    // need be: the batch holds them all at the end, as above). A failure
    // may come after the sink took events of this call.
    [[nodiscard]] base::Status feed(std::string_view chunk, SseEventBatch& out, SseEventSink& sink);
    [[nodiscard]] base::Result<std::vector<SseEvent>> feed(std::string_view chunk);

private:
    // One complete line. `in_chunk`: the line lies in the chunk being fed,
    // so its values may be kept as views until the call ends.
    void take_line(std::string_view line, bool in_chunk, SseEventBatch& out);
    // Copies what the pending event still holds of the chunk, before the
    // chunk goes away.
    void own_pending();
    // The lines of `at`..`end` that end in whole 64-byte blocks, read with
    // the processor's wide instructions; `at` moves to the first line left
    // to the general reader. False when an event grew past the limit.
    // `widest`: 64 bytes a step rather than 32.
    bool read_windows(const char*& at, const char* end, SseEventBatch& out, SseEventSink* sink, bool widest);
    base::Status feed_into(std::string_view chunk, SseEventBatch& out, SseEventSink* sink);

    std::string buffer_;  // an unfinished line (no line feed in it)
    // The pending event's data: a view into the chunk while it is one line
    // there, else `data_`.
    std::string_view data_view_;
    std::string data_;
    bool has_data_ = false;
    bool data_in_view_ = false;
    std::string_view event_name_view_;
    std::string event_name_;
    bool event_name_in_view_ = false;
    std::uint64_t event_size_ = 0;
};

[[nodiscard]] inline base::Result<std::vector<SseEvent>> parse_sse_events(SseDecoder& decoder, std::string_view chunk) {
    return decoder.feed(chunk);
}

}  // namespace quorvane::net
