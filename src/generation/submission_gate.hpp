#pragma once
// The bound on paid image requests out at once across the core. A job takes
// one of the gate's slots while its request is out (a non-resumable job for
// its whole run); past them it waits as a "queued" row and an entry here,
// holding no thread, and starts in the order it came when a slot frees. A
// stop takes every waiting job out, so none of them is sent later.
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/wait_condition.hpp"

namespace quorvane::generation {

// Far above what one user's canvas runs at once, low enough that a burst of
// jobs never ties up the waits lane or floods a service.
inline constexpr std::size_t kMaxSubmissionsInFlight = 8;

class SubmissionGate {
public:
    explicit SubmissionGate(std::size_t slots) : slots_(slots) {}

    enum class Admission { SendNow, Queued, Stopped };

    // SendNow: the caller holds a slot and gives it back with release().
    // Queued: `start` is called once the job's turn comes, holding the slot
    // then; it only hands the work to a thread, and answers false when it
    // could not (it has settled its job itself, and the slot passes on).
    // Stopped: nothing is held.
    Admission admit(std::string job_id, std::function<bool()> start);
    // Gives a slot back; the next waiting job, if any, starts with it.
    void release();
    // No job starts from now on: answers the waiting jobs taken out, in order.
    std::vector<std::string> stop();
    bool stopped() const;
    // Whether every slot is free by `deadline`.
    bool wait_idle(std::chrono::steady_clock::time_point deadline);

private:
    struct Waiting {
        std::string job_id;
        std::function<bool()> start;
    };

    mutable std::mutex mutex_;
    base::WaitCondition idle_;
    const std::size_t slots_;
    std::size_t in_flight_ = 0;
    bool stopped_ = false;
    std::deque<Waiting> waiting_;
};

// The core's one gate, of kMaxSubmissionsInFlight slots.
SubmissionGate& submission_gate();

}  // namespace quorvane::generation
