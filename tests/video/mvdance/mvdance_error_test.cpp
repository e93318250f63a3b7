/*
 * Fixes the wording and JSON shape of MvdanceError values. An error comes either from the table of
 * fixed rows, through mvdance_error and the named builders, or from mvdance_error_new, which sets
 * just a code and a message. Details such as a status or request id are optional members filled in
 * afterwards, and the JSON writer skips those left empty. The last tests cover the helpers that
 * attach a request id and turn a storage check into an error. The tests share no state and can run
 * in any order.
 */
#include "video/mvdance/mvdance_error.hpp"

#include <gtest/gtest.h>

#include "codec/codec.hpp"

namespace quorvane::video::mvdance {
namespace {

TEST(MvdanceError, FixedTextsAreThePagesCopy) {
    // The sentences the page shows unchanged, spelled out here so any edit to
    // one is a deliberate change of both.
    constexpr std::string_view kGeneral =
        "The requested task operation could not be completed. The original task is retained.";
    // Two codes share the general sentence, so a caller has to tell them apart by code and not by
    // message.
    const MvdanceErrorText expected[] = {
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
        {MvdanceErrorCode::ProjectWriteBlocked, "project_write_blocked", kGeneral},
        {MvdanceErrorCode::StorageWriteBlocked, "storage_write_blocked",
         "Project storage is unavailable or is in use by another app instance."},
        {MvdanceErrorCode::VideoProbeFailed, "video_probe_failed", kGeneral},
    };
    for (const MvdanceErrorText& row : expected) {
        const MvdanceError error = mvdance_error(row.id);
        // Comparing whole errors also shows that the fixed ones carry no status, retry time or
        // request id.
        EXPECT_EQ(error, mvdance_error_new(row.code, row.message)) << row.code;
    }
    // These two sentences are plain constants with no code of their own, so the table above does
    // not cover them.
    EXPECT_EQ(kSubmissionInterruptedMessage,
              "Submission was interrupted. Verify acceptance at the original service before retrying.");
    EXPECT_EQ(kSubmissionStorageMovedMessage,
              "Storage moved while submission was pending. Verify acceptance at the original service.");
}

TEST(MvdanceError, Builders) {
    struct Case {
        MvdanceError error;
        const char* code;
    };
    const Case cases[] = {
        {mvdance_video_probe_failed_error(), "video_probe_failed"},
        {mvdance_storage_context_changed_error(std::string("disk gone: /secret/path")), "storage_context_changed"},
        {mvdance_task_storage_error(), "task_storage_error"},
        {mvdance_task_conflict_error(), "task_conflict"},
        {mvdance_invalid_task_operation_error(), "invalid_task_operation"},
    };
    for (const auto& c : cases) {
        // The left side is a std::string, so this compares characters and not pointers.
        EXPECT_EQ(c.error.code, c.code);
        // The expected JSON is pasted together without escaping, which works only while these
        // messages contain no quotes or backslashes.
        EXPECT_EQ(codec::to_text(c.error),
                  R"({"code":")" + std::string(c.code) + R"(","message":")" + c.error.message + R"("})");
    }
    // The cause never reaches the message.
    EXPECT_EQ(mvdance_storage_context_changed_error(42).message,
              "Project storage changed or became unavailable. The task remains saved in its original project.");
}

TEST(MvdanceError, JsonFormLeavesAbsentDetailsOut) {
    EXPECT_EQ(codec::to_text(mvdance_error_new("c", "m")), R"({"code":"c","message":"m"})");
    // Absent details are left out altogether and not written as null, so exactly two keys remain.
    EXPECT_EQ(codec::to_value(mvdance_error_new("c", "m")).size(), 2u);

    MvdanceError full = mvdance_error_new("rate_limited", "Wait.");
    full.status = 429;
    full.retry_at = 1767225600000;
    // Set to false on purpose of the check: a false value is present and has to appear in the
    // output, unlike an unset one.
    full.submission_started = false;
    full.request_id = "req-7";
    // Direct text output follows the record's own field order. The key spellings are mixed, with
    // retryAt and requestId beside submission_started, and readers depend on them exactly as they
    // are.
    EXPECT_EQ(codec::to_text(full), R"({"code":"rate_limited","status":429,"retryAt":1767225600000,"message":"Wait.",)"
                                    R"("submission_started":false,"requestId":"req-7"})");
    // Going through a JSON value sorts the keys, so the same error gives a different text with
    // equal content.
    EXPECT_EQ(codec::write_json(codec::to_value(full)),
              R"({"code":"rate_limited","message":"Wait.","requestId":"req-7","retryAt":1767225600000,)"
              R"("status":429,"submission_started":false})");
}

TEST(MvdanceError, AttachRequestIdKeepsTheFirst) {
    auto with_id = attach_mvdance_request_id(mvdance_error_new("c", "m"), "first");
    EXPECT_EQ(with_id.request_id, "first");
    // An id that is already set wins over a later one, and passing no id does not clear it.
    EXPECT_EQ(attach_mvdance_request_id(with_id, "second").request_id, "first");
    EXPECT_EQ(attach_mvdance_request_id(with_id, std::nullopt).request_id, "first");
    const auto without = attach_mvdance_request_id(mvdance_error_new("c", "m"), std::nullopt);
    EXPECT_EQ(without.request_id, std::nullopt);
    EXPECT_EQ(codec::to_text(without), R"({"code":"c","message":"m"})");
}

TEST(MvdanceError, StorageWriteBlockedDropsTheReason) {
    // A successful check yields no error, so an empty result means that writing may go ahead.
    EXPECT_EQ(mvdance_storage_write_blocked(std::expected<void, std::string>{}), std::nullopt);
    // The reason names another process and its pid; only the fixed sentence may reach the caller.
    const auto blocked = mvdance_storage_write_blocked(
        std::unexpected(std::string("Storage is active in another app instance (pid 4)")));
    ASSERT_TRUE(blocked);
    EXPECT_EQ(blocked->code, "storage_write_blocked");
    EXPECT_EQ(blocked->message, "Project storage is unavailable or is in use by another app instance.");
}

}  // namespace
}  // namespace quorvane::video::mvdance
