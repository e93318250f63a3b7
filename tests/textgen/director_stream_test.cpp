/*
 * Drives storyboard stream runs from the start command to their closing event and checks event
 * order, texts, model calls and the effect of a stop. A test loads replies into ScriptedProvider,
 * starts a run through the command host, and blocks in EventLog until a completed, cancelled or
 * failed event for that request id arrives. Replies go by call number: first the plan, then
 * prompts for batches of up to six rows. Replies and hooks therefore have to be in place before
 * the start. Other tests check summary arithmetic, call the run directly or use a fake HTTP
 * gateway.
 */
#include "textgen/director_stream.hpp"

#include <array>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>

#include <gtest/gtest.h>

#include "ai/providers/provider_list.hpp"
#include "codec/value.hpp"
#include "net/network_policy.hpp"
#include "support/command_calls.hpp"
#include "support/command_host.hpp"
#include "support/fake_gateway.hpp"
#include "support/scripted_shell.hpp"
#include "textgen/commands.hpp"

namespace quorvane::textgen::director_stream_test {
namespace {

using namespace std::chrono_literals;
using codec::Json;

// A text provider that answers from a script, one reply per call, and can
// hold a call until the test lets it go.
class ScriptedProvider : public ai::AiProvider {
public:
    std::string_view id() const override { return "scripted"; }
    bool supports_model(std::string_view) const override { return false; }
    std::vector<std::string> list_models() const override { return {}; }
    // Keys pile up across runs and script() does not clear them, so a test that checks the list
    // sees each key set since the provider was made.
    ai::Result<void> set_api_key(std::string key) const override {
        std::lock_guard guard(mutex_);
        keys.push_back(std::move(key));
        return {};
    }
    // The number of prompts recorded so far is the index of this call. The prompt is stored before
    // the hook runs, so a held call already counts in seen_prompts(). With two replies, call 2 and
    // later get "{}", which is valid JSON without rows.
    ai::Result<std::string> generate(ai::GenerateRequestDto request) const override {
        std::function<void()> hook;
        std::string reply;
        {
            std::lock_guard guard(mutex_);
            const std::size_t call = prompts.size();
            prompts.push_back(request.prompt);
            reply = call < replies.size() ? replies[call] : "{}";
            if (call == hold_call) hook = on_hold;
        }
        // Called after the lock is released, because a hook may block, and one that called back
        // into this provider would deadlock on mutex_. The reply is already copied, so nothing the
        // hook does changes it.
        if (hook) hook();
        return reply;
    }
    // A fresh script: replies count from the next call.
    void script(std::vector<std::string> next) {
        // Clearing the prompts is what resets the call number. hold_call keeps its value, so a
        // hook set for call 0 fires again on the new script unless the test changes it.
        std::lock_guard guard(mutex_);
        prompts.clear();
        replies = std::move(next);
    }
    std::vector<std::string> seen_prompts() const {
        std::lock_guard guard(mutex_);
        return prompts;
    }

