#pragma once
// The changes a persisted video task accepts after its submission: merging
// the outcome of a query, download or create request, applying it under a
// lease, linking a task id, pausing, closing an unknown submission, binding
// a result node and marking the history registration. Each is one immediate
// transaction that reads the row, checks it and saves under the revision
// check; "unchanged" answers write nothing and keep the revision.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "sqlite/sqlite.hpp"
#include "video/mvdance/mvdance_error.hpp"
#include "video/mvdance/tasks/task_record.hpp"
#include "video/mvdance/tasks/task_rows.hpp"

namespace quorvane::video::mvdance {

// The outcome of one service exchange, merged field by field into a record.
struct TaskRecordPatch {
    std::string local_state;
    std::optional<std::string> task_id;
    std::optional<std::string> submission_request_id;
    std::optional<std::string> query_request_id;
    std::optional<std::string> download_request_id;
    std::optional<std::string> upstream_status;
    std::optional<double> progress;
    std::optional<std::int64_t> upstream_created_at;
    std::optional<std::int64_t> upstream_completed_at;
    std::optional<TaskError> last_error;
    std::optional<std::string> video_url;
    std::optional<std::string> preview_image_url;
    std::optional<std::string> video_file_name;
    std::optional<std::string> playback_url;
    std::optional<double> duration;
    std::optional<std::uint32_t> width;
    std::optional<std::uint32_t> height;
};

// Changes `record` in memory only; `invalid_task_operation` for a state it
// does not accept, a blank or different task id, or "completed" without a
// video.
MvdanceResult<void> merge_mvdance_task_patch(TaskRecord& record, TaskRecordPatch patch);

MvdanceResult<TaskRecord> apply_mvdance_task_result(sqlite::Database& db, const TaskLease& lease, TaskRecordPatch patch,
                                                    std::int64_t now);
// The task id is stored exactly as given: the service confirmed that id.
MvdanceResult<TaskRecord> link_mvdance_task_record(sqlite::Database& db, const TaskLease& lease,
                                                   std::string_view task_id, TaskRecordPatch patch, std::int64_t now);
MvdanceResult<TaskRecord> pause_mvdance_task_record(sqlite::Database& db, std::string_view attempt_id,
                                                    std::int64_t now);
MvdanceResult<TaskRecord> close_mvdance_unknown_record(sqlite::Database& db, std::string_view attempt_id,
                                                       std::int64_t expected_revision, std::int64_t now);
MvdanceResult<TaskRecord> bind_mvdance_result_node_record(sqlite::Database& db, std::string_view attempt_id,
                                                          std::string_view result_node_id, std::int64_t now);
MvdanceResult<TaskRecord> mark_mvdance_history_registered_record(sqlite::Database& db, std::string_view attempt_id,
                                                                 std::int64_t now);

}  // namespace quorvane::video::mvdance
