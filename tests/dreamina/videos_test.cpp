/*
 * Drives Dreamina video requests from payload to result against scripted answers of the
 * command-line tool. A test first queues answers for a subcommand with answer(), then calls the
 * function under test with context(), and last looks at the recorded calls, the recorded sleeps
 * and the files under fixture.runtime(). Successive calls of a subcommand take successive answers,
 * and a single queued answer serves repeated calls. Submitting writes a cache record named after
 * the tracking id, which later lookups read back; generating submits once and then repeats
 * query_result until a result or the deadline.
 */
#include "dreamina/generation/videos.hpp"

#include <atomic>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "codec/codec.hpp"
#include "dreamina/generation/generation_codec.hpp"
#include "dreamina/generation/results.hpp"
#include "dreamina/generation/submit_cache.hpp"
#include "generation_fixture.hpp"

namespace quorvane::dreamina {
namespace {

namespace fs = std::filesystem;
using codec::Json;
using testing::GenerationFixture;

GenerateJimengDreaminaVideosPayload video_payload(std::string prompt = "a ship") {
    GenerateJimengDreaminaVideosPayload payload;
    payload.prompt = std::move(prompt);
    return payload;
}

// An empty list gives a task that succeeded with nothing to download, which generate reports as an
// error.
Json finished_videos(std::vector<Json> videos) {
    return test::dreamina_json_answer({{"gen_status", "success"}, {"result_json", {{"videos", std::move(videos)}}}});
}

TEST(DreaminaSubmitCacheKey, Sanitising) {
    struct Case {
        const char* given;
        const char* key;
    };
    // Characters outside the kept set become dashes, a run of them becomes one, and dashes at the
    // ends are dropped while underscores stay. So the three UTF-8 bytes between a and b in the
    // last case give a single dash, and a name made of such characters alone ends as an empty key.
    const Case cases[] = {
        {"a/b", "a-b"}, {"a:b", "a-b"}, {"-x-", "x"},    {"_x_", "_x_"}, {"  two words ", "two-words"},
        {"镜头", ""},   {"   ", ""},    {"a镜b", "a-b"},
    };
    for (const Case& c : cases) EXPECT_EQ(sanitize_dreamina_tracking_id(c.given), c.key) << c.given;
}

// Pins the exact bytes: two-space indent, fixed key order, no newline at the end, and no outcome
// key when the record has none.
TEST(DreaminaSubmitCacheRecord, PrettyLayout) {
    EXPECT_EQ(
        write_dreamina_submit_cache_record({"t 1", "s", "video", 12, std::nullopt}),
        "{\n  \"trackingId\": \"t 1\",\n  \"submitId\": \"s\",\n  \"kind\": \"video\",\n  \"createdAtMs\": 12\n}");
    // A request whose submission may have been taken says so; no id is known.
    EXPECT_EQ(write_dreamina_submit_cache_record({"t 1", "", "video", 12, "submission_unknown"}),
              "{\n  \"trackingId\": \"t 1\",\n  \"submitId\": \"\",\n  \"kind\": \"video\",\n  \"createdAtMs\": "
              "12,\n  \"outcome\": \"submission_unknown\"\n}");
}

class DreaminaVideos : public ::testing::Test, protected GenerationFixture {
protected:
    // Unwraps the outer result, so nullopt means no id is known. Tests that expect a read or parse
    // error call the function directly instead.
    std::optional<std::string> resolve(const std::string& tracking) {
        return resolve_jimeng_dreamina_video_submit_id_cache(context(), {tracking}).value();
    }
};

TEST_F(DreaminaVideos, SubmitWritesTheCacheUnderTheTrackingKey) {
    answer("text2video", {json({{"submit_id", " v1 "}})});
    auto payload = video_payload();
    // The padding is trimmed before the id is stored, and the slash survives in the record but
    // becomes a dash in the file name: " node/7 " is recorded as node/7 in node-7.json.
    payload.tracking_id = " node/7 ";
    auto submission = submit_dreamina_video_task(context(), payload);
    ASSERT_TRUE(submission) << submission.error();
    EXPECT_EQ(submission->submit_id, "v1");
    EXPECT_TRUE(fs::is_directory(submission->download_dir));
    const std::string bytes = test::read_file(fixture.runtime() / "submit-cache/video/node-7.json");
    // The creation time changes from run to run, so the text is checked up to that number and then
    // at its end.
    EXPECT_TRUE(
        bytes.starts_with("{\n  \"trackingId\": \"node/7\",\n  \"submitId\": \"v1\",\n  \"kind\": "
                          "\"video\",\n  \"createdAtMs\": "))
        << bytes;
    EXPECT_TRUE(bytes.ends_with("\n}"));
    // Tracking ids that sanitise to the same key share one entry: node:7 and node/7 both lead to
    // node-7.json.
    EXPECT_EQ(resolve("node:7"), "v1");
    EXPECT_EQ(resolve("never-written"), std::nullopt);
    // An id whose key is empty resolves to nothing rather than to an error.
    EXPECT_EQ(resolve("镜头"), std::nullopt);
    EXPECT_EQ(cli.call_args().at(0), (std::vector<std::string>{"text2video", "--prompt", "a ship", "--poll", "0"}));
}

// A video request whose submission may have been taken keeps that under its
// tracking id: the same request is refused rather than paid for twice, while
// another request goes through.
TEST_F(DreaminaVideos, ASubmissionThatMayHaveBeenTakenIsNotSentAgain) {
    const std::string kTaken =
        "submission_unknown: the Dreamina submission may have been taken and paid for (the tool was ended by signal 9 "
        "after it wrote \"submitting...\"; its task id is unknown). Do not resubmit; verify the original task on "
        "the site.";
    // The first run dies after printing its progress line, so it cannot be known whether the task
    // was taken. The second answer must stay unused until the node-8 request.
    answer("text2video", {{{"stdout", "submitting...\n"}, {"signal", 9}}, json({{"submit_id", "v2"}})});
    auto payload = video_payload();
    payload.tracking_id = "node-7";
    auto first = submit_dreamina_video_task(context(), payload);
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error(), kTaken);
    // The unknown outcome carries no id, so a lookup alone looks the same as for a request never
    // sent; submitting again is what reveals it.
    EXPECT_EQ(resolve("node-7"), std::nullopt);

