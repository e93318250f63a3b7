#pragma once
// One result transfer per task in this process. The lease in the database
// ends when a pause saves the task, while the transfer still runs; this
// table is what keeps a second download of the task from starting then, and
// what lets the pause stop the running one.
#include <string>
#include <string_view>

#include "net/cancel_token.hpp"

namespace quorvane::video::mvdance {

class RunningMvdanceDownload {
public:
    // Registers the task's transfer unless one already runs (started() false).
    explicit RunningMvdanceDownload(std::string attempt_id);
    ~RunningMvdanceDownload();
    RunningMvdanceDownload(const RunningMvdanceDownload&) = delete;
    RunningMvdanceDownload& operator=(const RunningMvdanceDownload&) = delete;

    bool started() const { return started_; }
    // Cancelled by a pause of the task or by the process's shutdown.
    const net::CancelToken& cancel() const { return cancel_; }

private:
    std::string attempt_id_;
    net::CancelToken cancel_;
    net::CancelToken::Subscription shutdown_;
    bool started_ = false;
};

// Cancels the task's running transfer, if any.
void cancel_running_mvdance_download(std::string_view attempt_id);

}  // namespace quorvane::video::mvdance
