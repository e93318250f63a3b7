/*
 * Holds lines between their senders and one writer, with one mutex for the state and one condition
 * for all the waits. Senders append through `queue_locked`; the writer marks lines at the front
 * with `begin_write` and drops them with `end_write`, which frees their bytes and wakes whoever
 * waits for room. The lock is not held between those two calls, so taken lines must not change
 * meanwhile. Lines have running sequence numbers, which let `open_deltas_` name a line even after
 * earlier ones are gone.
 */
#include "app/event_queue.hpp"

#include <algorithm>
#include <utility>

namespace quorvane::app {
namespace {

constexpr std::string_view kChannelHead = "{\"channel\":";
constexpr std::string_view kDeltaHead = ",\"message\":{\"type\":\"delta\",\"requestId\":\"";
constexpr std::string_view kDeltaMember = ",\"delta\":\"";
constexpr std::string_view kIndexMember = "\",\"outputIndex\":";
constexpr std::string_view kAppendingEnd = ",\"replace\":false}}";

// The end of the JSON string whose characters start at `from`: the index of
// its closing quote, or npos.
std::size_t string_end(std::string_view text, std::size_t from) {
    // A backslash takes the next character with it, so an escaped quote does not end the string:
    // in a\"b" the result is index 4, not 2.
    for (std::size_t i = from; i < text.size(); ++i) {
        if (text[i] == '\\') {
            ++i;
            continue;
        }
        if (text[i] == '"') return i;
    }
    return std::string_view::npos;
}

}  // namespace

// In
// {"channel":7,"message":{"type":"delta","requestId":"r","delta":"Hi","outputIndex":0,"replace":false}}
// the body is Hi, the head is all before it, and the tail starts at the closing quote. The body
// keeps its JSON escapes, so two bodies can be joined without decoding.
std::optional<QueuedLine> split_delta_line(std::string_view line) {
    if (!line.starts_with(kChannelHead)) return std::nullopt;
    std::size_t at = kChannelHead.size();
    while (at < line.size() && line[at] >= '0' && line[at] <= '9') ++at;
    if (line.substr(at, kDeltaHead.size()) != kDeltaHead) return std::nullopt;
    const std::size_t id_end = string_end(line, at + kDeltaHead.size());
    if (id_end == std::string_view::npos || line.substr(id_end + 1, kDeltaMember.size()) != kDeltaMember)
        return std::nullopt;
    const std::size_t text_start = id_end + 1 + kDeltaMember.size();
    const std::size_t text_end = string_end(line, text_start);
    if (text_end == std::string_view::npos) return std::nullopt;
    const std::string_view tail = line.substr(text_end);
    // A delta that replaces the text cannot take the next one's text on.
    if (!tail.starts_with(kIndexMember) || !tail.ends_with(kAppendingEnd)) return std::nullopt;
    return QueuedLine{.head = std::string(line.substr(0, text_start)),
                      .body = std::string(line.substr(text_start, text_end - text_start)),
                      .tail = std::string(tail),
                      .ends_call = false};
}

EventQueue::EventQueue(Options options) : options_(std::move(options)) {}

bool EventQueue::push(QueuedLine line) {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    queue_locked(std::move(line), std::nullopt);
    return true;
}

void EventQueue::push_delta(std::uint32_t channel, QueuedLine delta) {
    std::unique_lock lock(mutex_);
    using Clock = std::chrono::steady_clock;
    while (!closed_ && bytes_ >= options_.max_bytes) {
        // Counted from the reader's last progress, not from this delta's arrival: with the default
        // 60 s, a reader idle for 50 s leaves it 10 s.
        const Clock::time_point deadline = last_progress_ + options_.stall_limit;
        if (Clock::now() < deadline) {
            changed_.wait_until(lock, deadline);
        } else if (options_.cut_off_when_stalled) {
            stalled_locked(lock);
            return;
        } else if (stall_told_ != last_progress_) {
            // Noted before the callback, which runs unlocked: another waiting sender would
            // otherwise tell of the same stall again.
            stall_told_ = last_progress_;
            told_of_stall_locked(lock);
        } else {
            // Told already: only a take or the close ends this stall.
            const Clock::time_point stalled_since = last_progress_;
            (void)changed_.wait(
                lock, [&] { return closed_ || bytes_ < options_.max_bytes || last_progress_ != stalled_since; });
        }
    }
    if (closed_) return;
    if (auto open = open_deltas_.find(channel); open != open_deltas_.end() && open->second >= first_seq_ + taken_) {
        QueuedLine& last = lines_[open->second - first_seq_];
        if (last.head == delta.head && last.tail == delta.tail) {
            bytes_ += delta.body.size();
            last.body += delta.body;
            return;
        }
    }
    queue_locked(std::move(delta), channel);
}

EventQueue::Offered EventQueue::push_when_room(QueuedLine line, std::chrono::steady_clock::time_point since,
                                               std::chrono::milliseconds patience, std::stop_token stop) {
    std::unique_lock lock(mutex_);
    const auto room = [this] { return closed_ || bytes_ < options_.max_bytes; };
    while (!room()) {
        // With `since` at 30 s, the last take at 0 s and a patience of 10 s, it gives up at 40 s;
        // a take at 35 s moves that to 45 s.
        const auto deadline = std::max(since, last_progress_) + patience;
        if (stop.stop_requested() || std::chrono::steady_clock::now() >= deadline) return Offered::NoRoom;
        // Past the deadline the loop looks again: a take meanwhile moved it.
        (void)changed_.wait(lock, stop, room, deadline);
    }
    if (closed_) return Offered::Closed;
    queue_locked(std::move(line), std::nullopt);
    return Offered::Queued;
}

void EventQueue::queue_locked(QueuedLine line, std::optional<std::uint32_t> channel) {
    // A reader with nothing to take was not behind: its time starts now.
    if (lines_.empty()) last_progress_ = std::chrono::steady_clock::now();
    // `end_write` subtracts the same sum from the line's final size, which is why a join in
    // `push_delta` adds the bytes of its body here too.
    bytes_ += line.size() + kLineOverhead;
    lines_.push_back(std::move(line));
    const std::uint64_t seq = first_seq_ + lines_.size() - 1;
    if (channel) {
        open_deltas_[*channel] = seq;
    } else if (!open_deltas_.empty()) {
        // Whatever follows a delta on its channel (its stream's final event)
        // must stay behind it: that delta takes no more text. Only channel
        // lines can be that; a line of another channel leaves it open.
        const std::string_view head = lines_.back().head;
        if (head.starts_with(kChannelHead)) {
            std::uint32_t number = 0;
            for (std::size_t i = kChannelHead.size(); i < head.size() && head[i] >= '0' && head[i] <= '9'; ++i)
                number = number * 10 + static_cast<std::uint32_t>(head[i] - '0');
            open_deltas_.erase(number);
        }
    }
    changed_.notify_all();
}

void EventQueue::stalled_locked(std::unique_lock<std::mutex>& lock) {
    closed_ = true;
    changed_.notify_all();
    // Moved out under the lock, so it can run only once, and called unlocked, so it may use the
    // queue itself.
    std::function<void()> on_stalled = std::exchange(options_.on_stalled, nullptr);
    lock.unlock();
    if (on_stalled) on_stalled();
    lock.lock();
}

void EventQueue::told_of_stall_locked(std::unique_lock<std::mutex>& lock) {
    if (!options_.on_stalled) return;
    lock.unlock();
    options_.on_stalled();
    lock.lock();
}

// `each` runs under the queue's lock and must not call back into the queue, whose mutex is not
// recursive.
std::size_t EventQueue::begin_write(std::size_t max_lines, std::size_t max_bytes,
                                    const std::function<void(const QueuedLine&)>& each) {
    std::lock_guard lock(mutex_);
    if (taken_ > 0) return 0;
    std::size_t bytes = 0;
    // The byte limit is tested before a line is added: with a limit of 100 and lines of 90, 50 and
    // 10 bytes, the first two are taken. A first line over the limit still goes out.
    while (taken_ < lines_.size() && taken_ < max_lines && (taken_ == 0 || bytes < max_bytes)) {
        const QueuedLine& line = lines_[taken_];
        bytes += line.size();
        each(line);
        ++taken_;
    }
    return taken_;
}

std::size_t EventQueue::end_write() {
    std::lock_guard lock(mutex_);
    std::size_t ended = 0;
    for (; taken_ > 0; --taken_) {
        bytes_ -= lines_.front().size() + kLineOverhead;
        if (lines_.front().ends_call) ++ended;
        lines_.pop_front();
        ++first_seq_;
    }
    // `push_delta` would pass over these entries anyway; erasing them keeps the map from growing
    // with channels that have ended.
    std::erase_if(open_deltas_, [this](const auto& open) { return open.second < first_seq_; });
    last_progress_ = std::chrono::steady_clock::now();
    changed_.notify_all();
    return ended;
}

bool EventQueue::wait_for_lines() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return closed_ || lines_.size() > taken_; });
    // Still true after the close while untaken lines remain, so the writer can drain them before
    // it stops.
    return lines_.size() > taken_;
}

bool EventQueue::wait_until(const std::function<bool(std::size_t, std::size_t)>& ready,
                            std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return ready(bytes_, lines_.size()); });
}

bool EventQueue::wait_empty(std::optional<std::chrono::milliseconds> limit) {
    std::unique_lock lock(mutex_);
    // Lines taken but not yet ended count as queued, so empty means that the writer has finished
    // with them.
    const auto empty = [this] { return lines_.empty(); };
    if (!limit) {
        changed_.wait(lock, empty);
        return true;
    }
    return changed_.wait_for(lock, *limit, empty);
}

void EventQueue::notify() {
    // Taking the lock keeps the wake-up from falling between a waiter's check and its sleep, where
    // it would be lost.
    std::lock_guard lock(mutex_);
    changed_.notify_all();
}

void EventQueue::close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    changed_.notify_all();
}

bool EventQueue::closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

std::size_t EventQueue::bytes() const {
    std::lock_guard lock(mutex_);
    return bytes_;
}

}  // namespace quorvane::app
