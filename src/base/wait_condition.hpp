#pragma once
// A condition variable whose waiters may be threads or fibers: a fiber's
// wait yields its carrier instead of blocking it, so a task of the network
// lane waiting for memory or a slot holds no thread.
#include <condition_variable>
#include <mutex>
#include <set>
#include <stop_token>

#include "base/fiber.hpp"

namespace quorvane::base {

class WaitCondition {
public:
    void notify_all() {
        threads_.notify_all();
        std::lock_guard guard(fibers_mutex_);
        for (Waiter* fiber : fibers_) fiber->wake();
    }

    // As std::condition_variable_any::wait with a stop token: true when
    // `holds` came true, false when the stop came first.
    template <typename Predicate>
    bool wait(std::unique_lock<std::mutex>& lock, std::stop_token stop, Predicate holds) {
        if (!on_fiber()) return threads_.wait(lock, stop, holds);
        Waiter waiter;
        {
            std::lock_guard guard(fibers_mutex_);
            fibers_.insert(&waiter);
        }
        {
            const std::stop_callback on_stop(stop, [&waiter] { waiter.wake(); });
            while (!holds() && !stop.stop_requested()) {
                lock.unlock();
                waiter.wait(std::nullopt);
                lock.lock();
            }
        }
        std::lock_guard guard(fibers_mutex_);
        fibers_.erase(&waiter);
        return holds();
    }

private:
    std::condition_variable_any threads_;
    std::mutex fibers_mutex_;
    std::set<Waiter*> fibers_;
};

}  // namespace quorvane::base
