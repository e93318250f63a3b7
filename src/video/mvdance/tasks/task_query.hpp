#pragma once
// Following a submitted task: `query_mvdance_task` asks the service for the
// task's state and saves it; `link_mvdance_task` attaches a task id the user
// found at the service to a submission whose outcome is unknown, once the
// service confirms it. Both hold the task's lease while they wait on the
// service. A failed exchange is saved into the task and the saved record is
// the answer; only the steps before the exchange and the final write answer
// an error.
#include <string_view>

#include "net/http_client.hpp"
#include "video/mvdance/client/service_client.hpp"
#include "video/mvdance/mvdance_error.hpp"
#include "video/mvdance/payload_records.hpp"
#include "video/mvdance/tasks/task_record.hpp"
#include "video/mvdance/tasks/task_transitions.hpp"

namespace quorvane::shell {
class AppHandle;
}

namespace quorvane::video::mvdance {

inline constexpr std::chrono::seconds kMvdanceQueryTimeout{30};

// At most two GETs and no write: the task, then, for a task the service
// reports completed, its artifacts (whose content URL becomes `playbackUrl`).
// `require_model`: the answer must name the snapshot's model and carry a
// plausible creation time (a link).
MvdanceResult<TaskRecordPatch> query_mvdance_task_upstream(const net::HttpClient& client, std::string_view site_root,
                                                           std::string_view api_key, std::string_view task_id,
                                                           const TaskRecord& record, bool require_model);

MvdanceResult<TaskRecord> query_mvdance_task_command(const shell::AppHandle& app, const TaskCredentialsPayload& payload,
                                                     const MvdanceClientBuilder& builder = {});
MvdanceResult<TaskRecord> link_mvdance_task_command(const shell::AppHandle& app, const LinkMvdanceTaskPayload& payload,
                                                    const MvdanceClientBuilder& builder = {});

}  // namespace quorvane::video::mvdance
