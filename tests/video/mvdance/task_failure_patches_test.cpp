/*
 * Checks how a failed query or download becomes a patch on a saved task. A patch names just the
 * fields to change, and merging it leaves the unset ones alone, so a passing failure must not wipe
 * out a result that is already stored. Query failures choose a state from the record and the
 * error, while download failures always leave the task waiting for its result.
 */
#include "video/mvdance/tasks/task_failure_patches.hpp"

#include <gtest/gtest.h>

#include "codec/codec.hpp"

namespace quorvane::video::mvdance {
namespace {

// Sets the retry time and the submission flag on purpose. Neither has a place in a stored error,
// so the exact JSON compared below would show it if one slipped through.
MvdanceError error_of(std::string code, std::optional<std::uint16_t> status, std::optional<std::string> request_id) {
    MvdanceError error = mvdance_error_new(code, "The service said no.");
    error.status = status;
    error.request_id = std::move(request_id);
    error.retry_at = 99;
    error.submission_started = true;
    return error;
}

TEST(QueryFailurePatch, TheFirstRuleThatAppliesSetsTheState) {
    struct Case {
        std::optional<std::string> task_id;
        std::string state;
        std::string code;
        std::optional<std::uint16_t> status;
        std::string expected;
    };
    // A record without a task id stays "submission_unknown" even on a 401, as there is nothing to
    // resume yet. Next, 401, 403 and 404 pause the task, but 402 does not. An unreadable reply
    // turns a queued task into "unknown", yet a task in "acquiring_result" keeps its state,
    // because it is already known to have finished. Anything else, such as a 500 or a transport
    // error, leaves the state as it was.
    const Case cases[] = {
        {std::nullopt, "submission_unknown", "http_error", 401, "submission_unknown"},
        {std::nullopt, "submission_unknown", "invalid_response", std::nullopt, "submission_unknown"},
        {"t-1", "queued", "http_error", 401, "waiting_paused"},
        {"t-1", "acquiring_result", "http_error", 403, "waiting_paused"},
        {"t-1", "in_progress", "http_error", 404, "waiting_paused"},
        {"t-1", "in_progress", "http_error", 402, "in_progress"},
        {"t-1", "acquiring_result", "invalid_response", std::nullopt, "acquiring_result"},
        {"t-1", "acquiring_result", "http_error", 500, "acquiring_result"},
        {"t-1", "queued", "invalid_response", std::nullopt, "unknown"},
        {"t-1", "waiting_paused", "http_error", 500, "waiting_paused"},
        {"t-1", "queued", "transport_error", std::nullopt, "queued"},
        {"t-1", "unknown", "invalid_artifacts", std::nullopt, "unknown"},
    };
    for (const auto& c : cases) {
        TaskRecord record;
        record.task_id = c.task_id;
        record.local_state = c.state;
        const TaskRecordPatch patch = mvdance_query_failure_patch(record, error_of(c.code, c.status, "req-9"));
        EXPECT_EQ(patch.local_state, c.expected) << c.state << " " << c.code;
    }
}

TEST(QueryFailurePatch, StoresTheErrorAndNothingElse) {
    TaskRecord record;
    record.task_id = "t-1";
    record.local_state = "queued";
    TaskRecordPatch patch = mvdance_query_failure_patch(record, error_of("http_error", 500, "req-9"));
    EXPECT_EQ(patch.query_request_id, "req-9");
    ASSERT_TRUE(patch.last_error);
    EXPECT_EQ(codec::to_text(*patch.last_error),
              R"({"code":"http_error","message":"The service said no.","status":500,"requestId":"req-9"})");
    // A value in any of these would overwrite what the record holds when the patch is merged.
    EXPECT_FALSE(patch.task_id || patch.submission_request_id || patch.download_request_id || patch.upstream_status ||
                 patch.progress || patch.upstream_created_at || patch.upstream_completed_at || patch.video_url ||
                 patch.preview_image_url || patch.video_file_name || patch.playback_url || patch.duration ||
                 patch.width || patch.height);

    // The same record with an error that has neither status nor request id: both members vanish
    // from the JSON, and the patch sets no query id.
    patch = mvdance_query_failure_patch(record, error_of("transport_error", std::nullopt, std::nullopt));
    EXPECT_FALSE(patch.query_request_id);
    EXPECT_EQ(codec::to_text(*patch.last_error), R"({"code":"transport_error","message":"The service said no."})");
}

TEST(DownloadFailurePatch, KeepsTheTaskReadyForAnotherDownload) {
    // The columns are the id carried by the error, the id captured from the download, and the one
    // expected. The error's own id wins, and the captured one only fills a gap.
    const std::tuple<std::optional<std::string>, std::optional<std::string>, std::optional<std::string>> cases[] = {
        {"own", "captured", "own"},
        {std::nullopt, "captured", "captured"},
        {std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& [own, captured, expected] : cases) {
        const TaskRecordPatch patch = mvdance_download_failure_patch(error_of("download_failed", 500, own), captured);
        EXPECT_EQ(patch.local_state, "acquiring_result");
        EXPECT_EQ(patch.download_request_id, expected);
        ASSERT_TRUE(patch.last_error);
        // The chosen id goes into the stored error as well as the patch, so the two cannot
        // disagree.
        EXPECT_EQ(patch.last_error->request_id, expected);
        EXPECT_EQ(patch.last_error->status, 500);
        EXPECT_FALSE(patch.query_request_id || patch.video_url || patch.playback_url || patch.upstream_status ||
                     patch.duration || patch.width || patch.task_id);
    }
    // A failure to save on our side has no HTTP status and no request id, so only the code and the
    // sentence are written.
    EXPECT_EQ(codec::to_text(mvdance_download_save_error()),
              R"({"code":"download_failed","message":"Unable to save the completed video. Retry result download )"
              R"(without generating again."})");
}

TEST(FailurePatches, ApplyingOneKeepsTheResultFields) {
    TaskRecord record;
    record.task_id = "t-1";
    record.local_state = "acquiring_result";
    record.video_url = "sb://storage/projects/p1/mvdance/results/mvdance-1.mp4";
    record.playback_url = "https://cdn.test/v.mp4";
    record.duration = 5.0;
    record.upstream_status = "completed";
    // An older error that the merge has to replace; the state and result fields set above must
    // survive.
    record.last_error = TaskError{"old", "old", std::nullopt, std::nullopt};
    ASSERT_TRUE(merge_mvdance_task_patch(
        record, mvdance_download_failure_patch(error_of("download_timeout", std::nullopt, std::nullopt), "d-1")));
    EXPECT_EQ(record.local_state, "acquiring_result");
    EXPECT_EQ(record.video_url, "sb://storage/projects/p1/mvdance/results/mvdance-1.mp4");
    EXPECT_EQ(record.playback_url, "https://cdn.test/v.mp4");
    EXPECT_EQ(record.duration, 5.0);
    EXPECT_EQ(record.upstream_status, "completed");
    // The error has no request id here, so this is the captured "d-1".
    EXPECT_EQ(record.download_request_id, "d-1");
    EXPECT_EQ(record.last_error->code, "download_timeout");
}

}  // namespace
}  // namespace quorvane::video::mvdance
