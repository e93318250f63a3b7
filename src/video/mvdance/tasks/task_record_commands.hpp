#pragma once
// The six task commands that read or change a saved video task without
// talking to the service, and the record answer every task command ends
// with: the record as the page sees it, its storage references turned into
// absolute paths under the current storage root. The stored row is never
// changed by that step.
#include <filesystem>
#include <vector>

#include "video/mvdance/mvdance_error.hpp"
#include "video/mvdance/payload_records.hpp"
#include "video/mvdance/tasks/task_record.hpp"

namespace quorvane::shell {
class AppHandle;
}

namespace quorvane::video::mvdance {

// An error outcome passes through unchanged.
MvdanceResult<TaskRecord> task_record_to_json_value(const shell::AppHandle& app, MvdanceResult<TaskRecord> outcome);
MvdanceResult<TaskRecord> localize_task_record_media(const std::filesystem::path& root, const TaskRecord& record);

MvdanceResult<TaskRecord> load_mvdance_task_view(const shell::AppHandle& app, const TaskIdPayload& payload);
MvdanceResult<std::vector<TaskRecord>> list_mvdance_task_summaries(const shell::AppHandle& app,
                                                                   const ListMvdanceTasksPayload& payload);
MvdanceResult<TaskRecord> pause_mvdance_task_command(const shell::AppHandle& app, const TaskIdPayload& payload);
MvdanceResult<TaskRecord> close_mvdance_unknown_command(const shell::AppHandle& app,
                                                        const CloseMvdanceUnknownPayload& payload);
MvdanceResult<TaskRecord> bind_mvdance_result_node_command(const shell::AppHandle& app,
                                                           const BindMvdanceResultNodePayload& payload);
MvdanceResult<TaskRecord> mark_mvdance_history_registered_command(const shell::AppHandle& app,
                                                                  const TaskIdPayload& payload);

}  // namespace quorvane::video::mvdance
