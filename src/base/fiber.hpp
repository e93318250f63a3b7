#pragma once
#include <poll.h>

// Fibers: tasks that wait on services (a stream, a poll, a fetch, the image
// editor's plug-in) run as stackful coroutines on a few carrier threads, so
// thousands of them waiting at once cost memory (the pages of their stacks
// they touched), not a thread each. A fiber that waits yields its carrier
// through a `Waiter`: woken by another thread, a deadline or a descriptor
// that became ready, watched by the scheduler's one reactor thread.
//
// Nothing may block a carrier (base/blocking.hpp checks it): a fiber that
// must block (a file, a database, a lock held by long work) hands that work
// to a lane that may and yields meanwhile (run_blocking_off_fiber in
// base/worker_pool.hpp). So the carriers are a fixed few.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <thread>
#include <vector>

namespace quorvane::base {

class FiberScheduler {
public:
    // `carriers` threads run every fiber.
    explicit FiberScheduler(std::size_t carriers);
    // Waits for every fiber to end, then for the carriers.
    ~FiberScheduler();
    FiberScheduler(const FiberScheduler&) = delete;
    FiberScheduler& operator=(const FiberScheduler&) = delete;

    // Starts `task` on a fiber of its own. An exception it lets out is
    // logged; the carrier goes on.
    void spawn(std::function<void()> task);
    // Waits until no fiber lives.
    void wait_for_fibers();

    std::size_t carrier_threads() const;
    std::size_t live_fibers() const;

    // Carriers when the caller has no better number.
    static std::size_t default_carriers();

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

// True on a fiber (a task that a FiberScheduler runs).
bool on_fiber();

// A descriptor a fiber waits on, and what came of it.
struct FdInterest {
    int fd = -1;
    bool read = false;
    bool write = false;
};
struct FdReadiness {
    int fd = -1;
    bool read = false;
    bool write = false;
    bool error = false;
};

// One party that waits: the current fiber, or the current thread off a
// fiber. Made and waited on by the same party; woken from anywhere.
class Waiter {
public:
    enum class End { Woken, TimedOut, Ready };
    using Deadline = std::optional<std::chrono::steady_clock::time_point>;

    Waiter();
    ~Waiter();
    Waiter(const Waiter&) = delete;
    Waiter& operator=(const Waiter&) = delete;

    // Ends the wait in progress, or the next one at once when none is.
    void wake();
    // Waits until woken or the deadline.
    End wait(Deadline deadline);
    // On a fiber only: waits until woken, the deadline or one of `fds` is
    // ready; what was ready is put into `ready`.
    End wait_fds(std::span<const FdInterest> fds, Deadline deadline, std::vector<FdReadiness>& ready);

    struct State;

private:
    std::shared_ptr<State> state_;
};

// As poll(2); on a fiber, the wait yields its carrier.
int poll_yielding(std::span<pollfd> fds, int timeout_ms);

// Runs `task`; an exception it lets out is logged, never passed on: a
// background task must not take its thread or carrier down with it.
void run_logging_failures(const std::function<void()>& task);

// Pauses the running fiber (its carrier runs others meanwhile) or thread.
void pause_for(std::chrono::milliseconds duration);

// A task that runs beside the one that starts it, for as long as it lives:
// on a fiber of the same scheduler when started on a fiber, else on a thread
// of its own. The destructor waits for the task to end (a fiber's wait
// yields its carrier). An exception the task lets out is logged.
class Companion {
public:
    explicit Companion(std::function<void()> task);
    ~Companion();
    Companion(const Companion&) = delete;
    Companion& operator=(const Companion&) = delete;

    struct State;

private:
    std::shared_ptr<State> state_;
    std::thread thread_;
};

// A value of T for the running fiber, or for the thread off a fiber: what a
// thread keeps in a thread_local must follow a fiber from carrier to carrier.
void* fiber_local(const void* key, std::shared_ptr<void> (*make)());
template <typename T>
T& task_local() {
    static const char key = 0;
    if (void* value = fiber_local(&key, [] { return std::shared_ptr<void>(std::make_shared<T>()); }))
        return *static_cast<T*>(value);
    thread_local T value{};
    return value;
}

}  // namespace quorvane::base
