#pragma once
// The persisted state of one submission attempt to the video service. Its
// JSON text is both the stored `record_json` and the answer the page gets, so
// the key names and their order are a storage and wire contract.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "codec/json.hpp"
#include "codec/record.hpp"
#include "video/mvdance/mvdance_error.hpp"

namespace quorvane::video::mvdance {

// The latest failure of a task, kept inside its record.
struct TaskError {
    std::string code;
    std::string message;
    std::optional<std::uint16_t> status;
    std::optional<std::string> request_id;

    friend bool operator==(const TaskError&, const TaskError&) = default;
};

// Values of `local_state`. The codec accepts any text; the store writes these.
namespace local_state {
inline constexpr std::string_view kSubmitting = "submitting";
inline constexpr std::string_view kSubmissionUnknown = "submission_unknown";
inline constexpr std::string_view kQueued = "queued";
inline constexpr std::string_view kInProgress = "in_progress";
inline constexpr std::string_view kAcquiringResult = "acquiring_result";
inline constexpr std::string_view kWaitingPaused = "waiting_paused";
inline constexpr std::string_view kCompleted = "completed";
inline constexpr std::string_view kFailed = "failed";
inline constexpr std::string_view kUnknown = "unknown";
}  // namespace local_state

// Values of `request_trust`.
namespace request_trust {
inline constexpr std::string_view kSubmitted = "submitted";
inline constexpr std::string_view kManual = "manual";
}  // namespace request_trust

struct TaskRecord {
    std::string attempt_id;
    std::string project_id;
    std::optional<std::string> project_name;
    std::string source_node_id;
    std::string result_node_id;
    std::string provider_id;
    std::string base_url;
    std::string credential_fingerprint;
    codec::Json request_snapshot;  // the frozen request as generic JSON, null included
    std::optional<std::string> task_id;
    std::optional<std::string> submission_request_id;
    std::optional<std::string> query_request_id;
    std::optional<std::string> download_request_id;
    std::string local_state;
    std::optional<std::string> upstream_status;
    std::optional<double> progress;
    std::int64_t created_at = 0;
    std::int64_t updated_at = 0;
    std::optional<std::int64_t> upstream_created_at;
    std::optional<std::int64_t> upstream_completed_at;
    std::optional<TaskError> last_error;
    std::optional<std::string> video_url;
    std::optional<std::string> preview_image_url;
    std::optional<std::string> video_file_name;
    std::optional<double> duration;
    std::optional<std::uint32_t> width;
    std::optional<std::uint32_t> height;
    std::optional<std::string> playback_url;
    std::string request_trust;
    bool history_registered = false;
    std::int64_t revision = 0;
    std::optional<std::int64_t> closed_at;

    friend bool operator==(const TaskRecord&, const TaskRecord&) = default;
};

// Closed, completed or failed: nothing more is asked of the service for it.
inline bool is_settled_mvdance_task(const TaskRecord& record) {
    return record.closed_at || record.local_state == local_state::kCompleted ||
           record.local_state == local_state::kFailed;
}

inline constexpr std::size_t kTaskRecordFieldCount = 32;

// Field number 0..31 of an exact (case-sensitive) key, nothing for any other.
std::optional<std::size_t> match_task_record_key(std::string_view key);

codec::Result<TaskRecord> decode_task_record_text(std::string_view text);
codec::Result<TaskRecord> decode_task_record_value(const codec::Json& value);
// Compact, fields in declaration order, absent optional fields left out.
std::string encode_task_record_text(const TaskRecord& record);
// The same members as the text; a float that is not finite becomes null.
codec::Json encode_task_record_value(const TaskRecord& record);

codec::Result<TaskError> decode_task_error_text(std::string_view text);
codec::Result<TaskError> decode_task_error_value(const codec::Json& value);
std::string encode_task_error_text(const TaskError& error);
codec::Json encode_task_error_value(const TaskError& error);

// What a task keeps of a failed operation: code, message, status and request
// id; the retry time and the submission flag are not kept.
TaskError mvdance_error_to_task_error(const MvdanceError& error);

}  // namespace quorvane::video::mvdance

namespace quorvane::codec {

// "requestId" may be left off the end of the positional form.
template <>
struct Declaration<video::mvdance::TaskError> {
    using E = video::mvdance::TaskError;
    static constexpr auto value =
        record<E>("TaskError", req("code", &E::code), req("message", &E::message),
                  opt("status", &E::status).omit_if_none(), opt_dflt("requestId", &E::request_id).omit_if_none());
};

// Optional fields are left out when absent. The three request ids (10-12) and
// "historyRegistered" are defaulted rather than optional: in the positional
// form they may be missing, but each is followed by a required field.
template <>
struct Declaration<video::mvdance::TaskRecord> {
    using R = video::mvdance::TaskRecord;
    static constexpr auto value =
        record<R>("TaskRecord", req("attemptId", &R::attempt_id), req("projectId", &R::project_id),
                  opt("projectName", &R::project_name).omit_if_none(), req("sourceNodeId", &R::source_node_id),
                  req("resultNodeId", &R::result_node_id), req("providerId", &R::provider_id),
                  req("baseUrl", &R::base_url), req("credentialFingerprint", &R::credential_fingerprint),
                  req("requestSnapshot", &R::request_snapshot), opt("taskId", &R::task_id).omit_if_none(),
                  opt_dflt("submissionRequestId", &R::submission_request_id).omit_if_none(),
                  opt_dflt("queryRequestId", &R::query_request_id).omit_if_none(),
                  opt_dflt("downloadRequestId", &R::download_request_id).omit_if_none(),
                  req("localState", &R::local_state), opt("upstreamStatus", &R::upstream_status).omit_if_none(),
                  opt("progress", &R::progress).omit_if_none(), req("createdAt", &R::created_at),
                  req("updatedAt", &R::updated_at), opt("upstreamCreatedAt", &R::upstream_created_at).omit_if_none(),
                  opt("upstreamCompletedAt", &R::upstream_completed_at).omit_if_none(),
                  opt("lastError", &R::last_error).omit_if_none(), opt("videoUrl", &R::video_url).omit_if_none(),
                  opt("previewImageUrl", &R::preview_image_url).omit_if_none(),
                  opt("videoFileName", &R::video_file_name).omit_if_none(),
                  opt("duration", &R::duration).omit_if_none(), opt("width", &R::width).omit_if_none(),
                  opt("height", &R::height).omit_if_none(), opt("playbackUrl", &R::playback_url).omit_if_none(),
                  req("requestTrust", &R::request_trust), dflt("historyRegistered", &R::history_registered),
                  req("revision", &R::revision), opt("closedAt", &R::closed_at).omit_if_none());
};

}  // namespace quorvane::codec
