/*
 * Keeps a process-wide map from attempt id to cancel token behind one mutex: constructing the
 * object adds an entry, destroying it removes that entry, and a pause finds the token by id.
 */
#include "video/mvdance/tasks/running_downloads.hpp"

#include <map>
#include <mutex>
#include <utility>

#include "net/shutdown_token.hpp"

namespace quorvane::video::mvdance {
namespace {

struct Running {
    std::mutex mutex;
    std::map<std::string, net::CancelToken, std::less<>> downloads;
};

Running& running() {
    static Running table;
    return table;
}

}  // namespace

RunningMvdanceDownload::RunningMvdanceDownload(std::string attempt_id) : attempt_id_(std::move(attempt_id)) {
    {
        std::lock_guard lock(running().mutex);
        // emplace leaves an existing entry untouched and yields false, so a second object cannot
        // replace the first one's token.
        started_ = running().downloads.emplace(attempt_id_, cancel_).second;
    }
    if (started_) shutdown_ = net::process_shutdown_token().on_cancel([token = cancel_]() mutable { token.cancel(); });
}

RunningMvdanceDownload::~RunningMvdanceDownload() {
    // A refused object must not erase the entry that belongs to the running one.
    if (!started_) return;
    std::lock_guard lock(running().mutex);
    running().downloads.erase(attempt_id_);
}

void cancel_running_mvdance_download(std::string_view attempt_id) {
    std::lock_guard lock(running().mutex);
    if (auto found = running().downloads.find(attempt_id); found != running().downloads.end()) found->second.cancel();
}

}  // namespace quorvane::video::mvdance
