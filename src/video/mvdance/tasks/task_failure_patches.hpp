#pragma once
// What a failed query, link or result download writes into its task: the
// record keeps saying what happened and what the user may do next, instead
// of the failure being reported and forgotten. Pure functions; the caller
// applies the patch under its lease.
#include <optional>
#include <string>

#include "video/mvdance/mvdance_error.hpp"
#include "video/mvdance/tasks/task_record.hpp"
#include "video/mvdance/tasks/task_transitions.hpp"

namespace quorvane::video::mvdance {

// `record` as the command loaded it before taking the lease.
TaskRecordPatch mvdance_query_failure_patch(const TaskRecord& record, MvdanceError error);

// `captured_request_id`: the id the download read from the service before it
// failed; the error's own id wins.
TaskRecordPatch mvdance_download_failure_patch(MvdanceError error,
                                               const std::optional<std::string>& captured_request_id);

MvdanceError mvdance_download_save_error();

}  // namespace quorvane::video::mvdance
