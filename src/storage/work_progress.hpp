#pragma once
// The progress of long storage work (a move, a backup, a restore, a library
// delete) that runs off the page's sequence: the page hears each stage as it
// starts, in order, and one last event when the work ends, whatever its
// outcome, so a progress bar never waits for an event that cannot come.
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "shell/shell.hpp"

namespace quorvane::storage {

// Payload: {"operation", "stage", "step" (from 1), "finished", and once
// finished "ok"}.
inline constexpr std::string_view kStorageProgressEvent = "storage://progress";

class WorkProgress {
public:
    WorkProgress(const shell::AppHandle& app, std::string_view operation,
                 std::string_view event = kStorageProgressEvent)
        : app_(app), operation_(operation), event_(event) {}
    WorkProgress(const WorkProgress&) = delete;
    WorkProgress& operator=(const WorkProgress&) = delete;

    void stage(std::string_view name);
    // The last event; gives the outcome back.
    template <class Outcome>
    Outcome finish(Outcome outcome) {
        send(outcome.has_value() ? "done" : "failed", true, outcome.has_value());
        return outcome;
    }

private:
    void send(std::string_view stage, bool finished, bool ok);
    shell::AppHandle app_;
    std::string operation_;
    std::string event_;
    int step_ = 0;
};

}  // namespace quorvane::storage
