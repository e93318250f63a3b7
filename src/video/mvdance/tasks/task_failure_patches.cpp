#include "video/mvdance/tasks/task_failure_patches.hpp"

#include <utility>

#include "video/mvdance/tasks/task_answers.hpp"

namespace quorvane::video::mvdance {
namespace {

// The service says the key, the site or the task is not valid there: wait
// for the user instead of asking again. 402 (payment) is not among them.
bool refuses_the_credentials_or_task(const MvdanceError& error) {
    return error.status == 401 || error.status == 403 || error.status == 404;
}

std::string query_failure_state(const TaskRecord& record, const MvdanceError& error) {
    if (!record.task_id) return std::string(local_state::kSubmissionUnknown);
    if (refuses_the_credentials_or_task(error)) return std::string(local_state::kWaitingPaused);
    // A finished task stays ready for its result download.
    if (record.local_state == local_state::kAcquiringResult) return std::string(local_state::kAcquiringResult);
    if (error.code == "invalid_response") return std::string(local_state::kUnknown);
    return record.local_state;
}

}  // namespace

TaskRecordPatch mvdance_query_failure_patch(const TaskRecord& record, MvdanceError error) {
    TaskRecordPatch patch;
    patch.local_state = query_failure_state(record, error);
    patch.query_request_id = error.request_id;
    patch.last_error = mvdance_error_to_task_error(error);
    return patch;
}

TaskRecordPatch mvdance_download_failure_patch(MvdanceError error,
                                               const std::optional<std::string>& captured_request_id) {
    error = attach_mvdance_request_id(std::move(error), captured_request_id);
    TaskRecordPatch patch;
    patch.local_state = std::string(local_state::kAcquiringResult);
    patch.download_request_id = error.request_id;
    patch.last_error = mvdance_error_to_task_error(error);
    return patch;
}

MvdanceError mvdance_download_save_error() {
    return mvdance_error_recovery_message("download_failed");
}

}  // namespace quorvane::video::mvdance
