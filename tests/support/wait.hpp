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

}  // namespace quorvane::test