    // generate reads these fields under mutex_, but tests set them without it, so set them only
    // while no run is calling the provider.
    std::vector<std::string> replies;
    // SIZE_MAX is an index no call reaches, so nothing is held by default.
    std::size_t hold_call = SIZE_MAX;
    std::function<void()> on_hold;
    mutable std::vector<std::string> keys;

private:
    // Guarded by mutex_; its size doubles as the call counter.
    mutable std::vector<std::string> prompts;
    mutable std::mutex mutex_;
};

// Builds a planning reply with rows numbered from 1 inside a Markdown json fence, so the reader
// has to find the JSON within the text. At the default 5 s a row, blueprint(13) lasts 65 s.
std::string blueprint(std::size_t rows, double seconds = 5.0) {
    Json array = Json::array();
    for (std::size_t i = 1; i <= rows; ++i)
        array.push_back({{"sketch", "shot " + std::to_string(i)}, {"durationSeconds", seconds}, {"seq", i}});
    return "```json\n" + codec::write_json(Json{{"rows", array}}) + "\n```";
}

// Builds a batch reply without a fence and without seq, so its rows can be matched by rowId alone.
// prompts_for(7, 6) names row-7 to row-12.
std::string prompts_for(std::size_t first, std::size_t count) {
    Json rows = Json::array();
    for (std::size_t i = first; i < first + count; ++i)
        rows.push_back({{"rowId", "row-" + std::to_string(i)}, {"imagePrompt", "prompt " + std::to_string(i)}});
    return codec::write_json(Json{{"rows", rows}});
}

// The page: every event of the stream, parsed, in arrival order.
class EventLog {
public:
    // The listener holds `this`, so the object must not be copied, and the shell has to outlive it
    // because the destructor takes the listener back from there.
    explicit EventLog(desktop::HeadlessShell& shell) : shell_(shell) {
        listener_ = shell.add_listener({[this](std::string_view, std::string_view event, std::string_view payload) {
                                            if (event != kDirectorStoryboardEvent) return;
                                            std::lock_guard guard(mutex_);
                                            events_.push_back(Json::parse(payload));
                                            changed_.notify_all();
                                        },
                                        nullptr});
    }
    ~EventLog() { shell_.remove_listener(listener_); }
    EventLog(const EventLog&) = delete;
    EventLog& operator=(const EventLog&) = delete;
    // Waits for the `closings`-th closing event of `request_id` (runs of one
    // id one after another); all its events in order.
    std::vector<Json> until_closed(std::string_view request_id, std::chrono::seconds limit = 20s,
                                   std::ptrdiff_t closings = 1) {
        std::unique_lock lock(mutex_);
        auto closed = [&] {
            // Counts over the whole log, so a run that closed before the wait began is not missed.
            return std::ranges::count_if(events_, [&](const Json& e) {
                       const std::string type = e.at("type");
                       return e.at("requestId") == request_id &&
                              (type == "stream_completed" || type == "stream_cancelled" || type == "stream_failed");
                   }) >= closings;
        };
        // The lock is released while waiting. On a timeout the expectation is recorded as failed,
        // but the test goes on with the events received so far.
        EXPECT_TRUE(changed_.wait_for(lock, limit, closed)) << request_id;
        std::vector<Json> out;
        for (const Json& e : events_)
            if (e.at("requestId") == request_id) out.push_back(e);
        return out;
    }

private:
    desktop::HeadlessShell& shell_;
    int listener_ = 0;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Json> events_;
};

std::vector<std::string> types_of(const std::vector<Json>& events) {
    std::vector<std::string> types;
    for (const Json& e : events) types.push_back(e.at("type"));
    return types;
}

std::vector<Json> of_type(const std::vector<Json>& events, std::string_view type) {
    std::vector<Json> out;
    for (const Json& e : events)
        if (e.at("type") == type) out.push_back(e);
    return out;
}

// Members are destroyed in reverse order of declaration. calls and events use the host's shell, so
// they stay below host, and the event listener is removed while the shell still exists.
class DirectorStreamTest : public ::testing::Test {
protected:
    // The commands get the address of registry, so it has to stay in place for as long as they can
    // run.
    DirectorStreamTest() { register_textgen_commands(host.registry, {&registry, nullptr}); }

    // The defaults have padding around content, provider and api_key, which the run is expected to
    // trim. The escaped bytes after the key are the UTF-8 form of U+3000, a wide space that an
    // ASCII-only trim would leave in place.
    Json start_args(std::string request_id, Json fields = Json::object()) {
        Json request = {{"content", "  第一场：门口。\n"},
                        {"request_id", std::move(request_id)},
                        {"model", "m"},
                        {"provider", " scripted "},
                        {"api_key", " sk-director \xe3\x80\x80"}};
        // Given fields replace defaults of the same name and leave the others alone.
        for (auto& [key, value] : fields.items()) request[key] = value;
        return {{"request", request}};
    }

    // Waits for the first closing event of the id, so each call on one fixture needs a new id; a
    // reused one would return at once with the earlier run's events.
    std::vector<Json> run_to_end(std::string request_id, Json fields = Json::object()) {
        Json answer = calls.ok("start_script_director_storyboard_stream", start_args(request_id, std::move(fields)));
        EXPECT_EQ(answer, (Json{{"request_id", request_id}}));
        return events.until_closed(request_id);
    }

