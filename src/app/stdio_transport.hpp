#pragma once
// The page as JSON lines on standard input and output:
//   in   {"id":1,"cmd":"frontend_ready","args":{},"window":"main"}
//   out  {"id":1,"ok":true,"value":null} / {"id":1,"ok":false,"error":...}
//        {"event":"app:request-main-close","payload":null}
//        {"channel":7,"message":...}
// Control lines ({"control":...}, see app/control.hpp) stand in for what a
// desktop user does.
// A line longer than 128 MiB is answered with an error and skipped.
// A call is counted in the memory budget (see call_input_memory) from its
// first byte until its answer is out: the line as it is read, then the tree
// of its arguments while it waits on a lane and runs. Past the budget the
// reader reads no more until calls give their room back, so the host's
// writes wait as on a full pipe; a line that could never fit, or that found
// no room in the memory wait's time, is answered with the budget's error and
// skipped.
// The end of the input is the last window closing, by the application's
// orderly stop: every line the host wrote before it is still read and
// answered while the extension runs are stopped, then the application ends
// with 0. A host that closes its end of the output (a failed write) starts
// the same stop; its lines are dropped.
// The reader only reads: every line out (answers, refusals, events) goes
// through one writer thread, so a host that stops reading holds no reader
// and no worker. Lines queued for the host and not yet read are bounded:
// past the bound the reader takes no more lines until the host reads again.
// Calls still running are not counted there (their lanes bound them); their
// answers are kept, counted in the memory budget, however long the host
// pauses, since a host is gone only once its pipe is: an answer is never
// dropped while the host can still read it. A text stream's deltas join
// while the host is behind and wait while the lines queued pass their bound,
// for as long as the host reads nothing (the log says so after a minute of
// it). An event whose size outside input decides waits the same way, but is
// refused, not queued, once the host has read nothing for its sender's
// patience.
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "app/call_tracker.hpp"
#include "app/event_queue.hpp"
#include "base/memory_budget.hpp"
#include "desktop/headless_shell.hpp"

namespace quorvane::app {

class StdioTransport {
public:
    // Reads the descriptor `in` directly (no stdio buffer whose lock a blocked
    // read would hold); writes the descriptor of `out`, from a thread of its
    // own. `on_input_end` runs on the reader thread once the input ended and
    // every line read was handled, or earlier when the host hung up its end
    // while the reader waited for the host to read: it begins the stop, which
    // drains through stop_and_drain (it may run twice). `on_output_gone` runs
    // on the writer thread once a write to the host failed.
    StdioTransport(desktop::HeadlessShell& shell, int in, std::FILE* out, std::function<void()> on_input_end,
                   std::function<void()> on_output_gone = {});
    ~StdioTransport();
    StdioTransport(const StdioTransport&) = delete;
    StdioTransport& operator=(const StdioTransport&) = delete;

    // Starts reading input on a thread of its own.
    void start();

    // Handles one input line (the reader thread calls this; tests may too).
    void handle_line(std::string_view line);

    // Refuses every later call with an error answer and waits up to `limit`
    // until the calls already taken are answered and written out; false if
    // some were not. When the input has ended, the lines still unread are
    // read and taken first, within the same limit. Then waits, without a
    // limit, until every line queued has been written: a host that never
    // reads holds the stop, which the stop's own deadline then ends.
    bool stop_and_drain(std::chrono::milliseconds limit);
    // Waits until every line queued has been written, up to `limit` (none:
    // no limit); false when some were not.
    bool wait_written(std::optional<std::chrono::milliseconds> limit);
    // Writes nothing more once the line being written is whole; waits up to
    // `limit` for that. For the moment before the process ends.
    void settle_output(std::chrono::milliseconds limit);

    // Lines queued for the host and not yet read, and their bytes, past
    // which the reader waits.
    static constexpr std::size_t kMaxUnreadLines = 10'000;
    static constexpr std::size_t kMaxQueuedBytes = 64 * 1024 * 1024;
    // Past this many bytes queued, a stream's delta waits for the host.
    static constexpr std::size_t kMaxQueuedDeltaBytes = 16 * 1024 * 1024;

private:
    void write_line(std::string line);
    void write_out();
    // On the reader: until the host has read enough for the next line. The
    // stop begins meanwhile when the input ends.
    void wait_for_room();
    // Marks the input ended; true the first time.
    bool mark_input_ended();
    void handle_control(const codec::Json& request);
    // A whole line read: its tree counted, then the call handed over.
    void take_whole_line(std::string_view line, base::MemoryShare share);
    // handle_line with the line's share, kept by the call as `tree_bytes`.
    void take_line(std::string_view line, base::MemoryShare share, std::uint64_t tree_bytes);

    desktop::HeadlessShell& shell_;
    int in_;
    int out_;
    std::function<void()> on_input_end_;
    std::function<void()> on_output_gone_;
    int listener_id_ = 0;
    CallTracker calls_;
    EventQueue lines_out_;  // every line out, in order
    // The input's end and the writer's state, apart from the lines.
    std::mutex state_mutex_;
    std::condition_variable state_changed_;
    bool input_ended_ = false;
    bool reader_done_ = false;
    bool output_gone_ = false;
    bool writing_ = false;
    std::atomic<bool> settle_ = false;
    // A large call was taken: memory is given back once answers go out.
    std::atomic<bool> trim_due_ = false;
    std::thread reader_;
    std::thread writer_;
};

}  // namespace quorvane::app
