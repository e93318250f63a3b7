/*
 * A log sink appends each record it receives to a shared State, and the reading methods copy,
 * search or wait on that list under the same mutex.
 */
#include "support/captured_records.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>

namespace quorvane::log {

struct CapturedRecords::State {
    mutable std::mutex mutex;
    std::condition_variable added;
    std::vector<Record> records;
};

CapturedRecords::CapturedRecords() : state_(std::make_shared<State>()) {
    // The sink holds its own share of the State rather than `this`, so a call still running during
    // destruction has a live mutex and list.
    sink_id_ = add_sink([state = state_](const Record& record) {
        {
            std::lock_guard lock(state->mutex);
            state->records.push_back(record);
        }
        state->added.notify_all();
    });
}

CapturedRecords::~CapturedRecords() {
    remove_sink(sink_id_);
}

std::vector<Record> CapturedRecords::records() const {
    std::lock_guard lock(state_->mutex);
    return state_->records;
}

bool CapturedRecords::contains(Level level, std::string_view target, std::string_view part) const {
    std::lock_guard lock(state_->mutex);
    return std::any_of(state_->records.begin(), state_->records.end(), [&](const Record& r) {
        return r.level == level && r.target == target && r.message.find(part) != std::string::npos;
    });
}

bool CapturedRecords::wait_until(const std::function<bool(const std::vector<Record>&)>& done,
                                 std::chrono::milliseconds timeout) const {
    std::unique_lock lock(state_->mutex);
    // `done` runs with the mutex held, so it must not call records() or contains() on this object:
    // the mutex is not recursive.
    return state_->added.wait_for(lock, timeout, [&] { return done(state_->records); });
}

}  // namespace quorvane::log
