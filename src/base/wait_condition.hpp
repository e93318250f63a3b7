#pragma once
// A condition variable whose waiters may be threads or fibers: a fiber's
// wait yields its carrier instead of blocking it, so a task of the network
// lane waiting for memory or for a slow reader holds no thread.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>

#include "base/blocking.hpp"
#include "base/fiber.hpp"

namespace quorvane::base {

class WaitCondition {
public:
    using Clock = std::chrono::steady_clock;

    void notify_all() {
        threads_.notify_all();
        std::lock_guard guard(fibers_mutex_);
        for (Waiter* fiber : fibers_) fiber->wake();
    }

    // Until a notify or `deadline`; may return early, as a condition
    // variable's wait may.
    void wait_until(std::unique_lock<std::mutex>& lock, Clock::time_point deadline) {
        if (!on_fiber()) {
            const ScopedBlockingCall blocking("a condition's wait");
            threads_.wait_until(lock, deadline);
            return;
        }
        const Enrolled enrolled(*this);
        lock.unlock();
        enrolled.waiter.wait(deadline);
        lock.lock();
    }

    // Until `holds` (true), the stop or the deadline (false, unless `holds`
    // came true with them).
    template <typename Predicate>
    bool wait(std::unique_lock<std::mutex>& lock, std::stop_token stop, Predicate holds,
              std::optional<Clock::time_point> deadline = std::nullopt) {
        if (!on_fiber()) {
            const ScopedBlockingCall blocking("a condition's wait");
            if (deadline) return threads_.wait_until(lock, stop, *deadline, holds);
            const ScopedUnboundedWait unbounded("a condition's wait without a deadline");
            return threads_.wait(lock, stop, holds);
        }
        const Enrolled enrolled(*this);
        const std::stop_callback on_stop(stop, [&enrolled] { enrolled.waiter.wake(); });
        while (!holds() && !stop.stop_requested()) {
            if (deadline && Clock::now() >= *deadline) break;
            lock.unlock();
            enrolled.waiter.wait(deadline);
            lock.lock();
        }
        return holds();
    }
    template <typename Predicate>
    bool wait(std::unique_lock<std::mutex>& lock, Predicate holds) {
        return wait(lock, std::stop_token(), holds);
    }
    template <typename Predicate>
    bool wait_for(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds limit, Predicate holds) {
        return wait(lock, std::stop_token(), holds, Clock::now() + limit);
    }
    template <typename Predicate>
    bool wait_until(std::unique_lock<std::mutex>& lock, Clock::time_point deadline, Predicate holds) {
        return wait(lock, std::stop_token(), holds, deadline);
    }

private:
    // A fiber's waiter, known to notify_all for as long as it waits; made
    // while the caller's lock is held, so no notify after the check is lost.
    struct Enrolled {
        explicit Enrolled(WaitCondition& owner) : condition(owner) {
            std::lock_guard guard(condition.fibers_mutex_);
            condition.fibers_.insert(&waiter);
        }
        ~Enrolled() {
            std::lock_guard guard(condition.fibers_mutex_);
            condition.fibers_.erase(&waiter);
        }
        Enrolled(const Enrolled&) = delete;
        Enrolled& operator=(const Enrolled&) = delete;
        WaitCondition& condition;
        mutable Waiter waiter;
    };

    std::condition_variable_any threads_;
    std::mutex fibers_mutex_;
    std::set<Waiter*> fibers_;
};

}  // namespace quorvane::base
