#pragma once
// The calls a transport has accepted and not yet answered, so that a shutdown
// can stop taking new ones at once and still answer every one it took.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

#include "base/blocking.hpp"

namespace quorvane::app {

// The error value of a call that arrives while the application shuts down.
inline constexpr std::string_view kShuttingDownError = "\"the application is shutting down\"";

class CallTracker {
public:
    // False once stopping: the caller refuses the call instead.
    bool try_begin() {
        std::lock_guard lock(mutex_);
        if (stopping_) return false;
        ++pending_;
        return true;
    }
    void end(std::size_t count = 1) {
        if (count == 0) return;
        std::lock_guard lock(mutex_);
        pending_ -= count;
        idle_.notify_all();
    }
    void stop_accepting() {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    bool stopping() const {
        std::lock_guard lock(mutex_);
        return stopping_;
    }
    std::size_t pending() const {
        std::lock_guard lock(mutex_);
        return pending_;
    }
    // True when every accepted call was answered within `limit`.
    bool wait_idle(std::chrono::milliseconds limit) {
        const base::ScopedBlockingCall blocking("the calls taken to be answered");
        std::unique_lock lock(mutex_);
        return idle_.wait_for(lock, limit, [this] { return pending_ == 0; });
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable idle_;
    std::size_t pending_ = 0;
    bool stopping_ = false;
};

}  // namespace quorvane::app
