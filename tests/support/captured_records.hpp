#pragma once
// Collects every log record the process-wide filter admits while alive, so a
// test can check what was logged.
#include <chrono>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "log/log.hpp"

namespace quorvane::log {

class CapturedRecords {
public:
    CapturedRecords();
    ~CapturedRecords();
    CapturedRecords(const CapturedRecords&) = delete;
    CapturedRecords& operator=(const CapturedRecords&) = delete;
    std::vector<Record> records() const;
    bool contains(Level level, std::string_view target, std::string_view message_part) const;
    // Waits until `done` holds for the records so far (it is asked again as
    // each record comes); false when `timeout` passed first.
    bool wait_until(const std::function<bool(const std::vector<Record>&)>& done,
                    std::chrono::milliseconds timeout) const;

private:
    struct State;
    std::shared_ptr<State> state_;
    int sink_id_;
};

}  // namespace quorvane::log
