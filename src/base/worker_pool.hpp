#pragma once
// A pool of worker threads for asynchronous commands, background tasks and
// timers. Operations here are plain blocking functions, so the pool is wide:
// a task waiting on the network or a child process holds one thread.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace quorvane::base {

class WorkerPool {
public:
    explicit WorkerPool(std::size_t threads);
    // Stops the pool: tasks not yet started and pending timers are dropped;
    // running tasks are waited for.
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    void spawn(std::function<void()> task);
    // Runs `task` on a worker after `delay` without holding a thread meanwhile.
    void spawn_after(std::chrono::milliseconds delay, std::function<void()> task);
    // True on one of this pool's threads.
    bool on_worker() const;

    // Threads used when the caller has no better number.
    static std::size_t default_threads();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace quorvane::base