    auto again = submit_dreamina_video_task(context(), payload);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(),
              "submission_unknown: the Dreamina submission may have been taken and paid for (an earlier submission of "
              "this request ended without a readable answer; its task id is unknown). Do not resubmit; verify the "
              "original task on the site.");
    // Still one call: the refusal comes from what was remembered, without running the tool.
    EXPECT_EQ(cli.call_args().size(), 1u);

    // The prompt is unchanged, so the tracking id alone makes this a different request.
    payload.tracking_id = "node-8";
    auto other = submit_dreamina_video_task(context(), payload);
    ASSERT_TRUE(other) << other.error();
    EXPECT_EQ(other->submit_id, "v2");
    EXPECT_EQ(resolve("node-8"), "v2");
    EXPECT_EQ(cli.call_args().size(), 2u);
}

// A long tracking id from the page and a long submit id from the tool: the
// submission keeps its folder and its cache entry, found again by the id.
TEST_F(DreaminaVideos, LongIdsStillNameTheirFolderAndCacheEntry) {
    // Both ids are longer than the 255 bytes common file systems allow for one name, so they
    // cannot be used as file or folder names unchanged.
    const std::string submit_id = "v-" + std::string(1000, 'v');
    answer("text2video", {json({{"submit_id", submit_id}})});
    auto payload = video_payload();
    const std::string tracking = "node-" + std::string(1000, 'n');
    payload.tracking_id = tracking;
    auto submission = submit_dreamina_video_task(context(), payload);
    ASSERT_TRUE(submission) << submission.error();
    EXPECT_EQ(submission->submit_id, submit_id);
    EXPECT_TRUE(fs::is_directory(submission->download_dir));
    EXPECT_EQ(resolve(tracking), submit_id);
    // This id begins with the whole of the stored one. A key made by plain cutting would give both
    // the same file and return the wrong submit id.
    EXPECT_EQ(resolve(tracking + "-other"), std::nullopt);
    auto folder = dreamina_query_dir(context(), "video", submit_id);
    ASSERT_TRUE(folder) << folder.error();
    EXPECT_TRUE(fs::is_directory(*folder));
    // A short id is still used as the folder name as it stands.
    EXPECT_EQ(dreamina_query_dir(context(), "video", "v1").value().filename(), "v1");
}

