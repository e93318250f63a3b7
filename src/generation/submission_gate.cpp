/*
 * Counts the slots in use under one mutex and hands them from finished jobs to waiting ones. admit
 * takes a slot or queues; release passes its slot to the front entry or, when none waits or after
 * a stop, lowers the count and wakes wait_idle.
 */
#include "generation/submission_gate.hpp"

#include "base/blocking.hpp"

namespace quorvane::generation {

SubmissionGate::Admission SubmissionGate::admit(std::string job_id, std::function<bool()> start) {
    std::lock_guard lock(mutex_);
    if (stopped_) return Admission::Stopped;
    // A free slot goes to those already waiting first: jobs start in order.
    if (in_flight_ < slots_ && waiting_.empty()) {
        ++in_flight_;
        return Admission::SendNow;
    }
    waiting_.push_back({std::move(job_id), std::move(start)});
    return Admission::Queued;
}

void SubmissionGate::release() {
    for (;;) {
        Waiting next;
        {
            std::lock_guard lock(mutex_);
            if (stopped_ || waiting_.empty()) {
                if (in_flight_ > 0) --in_flight_;
                idle_.notify_all();
                return;
            }
            // Taken out under the lock but started after it is let go, so start may call back into
            // the gate. A start that answers false leaves the slot with this loop, which tries the
            // next entry; in_flight_ does not change meanwhile.
            next = std::move(waiting_.front());
            waiting_.pop_front();
        }
        // The slot passes to `next` as it is.
        if (next.start()) return;
    }
}

std::vector<std::string> SubmissionGate::stop() {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    std::vector<std::string> taken;
    taken.reserve(waiting_.size());
    for (Waiting& waiting : waiting_) taken.push_back(std::move(waiting.job_id));
    waiting_.clear();
    return taken;
}

bool SubmissionGate::stopped() const {
    std::lock_guard lock(mutex_);
    return stopped_;
}

bool SubmissionGate::wait_idle(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    return idle_.wait_until(lock, deadline, [this] { return in_flight_ == 0; });
}

SubmissionGate& submission_gate() {
    static SubmissionGate gate(kMaxSubmissionsInFlight);
    return gate;
}

}  // namespace quorvane::generation
