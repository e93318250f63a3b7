/*
 * Follows a generation task from the tool's answers to numbered results. Small tests cover reading
 * one file entry, ordering and the deadline; the rest script a fake tool, with answers keyed by
 * command and submit id. A request submits its tasks, queries each until it finishes, fails or
 * runs out of time, and then numbers the files by task and position. The last test covers asking
 * again later for ids that are already known.
 */
#include "dreamina/generation/results.hpp"

#include <gtest/gtest.h>

#include "codec/codec.hpp"
#include "dreamina/run/answers.hpp"
#include "generation_fixture.hpp"
#include "log/targets.hpp"
#include "support/captured_records.hpp"

namespace quorvane::dreamina {
namespace {

namespace fs = std::filesystem;
using codec::Json;
using testing::GenerationFixture;

TEST(DreaminaResultFiles, EntryReading) {
    struct Case {
        const char* entry;
        std::optional<std::string> path;
        std::optional<std::uint32_t> width;
        std::optional<double> duration;
    };
    // A width is kept only if it is a whole number that fits 32 bits: 4294967295 stays, while
    // 4294967296, -5 and 12.5 are dropped without rejecting the entry. A duration may be whole or
    // fractional but not a string. Only a missing or blank path makes the whole entry unusable.
    const Case cases[] = {
        {R"({"path":" /d/a.png ","width":4294967295,"duration":5})", "/d/a.png", 4294967295u, 5.0},
        {R"({"path":"/d/a.png","width":-5,"duration":5.5})", "/d/a.png", std::nullopt, 5.5},
        {R"({"path":"/d/a.png","width":12.5})", "/d/a.png", std::nullopt, std::nullopt},
        {R"({"path":"/d/a.png","width":4294967296,"duration":"5"})", "/d/a.png", std::nullopt, std::nullopt},
        {R"({"path":"  "})", std::nullopt, std::nullopt, std::nullopt},
        {R"({"width":1})", std::nullopt, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        auto file = parse_dreamina_video_file(codec::parse_json(c.entry).value());
        ASSERT_EQ(file.has_value(), c.path.has_value()) << c.entry;
        if (!file) continue;
        EXPECT_EQ(file->path, *c.path) << c.entry;
        EXPECT_EQ(file->width, c.width) << c.entry;
        EXPECT_EQ(file->duration, c.duration) << c.entry;
        EXPECT_EQ(file->file_name, "a.png");
    }
    // The image reader leaves the duration unset even when the entry carries one.
    EXPECT_FALSE(parse_dreamina_image_file(codec::parse_json(R"({"path":"a","duration":1})").value())->duration);
}

TEST(DreaminaResultNumbering, TaskThenPosition) {
    auto file = [](std::size_t task, std::size_t position, std::string path) {
        CollectedDreaminaFile collected{task, position, {}};
        collected.file.path = std::move(path);
        return collected;
    };
    // Handed over out of order on purpose: sorting by task and then position gives a0, a1, b0, b1,
    // and the index runs on across tasks instead of restarting.
    std::vector<CollectedDreaminaFile> files{file(1, 0, "b0"), file(0, 1, "a1"), file(1, 1, "b1"), file(0, 0, "a0")};
    const auto items = number_image_results(files);
    ASSERT_EQ(items.size(), 4u);
    for (std::size_t i = 0; i < items.size(); ++i) EXPECT_EQ(items[i].index, i);
    EXPECT_EQ(items[0].source_url, "a0");
    EXPECT_EQ(items[3].source_url, "b1");
}

TEST(DreaminaDeadline, SaturatesAtTheClockEnd) {
    const auto start = std::chrono::steady_clock::now();
    // So many milliseconds do not fit the clock's range, and a plain addition would overflow, so
    // the result is held at the last time point.
    EXPECT_EQ(saturating_deadline(start, UINT64_MAX), std::chrono::steady_clock::time_point::max());
    EXPECT_EQ(saturating_deadline(start, 5), start + std::chrono::milliseconds(5));
}

// Each test scripts the tool through the base fixture. An answer list is used up in order, one
// entry per call.
class DreaminaResults : public ::testing::Test, protected GenerationFixture {
protected:
    DreaminaQueryOutcome query(const std::string& id) {
        return query_dreamina_result(context(), fixture.workspace(), id, fixture.root / "dl");
    }
};

TEST_F(DreaminaResults, QueryOutcomes) {
    answer("query_result s", {finished({image("/x.png")})});
    // SUCCESS in capitals counts as finished even though the answer lists no files.
    answer("query_result up", {json({{"gen_status", "SUCCESS"}})});
    answer("query_result q", {json({{"gen_status", "querying"}})});
    // An answer without any gen_status is treated as still running.
    answer("query_result n", {json({{"submit_id", "n"}})});
    answer("query_result f", {json({{"gen_status", "Fail"}, {"submit_id", "f"}})});
    // The search for "not found" respects case: the lower-case text leaves the task pending, while
    // "Not Found" in the next answer makes it fail.
    answer("query_result nf", {Json{{"stderr", "task not found"}, {"exit", 1}}});
    answer("query_result NF", {Json{{"stderr", "task Not Found"}, {"exit", 1}}});
    // This text also contains "not found", yet it has to be reported as a missing tool. The check
    // for that must therefore win over the pending rule, or a caller would keep waiting for a tool
    // that is not there.
    answer("query_result gone", {Json{{"stderr", "bash: dreamina: command not found"}, {"exit", 127}}});
    EXPECT_TRUE(std::holds_alternative<DreaminaQueryFinished>(query("s")));
    EXPECT_TRUE(std::holds_alternative<DreaminaQueryFinished>(query("up")));
    EXPECT_TRUE(std::holds_alternative<DreaminaQueryPending>(query("q")));
    EXPECT_TRUE(std::holds_alternative<DreaminaQueryPending>(query("n")));
    // The failure text quotes the tool's whole JSON answer, so nothing it reported is lost.
    EXPECT_EQ(std::get<DreaminaQueryFailed>(query("f")).text,
              R"(Dreamina task f failed: {"gen_status":"Fail","submit_id":"f"})");
    EXPECT_TRUE(std::holds_alternative<DreaminaQueryPending>(query("nf")));
    EXPECT_EQ(std::get<DreaminaQueryFailed>(query("NF")).text, "task Not Found");
    EXPECT_EQ(std::get<DreaminaQueryFailed>(query("gone")).text, dreamina_not_installed_text());
    const auto args = cli.call_args().front();
    EXPECT_EQ(args, (std::vector<std::string>{"query_result", "--submit_id", "s", "--download_dir",
                                              (fixture.root / "dl").string()}));
}

TEST_F(DreaminaResults, GenerateNumbersByTaskWhateverFinishesFirst) {
    answer("text2image", {json({{"submit_id", "t1"}}), json({{"submit_id", "t2"}})});
    // t1 needs a second round while t2 is finished in the first, so numbering by arrival would put
    // /b0.png at the front.
    answer("query_result t1", {json({{"gen_status", "querying"}}), finished({image("/a0.png"), image("/a1.png")})});
    answer("query_result t2", {finished({image("/b0.png")})});
    GenerateJimengDreaminaImagesPayload p;
    p.prompt = "cat";
    // An image count of 2 leads to two separate submits, each with its own id.
    p.image_count = codec::UnsignedSize{2};
    auto response = generate_jimeng_dreamina_images(context(), p);
    ASSERT_TRUE(response) << response.error();
    EXPECT_EQ(response->submit_ids, (std::vector<std::string>{"t1", "t2"}));
    ASSERT_EQ(response->results.size(), 3u);
    EXPECT_EQ(response->results[0].source_url, "/a0.png");
    EXPECT_EQ(response->results[1].source_url, "/a1.png");
    EXPECT_EQ(response->results[2].source_url, "/b0.png");
    EXPECT_EQ(response->results[2].index, 2u);
    // One pause for the whole run: it falls between the rounds, not after each task.
    EXPECT_EQ(sleeps, (std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(2500)}));
}

TEST_F(DreaminaResults, AtMostFourResults) {
    answer("text2image", {json({{"submit_id", "t1"}}), json({{"submit_id", "t2"}})});
    const Json four = finished({image("/1"), image("/2"), image("/3"), image("/4")});
    // The key has no submit id, so it answers for both tasks. Two tasks with four images each
    // could give eight results, but the list stops at four, all from the first task.
    answer("query_result", {four});
    GenerateJimengDreaminaImagesPayload p;
    p.prompt = "cat";
    p.image_count = codec::UnsignedSize{2};
    auto response = generate_jimeng_dreamina_images(context(), p);
    ASSERT_TRUE(response);
    ASSERT_EQ(response->results.size(), 4u);
    EXPECT_EQ(response->results[3].source_url, "/4");
}

TEST_F(DreaminaResults, ZeroTimeoutQueriesNothing) {
    answer("text2image", {json({{"submit_id", "t1"}}), json({{"submit_id", "t2"}})});
    GenerateJimengDreaminaImagesPayload p;
    p.prompt = "cat";
    p.image_count = codec::UnsignedSize{2};
    // The tasks are still submitted, but the deadline has passed before the first query. The error
    // therefore has to name both ids, the only way left to reach the results.
    p.timeout_ms = 0;
    auto response = generate_jimeng_dreamina_images(context(), p);
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error(),
              "Dreamina image generation did not return any downloadable results. t1: timed out while waiting for "
              "Dreamina image result. You can retry later with `dreamina query_result --submit_id=t1`. | t2: timed "
              "out while waiting for Dreamina image result. You can retry later with `dreamina query_result "
              "--submit_id=t2`.\n\nAlready submitted Dreamina tasks: t1, t2");
    for (const auto& args : cli.call_args()) EXPECT_NE(args.front(), "query_result");
}

TEST_F(DreaminaResults, FailedTasksStaySilentWhenAnImageCameBack) {
    // Three tasks end in three ways: a failed status, an image, and a tool error. One image is
    // enough for the request to succeed, so the failures reach only the log, while all three ids
    // are still returned.
    answer("text2image", {json({{"submit_id", "t1"}}), json({{"submit_id", "t2"}}), json({{"submit_id", "t3"}})});
    answer("query_result t1", {json({{"gen_status", "fail"}})});
    answer("query_result t2", {finished({image("/ok.png")})});
    answer("query_result t3", {Json{{"stderr", "boom"}, {"exit", 1}}});
    GenerateJimengDreaminaImagesPayload p;
    p.prompt = "cat";
    p.image_count = codec::UnsignedSize{3};
    // Has to exist before the call whose log records it is meant to catch.
    log::CapturedRecords records;
    auto response = generate_jimeng_dreamina_images(context(), p);
    ASSERT_TRUE(response) << response.error();
    EXPECT_EQ(response->results.size(), 1u);
    EXPECT_EQ(response->submit_ids.size(), 3u);
    EXPECT_TRUE(
        records.contains(log::Level::Warn, log::targets::kCommandsDreaminaCli, "Dreamina image submit t1 failed"));
    // Every task is settled in the first round, so there is nothing to wait for.
    EXPECT_TRUE(sleeps.empty());
}

TEST_F(DreaminaResults, QueryCommandFillsAllFiveLists) {
    answer("query_result done", {finished({image("/done.png")})});
    answer("query_result wait", {Json{{"stderr", "not found"}, {"exit", 1}}});
    answer("query_result bad", {json({{"gen_status", "fail"}})});
    // Ids are trimmed and blank ones dropped, but duplicates stay. An id unfit for a folder name
    // is still listed, and is counted as failed with a warning of its own.
    QueryJimengDreaminaImageResultsPayload p{{" done ", "wait", "", "bad", "done", "../x"}};
    log::CapturedRecords records;
    auto response = query_jimeng_dreamina_image_results(context(), p);
    ASSERT_TRUE(response) << response.error();
    EXPECT_EQ(response->submit_ids, (std::vector<std::string>{"done", "wait", "bad", "done", "../x"}));
    EXPECT_EQ(response->pending_submit_ids, (std::vector<std::string>{"wait"}));
    EXPECT_EQ(response->failed_submit_ids, (std::vector<std::string>{"bad", "../x"}));
    EXPECT_EQ(response->warnings, (std::vector<std::string>{R"(bad: Dreamina task bad failed: {"gen_status":"fail"})",
                                                            "../x: invalid Dreamina submit_id: ../x"}));
    // The duplicate id brings its image a second time, numbered 1.
    ASSERT_EQ(response->results.size(), 2u);
    EXPECT_EQ(response->results[1].index, 1u);
    EXPECT_TRUE(fs::is_directory(fixture.runtime() / "query/image/done"));
    // Joined to the download folder, "../x" would lead from query/image to query/x, so this path
    // shows whether the id was refused before it was used.
    EXPECT_FALSE(fs::exists(fixture.runtime() / "query/x"));
    EXPECT_EQ(cli.call_args().size(), 4u);  // the duplicate is asked twice, the unsafe id never
    EXPECT_TRUE(
        records.contains(log::Level::Warn, log::targets::kCommandsDreaminaCli, "Dreamina image re-query bad failed"));

    // A list holding nothing but blank ids is refused like an empty one.
    EXPECT_EQ(query_jimeng_dreamina_image_results(context(), {{" ", ""}}).error(),
              "At least one Dreamina image submit_id is required.");
}

}  // namespace
}  // namespace quorvane::dreamina
