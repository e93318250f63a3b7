/*
 * Builds the fixed errors of the video-task stack from one table, so that callers name a failure
 * by its enum value instead of repeating its texts. The small helpers at the end go through
 * `mvdance_error`, which looks the row up and passes its code and message to `mvdance_error_new`.
 * The storage guard feeds the same path: a failed session claim comes out as a table error.
 */
#include "video/mvdance/mvdance_error.hpp"

#include <utility>

#include "base/result.hpp"
#include "storage/session.hpp"

namespace quorvane::video::mvdance {

namespace {

// The enum value is the array index itself, which holds only while the table keeps the enum's
// order.
constexpr const MvdanceErrorText& text_of(MvdanceErrorCode code) {
    return kMvdanceErrorTexts[static_cast<std::size_t>(code)];
}

// The table is indexed by the enum; keep the two in step.
constexpr bool table_in_enum_order() {
    for (std::size_t i = 0; i < kMvdanceErrorTexts.size(); ++i) {
        if (static_cast<std::size_t>(kMvdanceErrorTexts[i].id) != i) return false;
    }
    return true;
}
// Stops the build when a row is out of place: with TaskConflict's row first, i = 0 would meet id
// 2.
static_assert(table_in_enum_order());

}  // namespace

MvdanceError mvdance_error_new(std::string_view code, std::string_view message) {
    MvdanceError error;
    error.code = code;
    error.message = message;
    return error;
}

MvdanceError mvdance_error(MvdanceErrorCode code) {
    const auto& text = text_of(code);
    return mvdance_error_new(text.code, text.message);
}

MvdanceError attach_mvdance_request_id(MvdanceError error, std::optional<std::string> request_id) {
    if (!error.request_id) error.request_id = std::move(request_id);
    return error;
}

std::optional<MvdanceError> mvdance_storage_write_blocked(const base::Status& session_claim) {
    if (session_claim) return std::nullopt;
    return mvdance_error(MvdanceErrorCode::StorageWriteBlocked);
}

std::optional<MvdanceError> mvdance_storage_write_blocked(const shell::AppHandle& app) {
    return mvdance_storage_write_blocked(storage::claim_storage_session(app));
}

MvdanceError mvdance_video_probe_failed_error() {
    return mvdance_error(MvdanceErrorCode::VideoProbeFailed);
}
MvdanceError mvdance_task_storage_error() {
    return mvdance_error(MvdanceErrorCode::TaskStorageError);
}
MvdanceError mvdance_task_conflict_error() {
    return mvdance_error(MvdanceErrorCode::TaskConflict);
}
MvdanceError mvdance_invalid_task_operation_error() {
    return mvdance_error(MvdanceErrorCode::InvalidTaskOperation);
}

}  // namespace quorvane::video::mvdance