    std::shared_ptr<ScriptedProvider> provider = std::make_shared<ScriptedProvider>();
    // The fake stands in for each run's own object, so the test sees every call.
    ai::AiProviderRegistry registry{{provider}, [this](std::string_view) { return provider; }};
    ipc::CommandHost host;
    quorvane::test::CommandCalls calls{host.registry, host.shell};
    EventLog events{host.shell};
};

TEST_F(DirectorStreamTest, ThirteenRowsInThreeBatches) {
    // One planning call and batches of 6, 6 and 1 rows make four calls.
    provider->replies = {blueprint(13), prompts_for(1, 6), prompts_for(7, 6), prompts_for(13, 1)};
    const auto log = run_to_end("run-13");

    std::vector<std::string> expected = {"stream_started"};
    expected.insert(expected.end(), 13, "outline_row_created");
    expected.push_back("summary_updated");
    // A batch announces all its rows before the first of them completes, and one summary follows
    // the whole batch. The batches add 13, 13 and 3 events, which with the 15 before them and the
    // closing one makes 45.
    for (std::size_t batch : {6, 6, 1}) {
        expected.insert(expected.end(), batch, "row_generation_started");
        expected.insert(expected.end(), batch, "row_generation_completed");
        expected.push_back("summary_updated");
    }
    expected.push_back("stream_completed");
    EXPECT_EQ(types_of(log), expected);
    EXPECT_EQ(log[0].at("message"), "正在准备导演分镜生成...");
    EXPECT_EQ(provider->seen_prompts().size(), 4u);
    // The key is set once for the run, trimmed, although the run makes four calls.
    EXPECT_EQ(provider->keys, (std::vector<std::string>{"sk-director"}));

    const auto outline = of_type(log, "outline_row_created");
    // The plan gave just sketch, durationSeconds and seq. For seq 3 the expected row has row-3, S3
    // and shot number 3, with the remaining fields present as empty text or lists. Comparing the
    // written text also pins the field order and 5.0 rather than 5.
    EXPECT_EQ(codec::write_json(outline[2]),
              R"({"requestId":"run-13","row":{"assetRefs":[],"blockingAction":"","cameraAngle":"",)"
              R"("cameraMovement":"","characterIds":[],"dialogueOrSound":"","durationSeconds":5.0,"itemIds":[],)"
              R"("mood":"","remark":"","rowId":"row-3","sceneId":"","sceneNumber":"S3","seq":3,"shotNumber":"3",)"
              R"("shotSize":"","sketch":"shot 3"},"totalRows":13,"type":"outline_row_created"})");

    const auto summaries = of_type(log, "summary_updated");
    ASSERT_EQ(summaries.size(), 4u);
    // Rows of 5 s fill 10 s in pairs, so 13 rows give 6 pairs and a single, 7 groups. They fill 15
    // s in threes, so 4 threes and a single give 5. No row is marked continuous, so each is a
    // group of its own.
    EXPECT_EQ(codec::write_json(summaries[0]),
              R"({"continuousGroupCount":13,"generatedRowCount":0,"groups10sCount":7,"groups15sCount":5,)"
              R"("message":"已完成分镜表骨架创建。","requestId":"run-13","rowCount":13,)"
              R"("totalDurationSeconds":65.0,"type":"summary_updated"})");
    // Index 0 is the summary after the skeleton, so index 2 follows the second batch: 6 + 6 = 12
    // of 13.
    EXPECT_EQ(summaries[2].at("generatedRowCount"), 12);
    EXPECT_EQ(summaries[2].at("message"), "当前已完成 12 / 13 行。");

    const auto started = of_type(log, "row_generation_started");
    // Row i belongs to batch i / 6: i = 5 still gives 1-6, i = 6 gives 7-12, and i = 12 gives
    // 13-13, a single row written with both ends.
    const char* ranges[] = {"1-6", "7-12", "13-13"};
    for (std::size_t i = 0; i < started.size(); ++i) {
        EXPECT_EQ(started[i].at("index"), i + 1);
        EXPECT_EQ(started[i].at("rowId"), "row-" + std::to_string(i + 1));
        EXPECT_EQ(started[i].at("totalRows"), 13);
        EXPECT_EQ(started[i].at("message"), std::string("正在批量生成第 ") + ranges[i / 6] + " / 13 行分镜提示词...");
    }
    const auto completed = of_type(log, "row_generation_completed");
    EXPECT_EQ(codec::write_json(completed[12]),
              R"({"generatedRowCount":13,"message":"已完成第 13 / 13 行分镜提示词。","requestId":"run-13",)"
              R"("row":{"imagePrompt":"prompt 13","referenceAssetHints":[],"rowId":"row-13"},)"
              R"("totalRows":13,"type":"row_generation_completed"})");
    const Json& done = log.back();
    EXPECT_EQ(done.at("rowCount"), 13);
    EXPECT_EQ(done.at("message"), "导演分镜表生成完成。");
    // The bound only fits a time in milliseconds; a current Unix time in seconds is about a
    // thousand times smaller and would fail.
    EXPECT_GT(done.at("generatedAt").get<std::int64_t>(), 1'700'000'000'000);

    // The writer sees only its batch's rows, after the source packet.
    const auto prompts = provider->seen_prompts();
    // The source text follows the heading directly, without the two leading spaces it has in
    // start_args.
    EXPECT_NE(prompts[0].find("Source packet:\n第一场：门口。"), std::string::npos);
    EXPECT_NE(prompts[3].find("\"rowId\": \"row-13\""), std::string::npos);
    EXPECT_EQ(prompts[3].find("\"rowId\": \"row-12\""), std::string::npos);
}

TEST_F(DirectorStreamTest, EmptyOrPartialBatchRepliesStillAdvanceTheCount) {
    // The batch reply is valid JSON without rows, which is no error: all six rows complete with an
    // empty imagePrompt and the count still reaches 6. A reply that is not JSON at all ends the
    // run instead, as the failure cases show.
    provider->replies = {blueprint(6), R"({"note": "nothing here"})"};
    const auto log = run_to_end("run-empty");
    const auto completed = of_type(log, "row_generation_completed");
    ASSERT_EQ(completed.size(), 6u);
    for (const Json& e : completed) EXPECT_EQ(e.at("row").at("imagePrompt"), "");
    EXPECT_EQ(of_type(log, "summary_updated").back().at("generatedRowCount"), 6);
    EXPECT_EQ(log.back().at("type"), "stream_completed");
    EXPECT_EQ(provider->seen_prompts().size(), 2u);
}

TEST_F(DirectorStreamTest, FailuresEndTheRunWithTheirText) {
    struct Case {
        const char* name;
        std::vector<std::string> replies;
        Json fields;
        // Events ahead of stream_failed, which the loop appends. An empty list means the run fails
        // before stream_started, as it does for an unknown provider.
        std::vector<std::string> types_before_failure;
        std::string message;
    };
    const std::vector<std::string> skeleton_of_two = {"stream_started", "outline_row_created", "outline_row_created",
                                                      "summary_updated"};
    // The start events of a batch go out before its model call, so they are in the log even when
    // the reply cannot be parsed.
    std::vector<std::string> after_batch_start = skeleton_of_two;
    after_batch_start.insert(after_batch_start.end(), {"row_generation_started", "row_generation_started"});
    const Case cases[] = {
        {"unknown provider", {}, Json{{"provider", " nobody "}}, {}, "Provider ' nobody ' not found"},
        {"planning not json",
         {"no json here"},
         Json::object(),
         {"stream_started"},
         "Failed to parse JSON from model response"},
        {"no rows",
         {R"({"lineBlueprints": "x"})"},
         Json::object(),
         {"stream_started"},
         "Storyboard blueprint response is missing rows"},
        {"no usable rows",
         {R"({"rows": [{"mood": "calm"}]})"},
         Json::object(),
         {"stream_started"},
         "Storyboard blueprint response did not contain any valid rows"},
        {"batch not json",
         {blueprint(2), "sorry, I cannot"},
         Json::object(),
         after_batch_start,
         "Failed to parse JSON from model response"},
    };
    int n = 0;
    for (const Case& c : cases) {
        provider->script(c.replies);
        // The cases share one event log, so a repeated id would bring in the events of an earlier
        // case.
        const std::string id = "fail-" + std::to_string(n++);
        const auto log = run_to_end(id, c.fields);
        std::vector<std::string> expected = c.types_before_failure;
        expected.push_back("stream_failed");
        EXPECT_EQ(types_of(log), expected) << c.name;
        EXPECT_EQ(log.back().at("message"), c.message) << c.name;
        // A failed run leaves no stop mark behind for its id.
        EXPECT_FALSE(is_director_stream_cancelled(id));
    }
}

TEST_F(DirectorStreamTest, CancelDuringPlanningIsSeenWhenTheReplyReturns) {
    provider->replies = {blueprint(3)};
    provider->hold_call = 0;
    // The hook runs inside generate, so the stop is marked while the planning call is still open.
    // The plan that comes back is valid, yet none of its 3 rows is emitted and no batch call is
    // made.
    provider->on_hold = [this] {
        EXPECT_TRUE(calls.ok("cancel_script_director_storyboard_stream", {{"requestId", "run-cancel"}}).is_null());
    };
    const auto log = run_to_end("run-cancel");
    EXPECT_EQ(types_of(log), (std::vector<std::string>{"stream_started", "stream_cancelled"}));
    EXPECT_EQ(codec::write_json(log.back()),
              R"({"message":"已取消本次导演分镜生成。","requestId":"run-cancel","type":"stream_cancelled"})");
    EXPECT_EQ(provider->seen_prompts().size(), 1u);
    // The task frees the id once the run has ended.
    for (int i = 0; i < 2000 && is_director_stream_running("run-cancel"); ++i) std::this_thread::sleep_for(5ms);
    EXPECT_FALSE(is_director_stream_running("run-cancel"));
}

TEST_F(DirectorStreamTest, CancelAfterABatchReplyStopsBeforeItsResults) {
    provider->replies = {blueprint(8), prompts_for(1, 6), prompts_for(7, 2)};
    // Call 1 is the first batch. Its six start events are already out when the stop is marked, its
    // reply is dropped whole, and rows 7 and 8 are never asked for.
    provider->hold_call = 1;
    provider->on_hold = [this] { cancel_script_director_storyboard_stream("run-mid"); };
    const auto log = run_to_end("run-mid");
    EXPECT_EQ(of_type(log, "row_generation_started").size(), 6u);
    EXPECT_TRUE(of_type(log, "row_generation_completed").empty());
    EXPECT_EQ(log.back().at("type"), "stream_cancelled");
    EXPECT_EQ(provider->seen_prompts().size(), 2u);
}

TEST_F(DirectorStreamTest, ACancelOfAnIdThatIsNotRunningStopsNoLaterRun) {
    // A stop for an unknown id answers null, just like one that reaches a run, and leaves no mark.
    // A mark kept here would cancel the run started below under the same id.
    EXPECT_TRUE(calls.ok("cancel_script_director_storyboard_stream", {{"requestId", "again"}}).is_null());
    EXPECT_TRUE(calls.ok("cancel_script_director_storyboard_stream", {{"requestId", "again"}}).is_null());
    EXPECT_FALSE(is_director_stream_cancelled("again"));
    provider->replies = {blueprint(1), prompts_for(1, 1)};
    EXPECT_EQ(run_to_end("again").back().at("type"), "stream_completed");
}

// A second start of a running id is refused, so a stop reaches the one run
// of that id: no paid call after it and no completion after the cancel.
TEST_F(DirectorStreamTest, OneRunPerRequestIdAndItsStopHolds) {
    provider->replies = {blueprint(12), prompts_for(1, 6), prompts_for(7, 6)};
    std::promise<void> second_start_tried;
    provider->hold_call = 0;
    provider->on_hold = [&] {
        // Tried from inside the first run's planning call, when the id is sure to be in use.
        EXPECT_EQ(calls.error("start_script_director_storyboard_stream", start_args("twin")),
                  "A director storyboard stream with request id 'twin' is already running");
        EXPECT_TRUE(calls.ok("cancel_script_director_storyboard_stream", {{"requestId", "twin"}}).is_null());
        second_start_tried.set_value();
    };
    const auto log = run_to_end("twin");
    // The hook refers to this local promise, so the test waits until the hook has set it.
    second_start_tried.get_future().wait();
    EXPECT_EQ(types_of(log), (std::vector<std::string>{"stream_started", "stream_cancelled"}));
    EXPECT_EQ(provider->seen_prompts().size(), 1u) << "no paid call after the stop";
    // The closing event can arrive before the id is freed, so an immediate restart could be
    // refused. The loop polls for about 10 s at most, 2000 waits of 5 ms.
    for (int i = 0; i < 2000 && is_director_stream_running("twin"); ++i) std::this_thread::sleep_for(5ms);
    ASSERT_FALSE(is_director_stream_running("twin"));

    // The id is free again, and the old stop does not reach the new run.
    provider->script({blueprint(1), prompts_for(1, 1)});
    // script() restarts the call numbers, so the old hook would fire at call 0 again, stop the new
    // run and set the promise a second time, which throws.
    provider->hold_call = SIZE_MAX;
    calls.ok("start_script_director_storyboard_stream", start_args("twin"));
    // The log still holds the first run's closing event, so the second run is over only when a
    // second one arrives.
    const auto again = events.until_closed("twin", 20s, 2);
    EXPECT_EQ(of_type(again, "stream_cancelled").size(), 1u) << "the first run's event, still in the log";
    EXPECT_EQ(again.back().at("type"), "stream_completed");
}

TEST_F(DirectorStreamTest, APlanOverTheRowCapEndsTheRunAfterItsOnePaidCall) {
    // The plan is refused as a whole, not cut down to the cap: no outline row is emitted, and the
    // reply for rows 1 to 6 is never used.
    provider->replies = {blueprint(50'000), prompts_for(1, 6)};
    const auto log = run_to_end("too-many");
    EXPECT_EQ(types_of(log), (std::vector<std::string>{"stream_started", "stream_failed"}));
    EXPECT_EQ(log.back().at("message"), "Storyboard blueprint response has more than 300 rows");
    EXPECT_EQ(provider->seen_prompts().size(), 1u);
}

TEST_F(DirectorStreamTest, RowsNumberedPerSceneGetThePromptsOfTheirOwnIds) {
    Json rows = Json::array();
    // seq goes back to 1 in the third row, so seq 1 names two rows, while the row ids follow
    // position: row-1, row-2, row-3.
    for (int seq : {1, 2, 1}) rows.push_back({{"sketch", "shot"}, {"seq", seq}});
    Json prompts = Json::array();
    // The third prompt carries seq 1 too. Matching by seq could mix up the texts of row-1 and
    // row-3; matching by rowId keeps them apart.
    for (int i : {1, 2, 3})
        prompts.push_back({{"rowId", "row-" + std::to_string(i)},
                           {"seq", i == 3 ? 1 : i},
                           {"imagePrompt", "prompt " + std::to_string(i)}});
    provider->replies = {codec::write_json(Json{{"rows", rows}}), codec::write_json(Json{{"rows", prompts}})};
    const auto completed = of_type(run_to_end("per-scene"), "row_generation_completed");
    ASSERT_EQ(completed.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(completed[i].at("row").at("rowId"), "row-" + std::to_string(i + 1));
        EXPECT_EQ(completed[i].at("row").at("imagePrompt"), "prompt " + std::to_string(i + 1));
    }
}

// A planning reply that lists 300,000 names is read in linear time (the
// parser's tests time it), and a stop marked as it comes back ends the run
// there.
TEST_F(DirectorStreamTest, AHugeNameListRunsThroughAndAStopAtItsReplyEndsTheRun) {
    Json names = Json::array();
    for (int i = 0; i < 300'000; ++i) names.push_back("name-" + std::to_string(i));
    const std::string plan =
        codec::write_json(Json{{"rows", Json::array({{{"sketch", "crowd"}, {"characterIds", names}}})}});
    provider->replies = {plan, prompts_for(1, 1)};
    // Started by hand because run_to_end cannot pass on a longer wait than the default 20 s.
    calls.ok("start_script_director_storyboard_stream", start_args("names"));
    const auto log = events.until_closed("names", 120s);
    ASSERT_EQ(log.back().at("type"), "stream_completed");
    // The names arrive uncut: the cap of 300 applies to rows, not to the entries within one.
    EXPECT_EQ(of_type(log, "outline_row_created")[0].at("row").at("characterIds").size(), 300'000u);

    provider->script({plan, prompts_for(1, 1)});
    // script() has reset the count, so call 0 is the plan of this second run.
    provider->hold_call = 0;
    provider->on_hold = [] { cancel_script_director_storyboard_stream("names-stopped"); };
    const auto stopped = run_to_end("names-stopped");
    EXPECT_EQ(types_of(stopped), (std::vector<std::string>{"stream_started", "stream_cancelled"}));
    EXPECT_EQ(provider->seen_prompts().size(), 1u);
}

TEST_F(DirectorStreamTest, StartAnswersTheIdAsSentAndRefusesAMissingModel) {
    provider->replies = {blueprint(1), prompts_for(1, 1)};
    // Spaces in the id are kept, unlike those around the provider and key. run_to_end compares the
    // answer with the id as given, and until_closed finds only events with exactly that requestId.
    const auto log = run_to_end("  Spaced Id ");
    EXPECT_EQ(log.back().at("type"), "stream_completed");

    Json without_model = start_args("x");
    // Only this field is taken out of a request that otherwise works. The 2 prompts counted below
    // are the plan and the batch of the run before.
    without_model["request"].erase("model");
    EXPECT_EQ(calls.error("start_script_director_storyboard_stream", without_model),
              "invalid args `request` for command `start_script_director_storyboard_stream`: missing field `model`");
    EXPECT_EQ(provider->seen_prompts().size(), 2u) << "a refused start runs nothing";
}

TEST_F(DirectorStreamTest, RunsSideBySideKeepTheirOwnEventsAndStops) {
    std::vector<std::string> ids;
    for (int i = 0; i < 4; ++i) ids.push_back("side-" + std::to_string(i));
    // Replies go out in call order whichever run asks, so every call gets a
    // two-row table: a writer reply that matches rows by seq but has no prompts.
    provider->replies.assign(64, blueprint(2));
    // All four runs are started before any is waited for. Each makes two calls, a plan and one
    // batch, so 8 of the 64 replies are used.
    for (const std::string& id : ids) calls.ok("start_script_director_storyboard_stream", start_args(id));
    for (const std::string& id : ids) {
        const auto log = events.until_closed(id);
        EXPECT_EQ(log.back().at("type"), "stream_completed") << id;
        EXPECT_EQ(of_type(log, "row_generation_completed").size(), 2u) << id;
    }
}

TEST(StoryboardSummary, DurationsGroupsAndPacking) {
    struct Case {
        const char* name;
        std::vector<double> durations;
        // A row marked false opens a group and one marked true joins the row before it: false,
        // true, true, false, true makes 2 groups.
        std::vector<bool> continuous;
        double total;
        std::uint64_t groups, groups10, groups15;
    };
    // Totals round to one decimal: 1.25 + 2.0 = 3.25 becomes 3.3. Taking 12, 3, 8 in row order,
    // the 10 s limit gives 3 groups, as 12 exceeds it alone and 3 + 8 = 11 does not fit; the 15 s
    // limit gives 2, as 12 + 3 = 15 just fits. A sum equal to the limit stays in one group, so 4 +
    // 6 fills 10 s.
    const Case cases[] = {
        {"six of 5 s", {5, 5, 5, 5, 5, 5}, {false, false, false, false, false, false}, 30.0, 6, 3, 2},
        {"rounding", {1.25, 2.0}, {false, true}, 3.3, 1, 1, 1},
        {"half away from zero", {0.05}, {false}, 0.1, 1, 1, 1},
        {"continuity", {1, 1, 1, 1, 1}, {false, true, true, false, true}, 5.0, 2, 1, 1},
        {"long shot alone", {12, 3, 8}, {false, false, false}, 23.0, 3, 3, 2},
        {"exactly the limit", {4, 6, 10}, {false, false, false}, 20.0, 3, 2, 2},
        {"empty", {}, {}, 0.0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        std::vector<StoryboardBlueprintRow> rows(c.durations.size());
        for (std::size_t i = 0; i < rows.size(); ++i) {
            rows[i].durationSeconds = c.durations[i];
            rows[i].continuous = c.continuous[i];
        }
        // The 2 comes back as generatedRowCount whatever the rows are. The empty case expects 0
        // rows and 2 generated, so the number is not capped by the row count.
        const StoryboardTableSummary summary = summarize_storyboard_rows(rows, 2);
        EXPECT_EQ(summary.rowCount, rows.size()) << c.name;
        EXPECT_EQ(summary.generatedRowCount, 2u) << c.name;
        EXPECT_DOUBLE_EQ(summary.totalDurationSeconds, c.total) << c.name;
        EXPECT_EQ(summary.continuousGroupCount, c.groups) << c.name;
        EXPECT_EQ(summary.groups10sCount, c.groups10) << c.name;
        EXPECT_EQ(summary.groups15sCount, c.groups15) << c.name;
    }
}

TEST(DirectorRun, AFailedEmitEndsTheRunWithItsText) {
    auto provider = std::make_shared<ScriptedProvider>();
    provider->replies = {blueprint(1), prompts_for(1, 1)};
    ai::AiProviderRegistry registry{{provider}, [provider](std::string_view) { return provider; }};
    test_support::ScriptedShell shell;
    // The first event goes out ahead of the planning call, so its failure ends the run before any
    // model call, and the shell's text comes back as the error of the result.
    shell.fail_operation("emit script-director-storyboard-stream", "window gone");
    ScriptDirectorStoryboardStreamRequestDto request;
    request.request_id = "emit-fails";
    request.provider = "scripted";
    // No start command is involved here, so the test claims the id itself before it can call the
    // run.
    auto run = claim_director_stream(request.request_id);
    ASSERT_TRUE(run);
    auto outcome = run_director_storyboard_stream(shell::AppHandle(shell), registry, request, **run);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), "window gone");
    EXPECT_TRUE(provider->seen_prompts().empty()) << "the run stops at its first event";
}

// The whole road through the gateway provider: four chat requests for 13 rows.
TEST(DirectorStreamGateway, ThirteenRowsThroughTheGateway) {
    ASSERT_TRUE(net::store_runtime_network_policy({}));
    quorvane::test::FakeGateway gateway;
    std::mutex mutex;
    int call = 0;
    gateway.server().on("POST", "/v1/chat/completions", [&](const quorvane::test::RecordedRequest&) {
        std::lock_guard guard(mutex);
        // A table that mentions a web address still comes back as the text.
        std::string plan = blueprint(13);
        // The closing quote in the search text tells shot 1 from shot 10 to 13. The 7 characters
        // replaced are "shot 1" and that quote, which the new text puts back, so the JSON stays
        // valid.
        plan.replace(plan.find("shot 1\""), 7, "shot 1 https://example.com/a.png\"");
        const std::string replies[] = {plan, prompts_for(1, 6), prompts_for(7, 6), prompts_for(13, 1)};
        // Past the fourth request the last reply is repeated, and the extra request shows up in
        // the count checked at the end.
        const std::string reply = replies[std::min(call++, 3)];
        // The reply is first written as a JSON string, which escapes its quotes and line breaks.
        return quorvane::test::FakeGateway::chat_answer(codec::write_json(Json(reply)));
    });
    ipc::CommandHost host;
    register_textgen_commands(host.registry, {&ai::text_provider_registry(), nullptr});
    quorvane::test::CommandCalls calls{host.registry, host.shell};
    EventLog events{host.shell};
    Json request = {
        {"content", "源"},
        {"request_id", "gw"},
        {"model", "gpt-5"},
        {"provider", "mirevo"},
        {"api_key", "sk-gw"},
        {"extra_params",
         {{"newapi_config",
           {{"api_format", "openai-chat"}, {"endpoint_url", gateway.endpoint()}, {"request_model", "gpt-5"}}}}}};
    EXPECT_EQ(calls.ok("start_script_director_storyboard_stream", {{"request", request}}),
              (Json{{"request_id", "gw"}}));
    const auto log = events.until_closed("gw");
    ASSERT_EQ(log.back().at("type"), "stream_completed") << codec::write_json(log.back());
    EXPECT_EQ(log.back().at("rowCount"), 13);
    EXPECT_EQ(of_type(log, "outline_row_created")[0].at("row").at("sketch"), "shot 1 https://example.com/a.png");
    EXPECT_EQ(of_type(log, "row_generation_completed")[12].at("row").at("imagePrompt"), "prompt 13");
    EXPECT_EQ(gateway.requests().size(), 4u);
}

// Two runs side by side through the real gateway provider, each with its own
// key and endpoint: every call at an endpoint carries that run's key.
TEST(DirectorStreamGateway, RunsSideBySideEachSendOnlyTheirOwnKey) {
    ASSERT_TRUE(net::store_runtime_network_policy({}));
    // Filled in place inside the array, because the atomic member can be neither copied nor moved.
    struct Side {
        std::string id, key;
        quorvane::test::FakeGateway gateway;
        std::atomic<int> calls{0};
    };
    std::array<Side, 2> sides;
    sides[0].id = "keys-a";
    sides[0].key = "sk-run-a";
    sides[1].id = "keys-b";
    sides[1].key = "sk-run-b";
    std::mutex mutex;
    std::condition_variable both_planned;
    int planned = 0;
    for (Side& side : sides) {
        side.gateway.server().on("POST", "/v1/chat/completions", [&](const quorvane::test::RecordedRequest&) {
            const int call = side.calls++;
            if (call == 0) {
                // Both planning calls are in before either answers, so each
                // run's key is set while the other run works.
                std::unique_lock lock(mutex);
                ++planned;
                both_planned.notify_all();
                // Each side adds one on its first call, so the count is 2 once both are in. The 10
                // s limit keeps a handler from blocking forever if the other run never calls.
                both_planned.wait_for(lock, 10s, [&] { return planned == 2; });
            }
            // Call 1 answers for rows 1 to 6 and call 2 for 7 to 12. Call 3 names rows 13 to 18
            // although the plan ends at 13, and the run is expected to complete all the same.
            const std::string reply = call == 0 ? blueprint(13) : prompts_for(1 + 6 * (call - 1), 6);
            return quorvane::test::FakeGateway::chat_answer(codec::write_json(Json(reply)));
        });
    }
    ipc::CommandHost host;
    // Both runs draw on one registry, so a key kept in a provider object they shared could turn up
    // at the wrong gateway.
    register_textgen_commands(host.registry, {&ai::text_provider_registry(), nullptr});
    quorvane::test::CommandCalls calls{host.registry, host.shell};
    EventLog events{host.shell};
    for (Side& side : sides) {
        Json request = {{"content", "源"},
                        {"request_id", side.id},
                        {"model", "gpt-5"},
                        {"provider", "mirevo"},
                        {"api_key", side.key},
                        {"extra_params",
                         {{"newapi_config",
                           {{"api_format", "openai-chat"},
                            {"endpoint_url", side.gateway.endpoint()},
                            {"request_model", "gpt-5"}}}}}};
        calls.ok("start_script_director_storyboard_stream", {{"request", request}});
    }
    for (Side& side : sides) {
        EXPECT_EQ(events.until_closed(side.id).back().at("type"), "stream_completed") << side.id;
        const auto requests = side.gateway.requests();
        EXPECT_EQ(requests.size(), 4u) << side.id;
        for (const auto& sent : requests) {
            EXPECT_EQ(sent.header("Authorization"), "Bearer " + side.key) << side.id;
            // A correct Authorization header is not enough: the other run's key must not appear in
            // any header value.
            const std::string& other_key = &side == &sides[0] ? sides[1].key : sides[0].key;
            for (const auto& [name, value] : sent.headers)
                EXPECT_EQ(value.find(other_key), std::string::npos) << side.id << " " << name;
        }
    }
}

}  // namespace
}  // namespace quorvane::textgen::director_stream_test
