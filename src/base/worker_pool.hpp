#pragma once
// The core's threads for asynchronous commands, background tasks and timers,
// in lanes by what the work does while it runs:
//  - the shared pool (`spawn`): short work only: computing, memory, the
//    app's own database. Every other command needs these threads, so
//    nothing here waits on the network, a child process, the page, a lock
//    that long work holds or a file system that may stall.
//  - the waits lanes (`spawn_waiting`), one per kind of wait (`WaitLane`):
//    files a user named, services on the network, child processes, the
//    image editor's plug-in, the core's own store. Services and the plug-in
//    wait as fibers on a few carrier threads (base/fiber.hpp), up to
//    kMaxFibers at once in each lane: their waits yield the carrier, so
//    thousands cost memory, not threads. Files, children and the store block
//    the thread that waits on them: a thread per task there, up to
//    kMaxWaiting at once in each lane. Past
//    its bound, a lane queues behind its own kind only, so a thousand polls
//    of a silent service never hold back a file save. Idle threads end by
//    themselves.
//  - the control lane (`spawn_control`): status, cancel and stop. They read
//    state without waiting for the work's lock, so a lane of their own keeps
//    them answering however busy the other lanes are.
//  - the sequences (`spawn_in_sequence`): a sequence is named after what its
//    tasks work on (the windows, the storage, the settings); its tasks run
//    one at a time in the order given, on threads that may block, and tasks
//    of other sequences go on beside them. Synchronous commands and the
//    window work they are ordered against run there, off the thread that
//    delivers calls, and still apply in the order the page sent them; one
//    that stalls holds only its own sequences. A sequence with nothing to do
//    holds no thread.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace quorvane::base {

// What a task on a waits lane waits on.
enum class WaitLane : std::uint8_t {
    // A file system that may stall (a file or folder a user named), a lock
    // that long work holds.
    Files,
    // A service: a text stream, a poll, a fetch, a submission.
    Network,
    // A child process.
    Children,
    // The image editor's plug-in, which answers when it answers.
    Peer,
    // The core's own files in its data folder (the job store, the owners'
    // leases): a lane apart, so a thousand waits on a stalled share a user
    // named never hold back a job's row.
    Store,
};

// A lane of threads work that blocks may go to: one of the waits lanes, or
// the lane of one file system (`file_system` names it; empty for none),
// whose stall fills that lane only.
struct ThreadLane {
    WaitLane lane = WaitLane::Files;
    std::string file_system;
};

class WorkerPool {
public:
    // Threads at once in each waits lane of threads.
    static constexpr std::size_t kMaxWaiting = 1024;
    // Fibers at once in each waits lane of fibers (Network, Peer).
    static constexpr std::size_t kMaxFibers = 16384;
    static constexpr std::size_t kMaxControl = 64;
    // Threads at once for all sequences: one each for a sequence that runs,
    // so a few stalled sequences never hold the others back.
    static constexpr std::size_t kMaxSequenceThreads = 64;

    explicit WorkerPool(std::size_t threads, std::size_t max_waiting = kMaxWaiting,
                        std::size_t max_fibers = kMaxFibers);
    // Stops the pool: tasks not yet started and pending timers are dropped;
    // running tasks are waited for.
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Short work on the shared pool.
    void spawn(std::function<void()> task);
    // Work that waits, on the lane of what it waits on; without a lane, the
    // files lane.
    void spawn_waiting(WaitLane lane, std::function<void()> task);
    void spawn_waiting(std::function<void()> task) { spawn_waiting(WaitLane::Files, std::move(task)); }
    // Work on one file system, on that file system's lane (made on first
    // use): up to max_waiting threads at once, then up to max_waiting
    // queued. False, and the task dropped, when that lane is full; other
    // file systems' lanes are not touched.
    [[nodiscard]] bool try_spawn_on_file_system(const std::string& file_system, std::function<void()> task);
    // On `lane`; a file system's lane queues past its bound instead of
    // refusing (its callers wait as fibers, which hold no thread).
    void spawn_waiting(const ThreadLane& lane, std::function<void()> task);
    // Status, cancel and stop, on the control lane.
    void spawn_control(std::function<void()> task);
    // After every task given before to any of `sequences`, and before every
    // one given to them later; a task with no sequence runs at once. Tasks of
    // one sequence run one at a time.
    void spawn_in_sequence(std::vector<std::string> sequences, std::function<void()> task);
    // After every task given to any sequence before it.
    void spawn_in_order(std::function<void()> task);

    // What had been given to some sequences at one moment, for a task on any
    // lane that reads what they write.
    struct SequenceMark {
        std::vector<std::pair<std::string, std::uint64_t>> given;
    };
    SequenceMark mark_sequences(const std::vector<std::string>& sequences);
    // Waits until every task the mark counts has ended (true), or the
    // deadline or the pool's stop (false). Safe on a fiber: it yields.
    bool wait_for_mark(const SequenceMark& mark, std::chrono::steady_clock::time_point deadline);
    // Runs `task` on the shared pool after `delay` without holding a thread
    // meanwhile.
    void spawn_after(std::chrono::milliseconds delay, std::function<void()> task);
    // True on one of this pool's threads or fibers, whatever the lane.
    bool on_worker() const;

    // Threads of the shared pool when the caller has no better number.
    static std::size_t default_threads();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Runs `work` where it may block. On a fiber, nothing may block the carrier:
// the work goes to `lane` (a lane of threads: Files or Store) of the pool the
// fiber runs in (a thread of its own when it runs in none) and the fiber
// yields until it ends. Off a fiber it runs here. An exception it throws is
// thrown here.
void run_off_fiber(const std::function<void()>& work, const ThreadLane& lane);
inline void run_off_fiber(const std::function<void()>& work, WaitLane lane = WaitLane::Files) {
    run_off_fiber(work, ThreadLane{lane, {}});
}

template <typename Work, typename Lane = WaitLane>
auto run_blocking_off_fiber(Work&& work, const Lane& lane = WaitLane::Files) -> std::invoke_result_t<Work&> {
    using Value = std::invoke_result_t<Work&>;
    if constexpr (std::is_void_v<Value>) {
        run_off_fiber([&] { work(); }, lane);
    } else {
        std::optional<Value> value;
        run_off_fiber([&] { value.emplace(work()); }, lane);
        return std::move(*value);
    }
}

}  // namespace quorvane::base
