#pragma once
// Submitting one frozen video request: everything that can be checked is
// checked before the record is written ("submitting"), the create request
// then leaves exactly once, and whatever came of it is stored in the record.
// Up to the insert a failure leaves no trace; after the POST started, only a
// failure to store the outcome is answered as an error, with
// `submission_started` true, so the page never resends a task the service
// may have accepted.
#include <chrono>
#include <optional>
#include <string>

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

inline constexpr std::chrono::seconds kMvdanceSubmitTimeout{180};
inline constexpr std::string_view kSubmissionUnknownMessage =
    "The submission outcome is uncertain. Do not resubmit; verify the original task on the site.";

// "unknown" with the hint as task id, or "submission_unknown" without one;
// the error becomes the last error.
TaskRecordPatch mvdance_submission_failure_patch(std::optional<std::string> hint, MvdanceError error);

// What the service's answer to the create request makes of the record. No
// answer at all is the empty optional; `read_error` is the failure of reading
// the body, `body` the bytes that did arrive.
struct MvdanceCreateAnswer {
    std::uint16_t status = 0;
    std::optional<std::string> request_id;
    std::string body;
    std::optional<MvdanceError> read_error;
};
// A task answer that names a model must name `model_id`.
TaskRecordPatch mvdance_submission_outcome(const std::optional<MvdanceCreateAnswer>& answer, std::string_view model_id,
                                           std::string_view api_key);

// How long the service's answer waits for a store another program holds
// locked: well past the busy time-out, bounded.
inline constexpr std::chrono::milliseconds kMvdanceOutcomeStoreDeadline{30'000};

// The body of the command; the window check is the frame's. An answer that
// cannot be stored within `store_deadline` is an error that carries the
// named task's id, which the log names too.
MvdanceResult<TaskRecord> submit_mvdance_video_request(
    const shell::AppHandle& app, const SubmitMvdanceVideoPayload& payload, const MvdanceClientBuilder& builder = {},
    std::chrono::milliseconds store_deadline = kMvdanceOutcomeStoreDeadline);

// The command: the calling window must be allowed to write the project, and
// the saved record is answered with its media as absolute paths.
MvdanceResult<TaskRecord> submit_mvdance_video_command(const shell::AppHandle& app,
                                                       const SubmitMvdanceVideoPayload& payload,
                                                       const MvdanceClientBuilder& builder = {});

}  // namespace quorvane::video::mvdance
