#pragma once
// How the program speaks about one task at the video service once it exists:
// which task ids it accepts, the URLs of a task's resources, how a task
// answer and an artifacts answer are read, the lenient id hint of an answer
// that did not read as a task, and the one sentence that goes with each task
// error code. Nothing here sends a request or logs.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "net/web_url.hpp"
#include "video/mvdance/mvdance_error.hpp"
#include "video/mvdance/tasks/task_rows.hpp"
#include "video/mvdance/tasks/task_transitions.hpp"

namespace quorvane::video::mvdance {

inline constexpr std::size_t kMaxServiceTaskIdBytes = 512;
// How far in the future a linked task's creation time may lie (clock skew).
inline constexpr std::int64_t kLinkCreatedAtSkewMillis = 300'000;

// Not blank, not "." or "..", at most 512 bytes, no C0 or C1 control
// character; surrounding blanks stay part of the id.
bool validate_mvdance_task_id(std::string_view task_id);

// site root + "v1" / resource / task id [/ suffix], each pushed as one encoded
// segment, so nothing inside the id can change the request's path or query.
MvdanceResult<net::WebUrl> build_mvdance_task_url(std::string_view site_root, std::string_view resource,
                                                  std::string_view task_id,
                                                  std::optional<std::string_view> suffix = std::nullopt);

// A create or retrieve answer read into the task fields of a patch
// (`localState`, `taskId`, `upstreamStatus`, `progress`, the two service
// times and, for a failed task, `lastError`). With link checks the answer
// must name the model and carry a creation time no later than now + 5 min.
MvdanceResult<TaskRecordPatch> parse_mvdance_task_response(std::string_view body,
                                                           std::optional<std::string_view> expected_task_id,
                                                           std::string_view expected_model, bool link_checks,
                                                           std::string_view api_key,
                                                           std::int64_t now = current_unix_millis());

// The first video artifact's `content_url`, exactly as received; nothing when
// the answer lists no video.
MvdanceResult<std::optional<std::string>> parse_mvdance_artifacts_response(std::string_view body,
                                                                           std::string_view task_id);

// The last valid top-level "id" string of an answer read as far as it goes:
// a cut-off or broken body keeps what was read before the fault.
std::optional<std::string> extract_mvdance_task_id_hint(std::string_view body);

// The fixed sentence of a task error code ("any other code" sentence for
// codes outside the table).
std::string_view mvdance_recovery_sentence(std::string_view code);
MvdanceError mvdance_error_recovery_message(std::string_view code, std::optional<std::uint16_t> status = std::nullopt);

}  // namespace quorvane::video::mvdance