TEST_F(DreaminaVideos, CacheFileFaults) {
    const fs::path file = fixture.runtime() / "submit-cache/video/k.json";
    struct Case {
        std::string content;
        std::string expected;  // "=" + id, "null", or the error prefix
    };
    // A blank id counts as no id and an unknown key is ignored, but a missing or negative time and
    // a repeated key are parse errors. Bytes that are not UTF-8 fail earlier, as a read error.
    const Case cases[] = {
        {R"({"trackingId":"k","submitId":"  ","kind":"video","createdAtMs":1})", "null"},
        {R"({"trackingId":"k","submitId":"s","kind":"video","createdAtMs":1,"x":2})", "=s"},
        {R"({"trackingId":"k","submitId":"s","kind":"video"})", "failed to parse Dreamina submit cache: "},
        {R"({"trackingId":"k","submitId":"s","kind":"video","createdAtMs":-1})",
         "failed to parse Dreamina submit cache: "},
        {R"({"trackingId":"k","submitId":"s","submitId":"t","kind":"video","createdAtMs":1})",
         "failed to parse Dreamina submit cache: "},
        {"{\"submitId\":\"\xff\"}", "failed to read Dreamina submit cache: "},
    };
    for (const Case& c : cases) {
        testing::make_file(file, c.content);
        auto resolved = resolve_jimeng_dreamina_video_submit_id_cache(context(), {"k"});
        // Folds the three outcomes into one string; the equals sign keeps an id apart from the
        // word null and from an error text.
        std::string got = !resolved ? resolved.error() : (*resolved ? "=" + **resolved : "null");
        EXPECT_TRUE(got.starts_with(c.expected)) << c.content << " -> " << got;
    }
}

// The limit is checked after the references are written out, so all four files exist although the
// request is refused and the tool is never run.
TEST_F(DreaminaVideos, FourReferenceVideosFailAfterStaging) {
    auto payload = video_payload();
    payload.reference_videos = std::vector<DreaminaReferenceAssetPayload>(4, {"", "data:video/mp4;base64,AA=="});
    EXPECT_EQ(submit_dreamina_video_task(context(), payload).error(),
              "Dreamina multimodal2video currently supports at most 3 reference videos.");
    std::size_t staged = 0;
    for (const auto& entry : fs::recursive_directory_iterator(fixture.runtime() / "video")) {
        // Counts entries lying directly in a folder named videos, which leaves out the folders
        // above them.
        if (entry.path().parent_path().filename() == "videos") ++staged;
    }
    EXPECT_EQ(staged, 4u);
    EXPECT_TRUE(cli.calls().empty());
}

TEST_F(DreaminaVideos, BlankPromptTouchesNothing) {
    auto payload = video_payload("  ");
    // The reference is malformed on purpose: if staging ran before the prompt check, a different
    // error or a video folder would show it.
    payload.reference_images = std::vector<DreaminaReferenceAssetPayload>{{"a", "not a data url"}};
    EXPECT_EQ(submit_dreamina_video_task(context(), payload).error(),
              "Prompt is required for Dreamina video generation.");
    EXPECT_FALSE(fs::exists(fixture.runtime() / "video"));
}

TEST_F(DreaminaVideos, GenerateWaitsAndAnswersTheVideo) {
    answer("text2video", {json({{"submit_id", "v1"}})});
    answer("query_result",
           {json({{"gen_status", "querying"}}),
            finished_videos(
                {{{"path", " /d/v.mp4 "}, {"width", 1280}, {"height", 720}, {"duration", 5}}, {{"width", 1}}})});
    auto response = generate_jimeng_dreamina_videos(context(), video_payload());
    ASSERT_TRUE(response) << response.error();
    // The entry without a path is dropped, the path is trimmed and also supplies the file name,
    // and the whole-number duration is written as 5.0.
    EXPECT_EQ(codec::to_text(*response),
              R"({"results":[{"index":0,"sourceUrl":"/d/v.mp4","width":1280,"height":720,"durationSeconds":5.0,)"
              R"("fileName":"v.mp4"}],"submitId":"v1"})");
    // One pause, between the pending answer and the finished one.
    EXPECT_EQ(sleeps.size(), 1u);
}

