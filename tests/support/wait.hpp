#pragma once
// Waiting for a condition instead of sleeping a fixed time, so that a test
// holds on a loaded machine and ends early on an idle one.
#include <chrono>
#include <thread>

namespace quorvane::test {

// Whether `condition` held within `limit` (polled every 10 ms).
template <class Condition>
bool within(std::chrono::milliseconds limit, Condition condition) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Whether `condition` held before `progress()` (a count that rises as the
// work moves) stood still for `stall`: a loaded machine slows a long run of
// work down, a stuck piece of it stops it.
template <class Condition, class Progress>
bool while_moving(std::chrono::milliseconds stall, Condition condition, Progress progress) {
    auto seen = progress();
    auto until = std::chrono::steady_clock::now() + stall;
    while (!condition()) {
        if (const auto now_seen = progress(); now_seen != seen) {
            seen = now_seen;
            until = std::chrono::steady_clock::now() + stall;
        } else if (std::chrono::steady_clock::now() >= until) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace quorvane::test
