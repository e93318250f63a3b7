// A text run spends only what its user asked for, through the real core on
// --stdio against gateways faked on 127.0.0.1: each run's calls carry its own
// key, a stream that answered is not paid for again, a stop holds for its
// one run, and a model's planning reply commissions no unbounded calls or
// work.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "codec/value.hpp"
#include "core_lines.hpp"
#include "process.hpp"
#include "support/fake_gateway.hpp"
#include "support/fake_http_server.hpp"
#include "support/service_overrides.hpp"
#include "support/temp_dir.hpp"

namespace quorvane::app::text_run_spending_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using codec::Json;
using test::FakeGateway;
using test::RecordedRequest;
using test::Reply;

constexpr std::string_view kDirectorEvent = "script-director-storyboard-stream";
constexpr std::string_view kAgentEvent = "commerce-ad-agent-stream";
// How long a run may send nothing, with room for a loaded machine.
#ifdef QUORVANE_SANITIZE_BUILD
// A sanitized core runs a planning round several times slower.
constexpr auto kRunBound = 180s;
// Linear reading of a huge reply against quadratic work, which took minutes
// even in the plain build.
constexpr auto kLinearReadBound = 60s;
#else
constexpr auto kRunBound = 60s;
constexpr auto kLinearReadBound = 10s;
#endif

// The core on --stdio, with the text runs' events and waits.
class Core : public testing::CoreLines {
public:
    using CoreLines::CoreLines;

    // The call's answer: {"ok":..., "value" or "error"}; empty when none came.
    Json call(std::string_view command, Json args) {
        const int id = send(command, std::move(args));
        pump_until([&] { return answered(id); }, 30s);
        return answered(id) ? answer(id) : Json::object();
    }
    // The payloads of `event` for `request_id`, in order.
    std::vector<Json> events(std::string_view event, std::string_view request_id) const {
        std::vector<Json> out;
        for (const auto& [name, payload] : CoreLines::events())
            if (name == event && payload.value("requestId", std::string()) == request_id) out.push_back(payload);
        return out;
    }
    bool has(std::string_view event, std::string_view request_id, std::string_view type) const {
        return std::ranges::any_of(events(event, request_id), [&](const Json& e) { return e.at("type") == type; });
    }
    // Pumps until a closing event of the director run `request_id` came,
    // while the run keeps sending events: a loaded machine slows a run of
    // hundreds of rows down, a stuck one sends nothing for `stall`.
    std::vector<Json> director_run(std::string_view request_id, std::chrono::milliseconds stall = kRunBound) {
        const auto closed = [&] {
            return has(kDirectorEvent, request_id, "stream_completed") ||
                   has(kDirectorEvent, request_id, "stream_cancelled") ||
                   has(kDirectorEvent, request_id, "stream_failed");
        };
        for (;;) {
            const std::size_t seen = events(kDirectorEvent, request_id).size();
            const bool moved =
                pump_until([&] { return closed() || events(kDirectorEvent, request_id).size() != seen; }, stall);
            if (closed()) break;
            if (!moved) {
                ADD_FAILURE() << request_id << " sent nothing for " << stall.count() << " ms after " << seen
                              << " events";
                break;
            }
        }
        return events(kDirectorEvent, request_id);
    }
};

std::vector<std::string> types_of(const std::vector<Json>& events) {
    std::vector<std::string> out;
    for (const Json& e : events) {
        std::string type = e.at("type");
        if (type == "phase_changed") type += ":" + e.at("phase").get<std::string>();
        out.push_back(type);
    }
    return out;
}

std::vector<Json> of_type(const std::vector<Json>& events, std::string_view type) {
    std::vector<Json> out;
    for (const Json& e : events)
        if (e.at("type") == type) out.push_back(e);
    return out;
}

std::string blueprint(std::size_t rows) {
    Json array = Json::array();
    for (std::size_t i = 1; i <= rows; ++i)
        array.push_back({{"sketch", "shot " + std::to_string(i)}, {"durationSeconds", 5}, {"seq", i}});
    return codec::write_json(Json{{"rows", array}});
}

std::string prompts_for(std::size_t first, std::size_t count) {
    Json rows = Json::array();
    for (std::size_t i = first; i < first + count; ++i)
        rows.push_back({{"rowId", "row-" + std::to_string(i)}, {"imagePrompt", "prompt " + std::to_string(i)}});
    return codec::write_json(Json{{"rows", rows}});
}

// The model's text as a chat completion carries it.
Reply chat(const std::string& text) {
    return FakeGateway::chat_answer(codec::write_json(Json(text)));
}

