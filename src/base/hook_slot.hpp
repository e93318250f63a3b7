#pragma once
// A step that a library higher up fills in at start-up (a function object),
// read on any thread. Readers get a copy, so the step runs without the lock.
#include <mutex>
#include <shared_mutex>
#include <utility>

namespace quorvane::base {

template <class Step>
class HookSlot {
public:
    void set(Step step) {
        std::unique_lock lock(mutex_);
        step_ = std::move(step);
    }
    Step get() const {
        std::shared_lock lock(mutex_);
        return step_;
    }

private:
    mutable std::shared_mutex mutex_;
    Step step_;
};

}  // namespace quorvane::base