TEST_F(DreaminaVideos, GenerateDeadlineAndEmptyAnswers) {
    answer("text2video", {json({{"submit_id", "v1"}})});
    auto payload = video_payload();
    // With no time allowed the task is still submitted, but the deadline is checked before the
    // first query. The error names the submit id so the paid task can be fetched later.
    payload.timeout_ms = 0;
    EXPECT_EQ(generate_jimeng_dreamina_videos(context(), payload).error(),
              "Timed out while waiting for Dreamina video result: v1. You can retry later with `dreamina query_result "
              "--submit_id=v1`.");
    for (const auto& args : cli.call_args()) EXPECT_NE(args.front(), "query_result");

    payload.timeout_ms = 6000;
    answer("query_result", {json({{"gen_status", "querying"}})});
    EXPECT_TRUE(generate_jimeng_dreamina_videos(context(), payload).error().starts_with("Timed out"));
    EXPECT_EQ(sleeps.size(), 3u);  // queried at 0, 2.5 and 5 s; the deadline stops the fourth

    answer("query_result", {finished_videos({})});
    EXPECT_EQ(generate_jimeng_dreamina_videos(context(), video_payload()).error(),
              "Dreamina video generation did not return any downloadable results.");
}

TEST_F(DreaminaVideos, QueryRows) {
    // These answers are keyed by subcommand and submit id, so each query below gets its own.
    answer("query_result run", {json({{"gen_status", "querying"}})});
    answer("query_result bad", {json({{"gen_status", "fail"}})});
    answer("query_result ok", {finished_videos({{{"path", "/d/v.mp4"}, {"duration", 5.5}}})});
    answer("query_result broken", {Json{{"stdout", "no json"}}});
    auto query = [this](std::string id) { return query_jimeng_dreamina_video_result(context(), {std::move(id)}); };
    EXPECT_EQ(
        codec::to_text(query(" run ").value()),
        R"({"submitId":"run","pending":true,"status":"pending","results":[],"warnings":[],"failureMessage":null})");
    // A failed task is a normal row, not an error: the same message, with the tool's JSON inside,
    // appears as warning and as failure message.
    const std::string failed = R"(Dreamina task bad failed: {"gen_status":"fail"})";
    EXPECT_EQ(codec::to_value(query("bad").value()), (Json{{"submitId", "bad"},
                                                           {"pending", false},
                                                           {"status", "failed"},
                                                           {"results", Json::array()},
                                                           {"warnings", {failed}},
                                                           {"failureMessage", failed}}));
    auto ok = query("ok").value();
    EXPECT_EQ(ok.status, "success");
    ASSERT_EQ(ok.results.size(), 1u);
    EXPECT_EQ(ok.results[0].duration_seconds, 5.5);
    EXPECT_TRUE(query("broken").error().starts_with("Dreamina CLI did not return parseable JSON."));
    EXPECT_EQ(query("  ").error(), "Dreamina video submit_id is required.");
    // The id names a folder under query/video, so one with path parts is refused.
    EXPECT_EQ(query("../etc").error(), "invalid Dreamina submit_id: ../etc");
    EXPECT_TRUE(fs::is_directory(fixture.runtime() / "query/video/run"));
}

TEST_F(DreaminaVideos, SideBySideSubmissionsGetTheirOwnFolders) {
    answer("text2video", {json({{"submit_id", "a"}}), json({{"submit_id", "b"}}), json({{"submit_id", "c"}})});
    const DreaminaContext shared = context();
    std::vector<std::thread> threads;
    std::atomic<int> ok{0};
    std::mutex mutex;
    std::set<fs::path> folders;
    for (int i = 0; i < 3; ++i) {
        threads.emplace_back([&] {
            auto submission = submit_dreamina_video_task(shared, video_payload());
            if (!submission) return;
            ++ok;
            // The set is not safe for concurrent inserts, unlike the atomic counter.
            std::lock_guard lock(mutex);
            folders.insert(submission->download_dir.parent_path().parent_path());
        });
    }
    // Joining first lets the set be read below without the lock.
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(ok.load(), 3);
    // Duplicates collapse in the set, so two submissions sharing a folder would leave fewer than
    // three.
    EXPECT_EQ(folders.size(), 3u);
}

}  // namespace
}  // namespace quorvane::dreamina
