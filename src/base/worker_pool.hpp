#pragma once
// The core's threads for asynchronous commands, background tasks and timers,
// in three lanes by what the work does while it runs:
//  - the shared pool (`spawn`): short work only: computing, memory, the
//    app's own database. Every other command needs these threads, so
//    nothing here waits on the network, a child process, the page, a lock
//    that long work holds or a file system that may stall.
//  - the waits lane (`spawn_waiting`): work that waits on any of those (a
//    text stream, a service poll, a child run, a plug-in's answer, a file a
//    user named). A thread per task, up to kMaxWaiting at once, far above
//    what a user reaches; further tasks queue. Idle threads end by
//    themselves.
//  - the control lane (`spawn_control`): status, cancel and stop. They read
//    state without waiting for the work's lock, so a lane of their own keeps
//    them answering however busy the other lanes are.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace quorvane::base {

class WorkerPool {
public:
    static constexpr std::size_t kMaxWaiting = 1024;
    static constexpr std::size_t kMaxControl = 64;

    explicit WorkerPool(std::size_t threads);
    // Stops the pool: tasks not yet started and pending timers are dropped;
    // running tasks are waited for.
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Short work on the shared pool.
    void spawn(std::function<void()> task);
    // Work that waits, on the waits lane.
    void spawn_waiting(std::function<void()> task);
    // Status, cancel and stop, on the control lane.
    void spawn_control(std::function<void()> task);
    // Runs `task` on the shared pool after `delay` without holding a thread
    // meanwhile.
    void spawn_after(std::chrono::milliseconds delay, std::function<void()> task);
    // True on one of this pool's threads, whatever the lane.
    bool on_worker() const;

    // Threads of the shared pool when the caller has no better number.
    static std::size_t default_threads();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace quorvane::base
