#pragma once
// The one error type of the video-task stack: a stable code the page branches
// on, a complete sentence it shows unchanged, and details that only failures
// of calls to the video service fill in.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "codec/record.hpp"

namespace quorvane::shell {
class AppHandle;
}

namespace quorvane::video::mvdance {

struct MvdanceError {
    std::string code;  // always one of the fixed codes of the video-task stack
    std::optional<std::uint16_t> status;
    std::optional<std::uint64_t> retry_at;  // milliseconds since the Unix epoch
    std::string message;
    std::optional<bool> submission_started;
    std::optional<std::string> request_id;
    // The task the service named, when the store could not keep it.
    std::optional<std::string> task_id = std::nullopt;

    friend bool operator==(const MvdanceError&, const MvdanceError&) = default;
};

template <class T>
using MvdanceResult = base::Expected<T, MvdanceError>;

// The failures the task store and the task-command preamble raise.
enum class MvdanceErrorCode : std::uint8_t {
    TaskNotFound,
    TaskStorageError,
    TaskConflict,
    InvalidTaskOperation,
    ProjectNotFound,
    CredentialMismatch,
    StorageContextChanged,
    ProjectWriteBlocked,
    StorageWriteBlocked,
    VideoProbeFailed,
};

struct MvdanceErrorText {
    MvdanceErrorCode id;
    std::string_view code;
    std::string_view message;
};

// Shared by refusals whose cause the user cannot act on beyond retrying.
inline constexpr std::string_view kMvdanceGeneralFailure =
    "The requested task operation could not be completed. The original task is retained.";

inline constexpr std::array<MvdanceErrorText, 10> kMvdanceErrorTexts{{
    {MvdanceErrorCode::TaskNotFound, "task_not_found", "The saved video task no longer exists."},
    {MvdanceErrorCode::TaskStorageError, "task_storage_error", "Unable to access the persisted video task."},
    {MvdanceErrorCode::TaskConflict, "task_conflict", "The task changed or this operation is no longer current."},
    {MvdanceErrorCode::InvalidTaskOperation, "invalid_task_operation",
     "This operation is not valid for the current task."},
    {MvdanceErrorCode::ProjectNotFound, "project_not_found", "Save the project before submitting a video task."},
    {MvdanceErrorCode::CredentialMismatch, "credential_mismatch",
     "Restore the credentials and site used by this saved task."},
    {MvdanceErrorCode::StorageContextChanged, "storage_context_changed",
     "Project storage changed or became unavailable. The task remains saved in its original project."},
    {MvdanceErrorCode::ProjectWriteBlocked, "project_write_blocked", kMvdanceGeneralFailure},
    {MvdanceErrorCode::StorageWriteBlocked, "storage_write_blocked",
     "Project storage is unavailable or is in use by another app instance."},
    {MvdanceErrorCode::VideoProbeFailed, "video_probe_failed", kMvdanceGeneralFailure},
}};

// Codes the store records in a task's "lastError" instead of returning them.
inline constexpr std::string_view kSubmissionInterruptedCode = "submission_interrupted";
inline constexpr std::string_view kSubmissionInterruptedMessage =
    "Submission was interrupted. Verify acceptance at the original service before retrying.";
inline constexpr std::string_view kSubmissionStorageMovedCode = "submission_storage_moved";
inline constexpr std::string_view kSubmissionStorageMovedMessage =
    "Storage moved while submission was pending. Verify acceptance at the original service.";

// An error with this code and message and no details.
MvdanceError mvdance_error_new(std::string_view code, std::string_view message);
// The fixed error of a code of the table above.
MvdanceError mvdance_error(MvdanceErrorCode code);

// Keeps a request id the error already carries; otherwise takes `request_id`
// (which may itself be absent).
MvdanceError attach_mvdance_request_id(MvdanceError error, std::optional<std::string> request_id);

// Whether this instance may write to the storage root: nothing when it holds
// (or has just taken) the storage session, "storage_write_blocked" when
// another live instance does. The guard's reason is dropped, never shown.
std::optional<MvdanceError> mvdance_storage_write_blocked(const shell::AppHandle& app);
// The same over a claim already made.
std::optional<MvdanceError> mvdance_storage_write_blocked(const base::Status& session_claim);

MvdanceError mvdance_video_probe_failed_error();
// The cause (a text or a database error) is dropped: storage trouble of any
// kind reads the same to the user.
template <class Cause>
MvdanceError mvdance_storage_context_changed_error(const Cause& /*cause*/) {
    return mvdance_error(MvdanceErrorCode::StorageContextChanged);
}
MvdanceError mvdance_task_storage_error();
MvdanceError mvdance_task_conflict_error();
MvdanceError mvdance_invalid_task_operation_error();

}  // namespace quorvane::video::mvdance

namespace quorvane::codec {
template <>
struct Declaration<video::mvdance::MvdanceError> {
    using E = video::mvdance::MvdanceError;
    static constexpr auto value =
        record<E>("MvdanceError", req("code", &E::code), opt("status", &E::status).omit_if_none(),
                  opt("retryAt", &E::retry_at).omit_if_none(), req("message", &E::message),
                  opt("submission_started", &E::submission_started).omit_if_none(),
                  opt("requestId", &E::request_id).omit_if_none(), opt("taskId", &E::task_id).omit_if_none());
};
}  // namespace quorvane::codec