Json director_args(std::string_view request_id, std::string_view key, const FakeGateway& gateway) {
    return {
        {"request",
         {{"content", "源"},
          {"request_id", request_id},
          {"model", "gpt-5"},
          {"provider", "mirevo"},
          {"api_key", key},
          {"extra_params",
           {{"newapi_config",
             {{"api_format", "openai-chat"}, {"endpoint_url", gateway.endpoint()}, {"request_model", "gpt-5"}}}}}}}};
}

Json agent_args(std::string_view request_id, const FakeGateway& gateway) {
    return {{"request",
             {{"prompt", "a desk lamp"},
              {"request_id", request_id},
              {"model", "deepseek-chat"},
              {"provider", "deepseek"},
              {"api_key", "sk-agent-key"},
              {"extra_params",
               {{"compatible_config",
                 {{"api_format", "openai-chat"},
                  {"endpoint_url", gateway.endpoint()},
                  {"request_model", "deepseek-chat"}}}}}}}};
}

// Holds the fake's answers until opened; opened at the latest when it goes,
// so that a failed test never leaves the fake's threads waiting.
class Gate {
public:
    ~Gate() { open(); }
    void open() {
        std::lock_guard guard(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    void wait() {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, 60s, [&] { return open_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
};

std::string all_files_under(const fs::path& root) {
    std::string text;
    for (const auto& entry : fs::recursive_directory_iterator(root))
        if (entry.is_regular_file()) text += test::read_file(entry.path());
    return text;
}

// The most memory the process has held so far.
std::size_t peak_resident_bytes(pid_t pid) {
    const std::string status = test::read_file("/proc/" + std::to_string(pid) + "/status");
    const auto at = status.find("VmHWM:");
    return at == std::string::npos ? 0 : std::stoul(status.substr(at + 6)) * 1024;
}

class TextRunSpending : public ::testing::Test {
protected:
    TextRunSpending() { testing::make_child_home(root.path()); }
    test::TempDir root;
};

// Two director runs side by side, each with its own key and endpoint, both
// planning calls in before either answers: every call at each endpoint
// carries that run's key, and the other run's key goes nowhere near it.
TEST_F(TextRunSpending, TwoDirectorRunsSideBySideEachSendOnlyTheirOwnKey) {
    struct Side {
        std::string id, key;
        FakeGateway gateway;
        std::atomic<int> calls{0};
    };
    std::array<Side, 2> sides;
    sides[0].id = "keys-a";
    sides[0].key = "sk-run-aaaa";
    sides[1].id = "keys-b";
    sides[1].key = "sk-run-bbbb";
    std::mutex mutex;
    std::condition_variable both_planning;
    int planning = 0;
    for (Side& side : sides) {
        side.gateway.server().on("POST", "/v1/chat/completions", [&](const RecordedRequest&) {
            const int call = side.calls++;
            if (call == 0) {
                std::unique_lock lock(mutex);
                ++planning;
                both_planning.notify_all();
                both_planning.wait_for(lock, 30s, [&] { return planning == 2; });
            }
            return chat(call == 0 ? blueprint(13) : prompts_for(1 + 6 * (call - 1), 6));
        });
    }
    Core core(root.path());
    for (Side& side : sides)
        EXPECT_EQ(core.call("start_script_director_storyboard_stream", director_args(side.id, side.key, side.gateway))
                      .value("ok", false),
                  true);
    for (std::size_t i = 0; i < sides.size(); ++i) {
        const Side& side = sides[i];
        const std::string& other_key = sides[1 - i].key;
        const auto events = core.director_run(side.id);
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back().at("type"), "stream_completed") << codec::write_json(events.back());
        const auto requests = side.gateway.requests();
        EXPECT_EQ(requests.size(), 4u) << side.id << ": 1 plan + 3 batches of up to 6 rows";
        for (const RecordedRequest& sent : requests) {
            EXPECT_EQ(sent.header("Authorization"), "Bearer " + side.key) << side.id;
            for (const auto& [name, value] : sent.headers)
                EXPECT_EQ(value.find(other_key), std::string::npos) << side.id << " " << name;
            EXPECT_EQ(sent.body.find(other_key), std::string::npos) << side.id;
        }
    }
    const std::string stored = all_files_under(root.path());
    for (const Side& side : sides) EXPECT_EQ(stored.find(side.key), std::string::npos) << "a key in a file";
}

// A token stream that relays text and then breaks: the service did the work,
// so nothing is sent again; the run ends failed, and the page keeps the text
// it was sent. A fallback would reach the fake too, through the provider's
// fixed host.
TEST_F(TextRunSpending, ACommerceAdStreamThatAnsweredAndBrokeIsPaidForOnce) {
    const std::string first =
        "data: {\"choices\":[{\"delta\":{\"content\":" + codec::write_json(Json("half an ans")) + "}}]}\n";
    struct Case {
        const char* name;
        Reply reply;
    };
    const Case cases[] = {
        {"a broken data line", Reply::sse({first, "data: {\"choices\": [\n"})},
        {"the connection cut", Reply::sse({first, first}).drop_after(first.size())},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeGateway gateway;
        gateway.on_chat(c.reply);
        const auto overrides = test::write_service_overrides(root.path() / ("overrides-" + std::to_string(n)),
                                                             {{"https://api.deepseek.com", &gateway.server()}});
        Core core(root.path(), overrides.env_entries());
        const std::string id = "broke-" + std::to_string(n++);
        EXPECT_EQ(core.call("start_commerce_ad_agent_stream", agent_args(id, gateway)).value("ok", false), true);
        ASSERT_TRUE(core.pump_until([&] { return core.has(kAgentEvent, id, "stream_failed"); }, kRunBound));
        const auto events = core.events(kAgentEvent, id);
        EXPECT_EQ(types_of(events), (std::vector<std::string>{"stream_started", "phase_changed:image_analysis",
                                                              "text_delta", "stream_failed"}));
        EXPECT_EQ(of_type(events, "text_delta").at(0).at("delta"), "half an ans");
        const std::string message = events.back().at("message");
        EXPECT_TRUE(message.starts_with("The token stream failed after the service answered; it is not sent again: "))
            << message;
        EXPECT_EQ(message.find("sk-agent-key"), std::string::npos);
        // A fallback would be sent right after the failure: a later call's
        // answer shows the core went on past it.
        EXPECT_EQ(core.call("get_active_text_model_status", Json::object()).value("ok", false), true);
        EXPECT_EQ(gateway.server().request_count(), 1u) << "one paid request";
    }
}

// One run per request id: a second start of a running id is refused with its
// error, the stop reaches the one run, it sends no paid call after it and
// never completes after its cancelled event; the id is free again after.
TEST_F(TextRunSpending, OneRunPerRequestIdAndAStopHoldsForIt) {
    FakeGateway gateway;
    Gate plan_held;
    std::atomic<int> calls{0};
    gateway.server().on("POST", "/v1/chat/completions", [&](const RecordedRequest&) {
        const int call = calls++;
        if (call == 0) {
            plan_held.wait();
            return chat(blueprint(12));
        }
        // The next run of the same id: one row, one writer call.
        return chat(call == 1 ? blueprint(1) : prompts_for(1, 1));
    });
    FakeGateway agent_gateway;
    const std::string first = "data: {\"choices\":[{\"delta\":{\"content\":\"so far\"}}]}\n";
    agent_gateway.on_chat(Reply::sse({first, first}).stall_after(first.size()));
    // A fallback would go to the provider's fixed host: the fake too.
    const auto overrides = test::write_service_overrides(root.path() / "overrides",
                                                         {{"https://api.deepseek.com", &agent_gateway.server()}});
    Core core(root.path(), overrides.env_entries());

    const Json args = director_args("twin", "sk-twin", gateway);
    EXPECT_EQ(core.call("start_script_director_storyboard_stream", args).value("ok", false), true);
    ASSERT_TRUE(gateway.server().wait_for_requests(1, 30'000ms));
    const Json refused = core.call("start_script_director_storyboard_stream", args);
    EXPECT_EQ(refused.value("ok", true), false);
    EXPECT_EQ(refused.value("error", std::string()),
              "A director storyboard stream with request id 'twin' is already running");
    EXPECT_TRUE(core.call("cancel_script_director_storyboard_stream", {{"requestId", "twin"}}).value("ok", false));
    plan_held.open();
    const auto stopped = core.director_run("twin");
    EXPECT_EQ(types_of(stopped), (std::vector<std::string>{"stream_started", "stream_cancelled"}));

    // The old stop does not reach the new run, and the first run's events
    // all came before the new run's end.
    EXPECT_TRUE(core.pump_until(
        [&] {
            const Json again = core.call("start_script_director_storyboard_stream", args);
            return again.value("ok", false);
        },
        30s));
    ASSERT_TRUE(core.pump_until([&] { return core.has(kDirectorEvent, "twin", "stream_completed"); }, kRunBound));
    const auto both = core.events(kDirectorEvent, "twin");
    std::vector<std::string> closings;
    for (const Json& e : both)
        if (e.at("type") != "stream_started" && e.at("type").get<std::string>().starts_with("stream_"))
            closings.push_back(e.at("type"));
    EXPECT_EQ(closings, (std::vector<std::string>{"stream_cancelled", "stream_completed"}));
    EXPECT_EQ(gateway.server().request_count(), 3u) << "the stopped plan, then the new run's plan and writer call";

    // The commerce-ad run of an id is one too, and its stop sends nothing more.
    EXPECT_EQ(core.call("start_commerce_ad_agent_stream", agent_args("ad-twin", agent_gateway)).value("ok", false),
              true);
    ASSERT_TRUE(core.pump_until([&] { return core.has(kAgentEvent, "ad-twin", "text_delta"); }, kRunBound));
    const Json ad_refused = core.call("start_commerce_ad_agent_stream", agent_args("ad-twin", agent_gateway));
    EXPECT_EQ(ad_refused.value("error", std::string()),
              "A commerce-ad agent stream with request id 'ad-twin' is already running");
    EXPECT_TRUE(core.call("cancel_commerce_ad_agent_stream", {{"requestId", "ad-twin"}}).value("ok", false));
    ASSERT_TRUE(core.pump_until([&] { return core.has(kAgentEvent, "ad-twin", "stream_cancelled"); }, kRunBound));
    // Nothing of the run reaches the page after its cancel event.
    EXPECT_TRUE(core.call("list_asset_libraries", Json::object()).value("ok", false));
    EXPECT_EQ(core.events(kAgentEvent, "ad-twin").back().at("type"), "stream_cancelled");
    EXPECT_FALSE(core.has(kAgentEvent, "ad-twin", "message_completed"));
    EXPECT_EQ(agent_gateway.server().request_count(), 1u);
}

// What the model's planning reply makes the run do: a plan over the row cap
// ends it before any prompt-writing call, and rows numbered per scene each
// get the prompt of their own id.
TEST_F(TextRunSpending, APlanningReplyDecidesNoMoreThanItMay) {
    Json per_scene_rows = Json::array();
    for (int seq : {1, 2, 1}) per_scene_rows.push_back({{"sketch", "shot"}, {"seq", seq}});
    Json per_scene_prompts = Json::array();
    for (int i : {1, 2, 3})
        per_scene_prompts.push_back({{"rowId", "row-" + std::to_string(i)},
                                     {"seq", i == 3 ? 1 : i},
                                     {"imagePrompt", "prompt " + std::to_string(i)}});
    struct Case {
        const char* name;
        std::vector<std::string> replies;
        std::string last_type;
        std::string message;  // of the last event, when checked
        std::size_t paid_calls;
        std::vector<std::string> prompts;  // of the completed rows, in order
    };
    const std::vector<Case> cases = {
        {"50,000 rows",
         {blueprint(50'000), prompts_for(1, 6)},
         "stream_failed",
         "Storyboard blueprint response has more than 300 rows",
         1,
         {}},
        {"300 rows, the cap itself", {blueprint(300), prompts_for(1, 6)}, "stream_completed", "", 51, {}},
        {"shots numbered per scene",
         {codec::write_json(Json{{"rows", per_scene_rows}}), codec::write_json(Json{{"rows", per_scene_prompts}})},
         "stream_completed",
         "",
         2,
         {"prompt 1", "prompt 2", "prompt 3"}},
    };
    Core core(root.path());
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeGateway gateway;
        std::atomic<std::size_t> calls{0};
        gateway.server().on("POST", "/v1/chat/completions", [&](const RecordedRequest&) {
            const std::size_t call = calls++;
            return chat(c.replies[std::min(call, c.replies.size() - 1)]);
        });
        const std::string id = "plan-" + std::to_string(n++);
        EXPECT_EQ(core.call("start_script_director_storyboard_stream", director_args(id, "sk-plan", gateway))
                      .value("ok", false),
                  true);
        const auto events = core.director_run(id);
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back().at("type"), c.last_type) << codec::write_json(events.back());
        if (!c.message.empty()) {
            EXPECT_EQ(events.back().at("message"), c.message);
        }
        EXPECT_EQ(gateway.server().request_count(), c.paid_calls);
        if (c.prompts.empty()) continue;
        const auto completed = of_type(events, "row_generation_completed");
        ASSERT_EQ(completed.size(), c.prompts.size());
        for (std::size_t i = 0; i < completed.size(); ++i) {
            EXPECT_EQ(completed[i].at("row").at("rowId"), "row-" + std::to_string(i + 1));
            EXPECT_EQ(completed[i].at("row").at("imagePrompt"), c.prompts[i]);
        }
    }
}

// A planning reply that lists 300,000 names is read in linear time (1 s on
// an idle machine, quadratic work took minutes), and a stop sent as the reply
// goes out ends the run at once, with no prompt-writing call.
TEST_F(TextRunSpending, AHugeNameListIsReadQuicklyAndAStopDuringItEndsTheRun) {
    Json names = Json::array();
    for (int i = 0; i < 300'000; ++i) names.push_back("name-" + std::to_string(i));
    const std::string plan =
        codec::write_json(Json{{"rows", Json::array({{{"sketch", "crowd"}, {"characterIds", names}}})}});
    FakeGateway gateway;
    std::mutex mutex;
    std::optional<std::chrono::steady_clock::time_point> plan_sent;
    std::atomic<int> calls{0};
    gateway.server().on("POST", "/v1/chat/completions", [&](const RecordedRequest&) {
        const int call = calls++;
        Reply reply = chat(call % 2 == 0 ? plan : prompts_for(1, 1));
        std::lock_guard guard(mutex);
        if (call == 0) plan_sent = std::chrono::steady_clock::now();
        return reply;
    });
    Core core(root.path());

    EXPECT_EQ(core.call("start_script_director_storyboard_stream", director_args("names", "sk-names", gateway))
                  .value("ok", false),
              true);
    ASSERT_TRUE(core.pump_until([&] { return gateway.server().request_count() >= 2; }, kRunBound));
    const auto writer_call = gateway.server().requests().at(1).received_at;
    {
        std::lock_guard guard(mutex);
        ASSERT_TRUE(plan_sent);
        EXPECT_LT(writer_call - *plan_sent, kLinearReadBound) << "the reply's names were not read in linear time";
    }
    const auto done = core.director_run("names");
    ASSERT_EQ(done.back().at("type"), "stream_completed");
    EXPECT_EQ(of_type(done, "outline_row_created").at(0).at("row").at("characterIds").size(), 300'000u);

    // The stop goes out the moment the fake has the plan's answer ready.
    ASSERT_TRUE(core.call("start_script_director_storyboard_stream", director_args("stopped", "sk-names", gateway))
                    .value("ok", false));
    ASSERT_TRUE(core.pump_until([&] { return calls >= 3; }, kRunBound));
    const auto asked = std::chrono::steady_clock::now();
    core.send("cancel_script_director_storyboard_stream", {{"requestId", "stopped"}});
    const auto stopped = core.director_run("stopped");
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s) << "the stop waited for the reply work";
    EXPECT_EQ(types_of(stopped), (std::vector<std::string>{"stream_started", "stream_cancelled"}));
    EXPECT_EQ(gateway.server().request_count(), 3u) << "no prompt-writing call after the stop";
}

// A planning reply of 23 MB in tiny names, whose parsed tree would weigh
// some thirty times its text: refused before it is parsed, naming the cap,
// after its one paid call; the core's memory grows by a few times the reply.
TEST_F(TextRunSpending, APlanningReplyOverTheByteCapIsRefusedBeforeItIsParsed) {
    Json names = Json::array();
    for (int i = 0; i < 4'000'000; ++i) names.push_back(std::to_string(i % 1000));
    const std::string plan =
        codec::write_json(Json{{"rows", Json::array({{{"sketch", "crowd"}, {"characterIds", names}}})}});
    ASSERT_GT(plan.size(), 23'000'000u);
    FakeGateway gateway;
    gateway.on_chat(chat(plan));
    Core core(root.path());
    ASSERT_EQ(core.call("get_active_text_model_status", Json::object()).value("ok", false), true);
    const std::size_t before = peak_resident_bytes(core.child().pid());

    EXPECT_EQ(core.call("start_script_director_storyboard_stream", director_args("big", "sk-big", gateway))
                  .value("ok", false),
              true);
    const auto events = core.director_run("big");
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(types_of(events), (std::vector<std::string>{"stream_started", "stream_failed"}));
    EXPECT_EQ(events.back().at("message"),
              "Storyboard reply of " + std::to_string(plan.size()) + " bytes is over the 8 MiB cap");
    EXPECT_EQ(gateway.server().request_count(), 1u);

    const std::size_t grown = peak_resident_bytes(core.child().pid()) - before;
#ifdef QUORVANE_SANITIZE_BUILD
    // The sanitizers' allocator adds redzones and shadow to every block and
    // holds freed blocks in a quarantine (256 MiB by default) before reuse.
    const std::size_t allowance = 3 * 8 * plan.size() + (std::size_t{256} << 20);
#else
    // The body, the answer's parsed envelope and the text taken out of it.
    const std::size_t allowance = 8 * plan.size();
#endif
    EXPECT_LT(grown, allowance);
}

}  // namespace
}  // namespace quorvane::app::text_run_spending_test
