#pragma once
// The lines one reader of the page's traffic (an HTTP `/events` stream, the
// `--stdio` host) has still to take, within a byte bound. A reader that falls
// behind must neither lose lines nor make the core hold them without end:
// consecutive deltas of one text stream still queued are joined into one
// line, and a delta waits while the queue is past its bound. Every other line
// (answers, events, a stream's final event) is queued at once and never
// dropped while the reader is there, but for a line whose size outside input
// decides (an image another program posted): that one is queued only within
// the bound, or refused once the reader takes nothing for a while, so its
// sender learns it failed. A reader that takes nothing for the stall limit
// while a delta waits is cut off: the queue closes and says so; or, for a
// reader whose going is seen otherwise (a pipe that closes), it is only told
// of, once a stall, and the delta waits on.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/wait_condition.hpp"

namespace quorvane::app {

// One line from pieces, kept apart: an answer of megabytes is not joined
// into another copy. A delta's `body` is its text as written in JSON.
struct QueuedLine {
    std::string head;
    std::string body;
    std::string tail;
    bool ends_call = false;
    // Kept until the line is out or dropped: the share of the call it answers.
    std::shared_ptr<void> hold{};
    std::size_t size() const { return head.size() + body.size() + tail.size(); }
};

// A channel line (see `channel_line`) holding a text stream's "delta" that a
// later one may extend: split around the delta's text. Nothing for any other
// line, a delta that replaces the text included.
std::optional<QueuedLine> split_delta_line(std::string_view line);

class EventQueue {
public:
    struct Options {
        std::size_t max_bytes = 16 * 1024 * 1024;
        std::chrono::milliseconds stall_limit{60'000};
        // Once, when the reader is cut off for taking nothing too long; or,
        // when the reader is kept, once each time it takes nothing that long.
        std::function<void()> on_stalled{};
        // False: a reader that takes nothing is never cut off for it; its
        // deltas wait until it takes lines or the queue closes.
        bool cut_off_when_stalled = true;
    };
    explicit EventQueue(Options options);

    // Queues a line as it is; dropped only once the queue has closed (false).
    bool push(QueuedLine line);
    // Queues a delta of `channel` (split by `split_delta_line`): joined to
    // the last line of that channel when that is a delta not yet taken with
    // the same head and tail. Waits first while the queue is past its bound.
    void push_delta(std::uint32_t channel, QueuedLine delta);
    enum class Offered { Queued, NoRoom, Closed };
    // Queues a line whose size outside input decides only while the queue
    // is within its bound: waits while it is past it, and gives up (NoRoom,
    // nothing queued) once the reader has taken nothing for `patience`,
    // counted from `since` or its last take, whichever is later, or at once
    // when `stop` is requested. The reader is not cut off for it: what it
    // has queued stays.
    Offered push_when_room(QueuedLine line, std::chrono::steady_clock::time_point since,
                           std::chrono::milliseconds patience, std::stop_token stop = {});

    // The writer's side. Marks up to `max_lines` lines (and, past the first,
    // up to `max_bytes`) at the front as taken and shows each to `each`; the
    // lines stay where they are, unchanged, until `end_write`. Nothing while
    // lines are taken already. Returns how many were taken.
    std::size_t begin_write(std::size_t max_lines, std::size_t max_bytes,
                            const std::function<void(const QueuedLine&)>& each);
    // The lines taken are out: drops them; how many of them ended a call.
    std::size_t end_write();
    // Until a line is queued or the queue closed; false when closed.
    bool wait_for_lines();
    // Until `ready(queued bytes, queued lines)` holds (checked under the
    // queue's lock, on every change and every `notify`) or `limit` passed;
    // its last value.
    bool wait_until(const std::function<bool(std::size_t, std::size_t)>& ready, std::chrono::milliseconds limit);
    // Until no line is queued, up to `limit` (none: no limit).
    bool wait_empty(std::optional<std::chrono::milliseconds> limit);
    // Wakes the waits of `wait_until` after a change they look at elsewhere.
    void notify();

    // No line is queued any more, waiting deltas return, the writer's wait
    // ends. Lines already queued stay for the writer.
    void close();
    bool closed() const;
    std::size_t bytes() const;

private:
    // A line's own bookkeeping, counted against the bound with its bytes.
    static constexpr std::size_t kLineOverhead = 128;
    void queue_locked(QueuedLine line, std::optional<std::uint32_t> channel);
    void stalled_locked(std::unique_lock<std::mutex>& lock);
    void told_of_stall_locked(std::unique_lock<std::mutex>& lock);

    Options options_;
    mutable std::mutex mutex_;
    // Fiber-aware: a stream's delta waiting for a slow reader yields its carrier.
    base::WaitCondition changed_;
    std::deque<QueuedLine> lines_;
    std::uint64_t first_seq_ = 0;  // the sequence number of lines_.front()
    std::size_t taken_ = 0;        // lines at the front being written
    std::size_t bytes_ = 0;
    // Per channel, the sequence number of its last line when that is a delta.
    std::map<std::uint32_t, std::uint64_t> open_deltas_;
    std::chrono::steady_clock::time_point last_progress_ = std::chrono::steady_clock::now();
    // The progress a kept reader's stall was told for: once a stall.
    std::optional<std::chrono::steady_clock::time_point> stall_told_;
    bool closed_ = false;
};

}  // namespace quorvane::app
