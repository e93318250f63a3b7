// The commerce-ad agent stream through the command host: start answers at
// once, the run's events arrive in order, and stop requests end it.
#include "textgen/commerce_ad_agent.hpp"

#include <algorithm>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "ai/providers/newapi/copilot_request.hpp"
#include "ai/registry.hpp"
#include "base/worker_pool.hpp"
#include "codec/value.hpp"
#include "net/network_policy.hpp"
#include "support/command_host.hpp"
#include "support/fake_gateway.hpp"
#include "textgen/active_text_model.hpp"
#include "textgen/commands.hpp"
#include "textgen/fake_provider.hpp"

namespace quorvane::textgen::commerce_ad_agent_test {
namespace {

using namespace std::chrono_literals;
using codec::Json;
using quorvane::test::FakeGateway;
using quorvane::test::Reply;

// Starts and cancels agent runs through the command host and checks the events they send back. A
// run whose extra_params hold an openai-chat compatible_config reads from the fake gateway; the
// other runs that find their provider take the fake provider's whole answer and send it in
// segments. Since start() returns while the run still works in the background, a test calls
// events_of() before it judges the full event list or what the gateway and provider recorded.
// Commands that a test gives while a run is active are timed by the number or type of events seen
// so far.
constexpr std::string_view kEvent = kCommerceAdAgentEvent;
constexpr std::string_view kNoStream = "当前模型未配置真实 token 流式通道，正在使用分段输出。";
constexpr std::string_view kAfterTokenStream = "真实 token 流式连接失败，正在使用分段输出。";
// A prefix: the detail of the failure follows the colon, so tests compare it as the start of the
// message and not as the whole.
constexpr std::string_view kAnsweredThenFailed =
    "The token stream failed after the service answered; it is not sent again: ";
// Also a prefix, with the cause of the failed connection after the colon. It differs from
// kAfterTokenStream, which is the complete message of the next event.
constexpr std::string_view kStreamFailed = "真实 token 流式连接失败，正在降级为分段输出：";

// Builds one stream line that ends in a single newline. write_json adds the quotes and escapes, so
// content may hold quotes or line breaks without ending the line early. For "A" the result is
// data: {"choices":[{"delta":{"content":"A"}}]} and a newline.
std::string delta_line(std::string_view content) {
    return "data: {\"choices\":[{\"delta\":{\"content\":" + codec::write_json(Json(std::string(content))) + "}}]}\n";
}

class CommerceAdAgentTest : public ::testing::Test {
protected:
    // The fake stands in for each run's own provider object.
    CommerceAdAgentTest()
        : provider(std::make_shared<test::FakeTextProvider>("fake")),
          providers({provider}, [this](std::string_view) { return provider; }) {}

    void SetUp() override {
        // Set again before each test, so no test depends on a policy stored by an earlier one. A
        // failure here ends SetUp before the commands are registered.
        ASSERT_TRUE(net::store_runtime_network_policy({}));
        // The commands get the addresses of two fixture members, so both must live as long as the
        // host can still run a command.
        register_textgen_commands(host.registry, {&providers, &preparer});
    }

    // The blanks around the prompt, provider and key are part of the checks: the provider's name
    // and key are expected trimmed, while the prompt reaches the fake provider as it stands here.
    // Entries in fields replace defaults of the same name or add new ones.
    Json request(std::string_view id, Json fields = Json::object()) const {
        Json r = {{"prompt", "  a desk lamp  "},
                  {"request_id", id},
                  {"model", "m-1"},
                  {"provider", " fake "},
                  {"api_key", " key-1 "}};
        // A null value is stored as null and does not remove the key. A test that needs a field to
        // be absent has to erase it from the result, as StartWithoutPromptIsRefused does.
        for (auto& [key, value] : fields.items()) r[key] = value;
        return r;
    }
    // Points at the fixture's gateway; a test with a gateway of its own overwrites endpoint_url
    // afterwards. The vendor part of request_model is dropped on the way out, so the service sees
    // "model-x".
    Json chat_config(std::string format = "openai-chat") const {
        return {{"compatible_config",
                 {{"api_format", format}, {"endpoint_url", gateway.endpoint()}, {"request_model", "vendor/model-x"}}}};
    }
    // The start command takes its fields nested under "request", while the cancel command takes
    // requestId at the top level. An ok answer only says that the run was accepted; a later
    // failure arrives as an event.
    shell::Answer start(const Json& r) {
        return host.client().call("start_commerce_ad_agent_stream", codec::write_json(Json{{"request", r}}));
    }

    // A snapshot of what has arrived so far, possibly from a run still in progress. The host keeps
    // the events of all ids together, hence the filter.
    std::vector<Json> sent_events_of(std::string_view id) {
        std::vector<Json> out;
        for (const auto& e : host.client().events_named(kEvent))
            if (e.payload["requestId"] == id) out.push_back(e.payload);
        return out;
    }

    // The events of one id once its run has ended: a final event seen and the
    // run's task returned, so nothing it sends after the final event is missed.
    std::vector<Json> events_of(std::string_view id) {
        // A type that ends a run must be listed here; otherwise the loop below waits its full ten
        // seconds and reports a run that did end as a failure.
        static const std::set<std::string> kFinal = {"message_completed", "stream_failed", "stream_cancelled"};
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        for (;;) {
            const std::vector<Json> out = sent_events_of(id);
            const bool ended =
                std::ranges::any_of(out, [](const Json& e) { return kFinal.contains(e["type"].get<std::string>()); });
            // Tested before the deadline, so a run that ended is accepted even when this thread
            // was slow to look.
            if (ended) break;
            if (std::chrono::steady_clock::now() > deadline) {
                // ADD_FAILURE records the failure and goes on, which a function with a return
                // value needs, as the ASSERT macros work only in void functions. The caller still
                // gets the partial list to print.
                ADD_FAILURE() << "the run of " << id << " sent no final event";
                return out;
            }
            std::this_thread::sleep_for(10ms);
        }
        EXPECT_TRUE(wait_until_workers_idle()) << "a background task of " << id << " did not return";
        host.client().settle();
        // Read again because the earlier snapshot was taken before the task returned and would
        // hide an event sent after the final one.
        return sent_events_of(id);
    }

    // Occupies every worker of the shell's pool at once; that can only happen
    // once every task started before has returned.
    bool wait_until_workers_idle() {
        struct Barrier {
            std::mutex mutex;
            std::condition_variable all_in;
            std::size_t arrived = 0;
            // Must match the number of workers in the host's pool. With a smaller number the
            // barrier could fill while one worker is still busy with a run; with a larger one it
            // could not fill at all, because each waiting task holds its worker.
            std::size_t size = base::WorkerPool::default_threads();
            // Computed once, when the barrier is made, so all tasks and the waiting test share one
            // point in time however late a task starts.
            std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::now() + 10s;
        };
        // Shared ownership, because after a timeout this function returns while some tasks may
        // still be queued or waiting. Their copies of the pointers keep the barrier and the
        // promise alive.
        auto barrier = std::make_shared<Barrier>();
        auto done = std::make_shared<std::promise<bool>>();
        for (std::size_t i = 0; i < barrier->size; ++i)
            host.shell.workers().spawn([barrier, done] {
                std::unique_lock lock(barrier->mutex);
                // The count changes under the mutex, so exactly one task sees it reach size and
                // the promise is set once. With four workers, arrivals one to three wait below and
                // the fourth reports success and wakes them.
                if (++barrier->arrived == barrier->size) {
                    done->set_value(true);
                    barrier->all_in.notify_all();
                    return;
                }
                // Waiting releases the mutex, which lets the next task count itself in. The
                // deadline frees the workers again if one of them stays stuck in a run.
                barrier->all_in.wait_until(lock, barrier->deadline, [&] { return barrier->arrived >= barrier->size; });
            });
        auto answer = done->get_future();
        // The extra second lets the tasks' own deadline pass first. get() is reached only when the
        // result is ready, since it would block otherwise.
        return answer.wait_until(barrier->deadline + 1s) == std::future_status::ready && answer.get();
    }
    // Reduces events to strings that compare in one go. The phase is added to phase_changed alone,
    // giving for example "phase_changed:finalizing", so the order of the phases is checked too.
    static std::vector<std::string> types(const std::vector<Json>& events) {
        std::vector<std::string> out;
        for (const auto& e : events) {
            std::string t = e["type"].get<std::string>();
            if (t == "phase_changed") t += ":" + e["phase"].get<std::string>();
            out.push_back(t);
        }
        return out;
    }

    FakeGateway gateway;
    // Declared before providers, whose initializer in the constructor already uses it.
    std::shared_ptr<test::FakeTextProvider> provider;
    ai::AiProviderRegistry providers;
    ai::newapi::NewApiCopilotRequestPreparer preparer;
    // Declared last and so destroyed first, while the registry and the preparer that its commands
    // point to still exist.
    ipc::CommandHost host;
};

TEST_F(CommerceAdAgentTest, WithoutTokenStreamTheAnswerIsReplayedInSegments) {
    provider->answer = "第一句。第二句！";
    // An empty extra_params object and a null reference_images count as not given: the provider
    // must see both as unset further down.
    const auto answer = start(request("r1", {{"extra_params", Json::object()}, {"reference_images", nullptr}}));
    ASSERT_TRUE(answer.ok) << answer.json;
    // The answer spells the id request_id, while the events carry it as requestId.
    EXPECT_EQ(answer.json, R"({"request_id":"r1"})");
    const auto events = events_of("r1");
    EXPECT_EQ(types(events),
              (std::vector<std::string>{"stream_started", "phase_changed:image_analysis", "phase_changed:skill_work",
                                        "text_delta", "text_delta", "phase_changed:finalizing", "message_completed"}));
    // The comparison above does not stop the test when it fails, so this guards the fixed indexes
    // that follow.
    ASSERT_EQ(events.size(), 7u);
    EXPECT_EQ(events[0]["message"], "开始分析图片和技能上下文。");
    EXPECT_EQ(events[1]["message"], "正在分析图片");
    // The message of the skill_work phase tells why the output is segmented. Here no
    // compatible_config was given, so no connection was tried.
    EXPECT_EQ(events[2]["message"], kNoStream);
    EXPECT_EQ(events[3]["delta"], "第一句。");
    EXPECT_EQ(events[4]["delta"], "第二句！");
    EXPECT_EQ(events[5]["message"], "正在整理结构化结果");
    EXPECT_EQ(events[6]["text"], "第一句。第二句！");
    ASSERT_EQ(provider->requests.size(), 1u);
    EXPECT_EQ(provider->requests[0].prompt, "  a desk lamp  ");
    EXPECT_FALSE(provider->requests[0].extra_params);
    EXPECT_FALSE(provider->requests[0].reference_images);
    EXPECT_EQ(provider->keys, std::vector<std::string>{"key-1"});
    // A run also records the request's model as the active text model.
    EXPECT_EQ(get_active_text_model_status().model, "m-1");
}

TEST_F(CommerceAdAgentTest, TokenStreamRelaysEachPieceThenCompletes) {
    // The second piece holds a text line and the end mark together, so the reader must handle
    // several lines from one piece. Two texts give two text_delta events, and no skill_work phase
    // appears on this path.
    gateway.on_chat(Reply::sse({delta_line("A"), delta_line("B") + "data: [DONE]\n"}));
    ASSERT_TRUE(start(request("r2", {{"extra_params", chat_config()}})).ok);
    const auto events = events_of("r2");
    EXPECT_EQ(types(events), (std::vector<std::string>{"stream_started", "phase_changed:image_analysis", "text_delta",
                                                       "text_delta", "phase_changed:finalizing", "message_completed"}));
    EXPECT_EQ(events.back()["text"], "AB");
    EXPECT_TRUE(provider->requests.empty());
    const Json body = codec::parse_json(gateway.requests().at(0).body).value();
    // The model comes from the config's request_model, not from the request's "m-1", and the
    // prompt is trimmed here, unlike on the provider's path.
    EXPECT_EQ(body["model"], "model-x");
    EXPECT_EQ(body["messages"][0]["content"], "a desk lamp");
}

TEST_F(CommerceAdAgentTest, ATokenStreamWithNoConnectionFallsBackToSegmentedOutput) {
    FakeGateway closed;
    Json config = chat_config();
    // The address is taken while the server still runs; stopping it afterwards leaves an endpoint
    // that accepts no connection.
    config["compatible_config"]["endpoint_url"] = closed.endpoint();
    closed.server().stop();
    provider->answer = "fallback";
    ASSERT_TRUE(start(request("r3", {{"extra_params", config}})).ok);
    const auto events = events_of("r3");
    // skill_work appears twice: first with the cause of the failed connection, then with the
    // notice that segmented output follows. "fallback" has no closing character and is shorter
    // than a segment's limit, so it gives a single text_delta.
    EXPECT_EQ(types(events), (std::vector<std::string>{"stream_started", "phase_changed:image_analysis",
                                                       "phase_changed:skill_work", "phase_changed:skill_work",
                                                       "text_delta", "phase_changed:finalizing", "message_completed"}));
    ASSERT_EQ(events.size(), 7u);
    EXPECT_EQ(events[2]["message"].get<std::string>().rfind(kStreamFailed, 0), 0u) << events[2];
    EXPECT_EQ(events[3]["message"], kAfterTokenStream);
    EXPECT_EQ(events[6]["text"], "fallback");
    EXPECT_EQ(provider->requests.size(), 1u);
    EXPECT_EQ(provider->keys, std::vector<std::string>{"key-1"});
}

// Once the service answered, whatever happens next, the work may have been
// done: the run ends failed, the page keeps what it was sent, and nothing is
// asked for a second time.
TEST_F(CommerceAdAgentTest, ATokenStreamThatAnsweredIsNeverPaidForAgain) {
    const std::string first = delta_line("half an ans");
    struct Case {
        const char* name;
        Reply reply;
        std::vector<std::string> deltas;
        std::string error;  // the part after the run's own text
    };
    // The three ways to fail after an answer: a line with broken JSON, an error status, and a body
    // that ends after exactly the bytes of the first line, so "never" is not delivered. An empty
    // error means that only the run's own prefix is checked.
    const Case cases[] = {
        {"a broken data line after text", Reply::sse({first, "data: {\"choices\": [\n"}), {"half an ans"}, ""},
        {"an error status",
         Reply::json(R"({"error":"key-1 is wrong"})", 401),
         {},
         R"(Stream request failed 401 Unauthorized: {"error":"[redacted] is wrong"})"},
        {"cut off after text", Reply::sse({first, delta_line("never")}).drop_after(first.size()), {"half an ans"}, ""},
    };
    int n = 0;
    for (const Case& c : cases) {
        // A gateway for each case, so that the request count below belongs to this case alone.
        FakeGateway service;
        service.on_chat(c.reply);
        Json config = chat_config();
        config["compatible_config"]["endpoint_url"] = service.endpoint();
        // The host keeps the events of earlier cases, so each case needs its own id to be told
        // apart.
        const std::string id = "answered-" + std::to_string(n++);
        ASSERT_TRUE(start(request(id, {{"extra_params", config}})).ok) << c.name;
        const auto events = events_of(id);
        std::vector<std::string> expected = {"stream_started", "phase_changed:image_analysis"};
        for (std::size_t i = 0; i < c.deltas.size(); ++i) expected.push_back("text_delta");
        expected.push_back("stream_failed");
        EXPECT_EQ(types(events), expected) << c.name;
        // The texts start at index 2, after stream_started and the image_analysis phase.
        for (std::size_t i = 0; i < c.deltas.size(); ++i) EXPECT_EQ(events[2 + i]["delta"], c.deltas[i]) << c.name;
        const std::string message = events.back()["message"];
        // rfind with position 0 can match only at the start, which makes this a test for a prefix.
        EXPECT_EQ(message.rfind(std::string(kAnsweredThenFailed) + c.error, 0), 0u) << c.name << ": " << message;
        EXPECT_EQ(message.find("key-1"), std::string::npos) << c.name;
        EXPECT_EQ(service.requests().size(), 1u) << c.name;
        EXPECT_TRUE(provider->requests.empty()) << c.name << ": no generate fallback";
    }
}

TEST_F(CommerceAdAgentTest, OnlyTheExactFormatNameOpensATokenStream) {
    // Different case, a leading blank and another format name. None is normalised to openai-chat,
    // so each run takes the segmented path.
    for (std::string format : {"OpenAI-Chat", " openai-chat", "openai-generations"}) {
        const std::string id = "fmt" + format;
        ASSERT_TRUE(start(request(id, {{"extra_params", chat_config(format)}})).ok);
        const auto events = events_of(id);
        ASSERT_GE(events.size(), 3u) << format;
        EXPECT_EQ(events[2]["message"], kNoStream) << format;
    }
    // Each config did point at this gateway, so an empty list shows that no connection was used
    // for these formats.
    EXPECT_TRUE(gateway.requests().empty());
}

TEST_F(CommerceAdAgentTest, UnknownProviderGivesOnlyStreamFailed) {
    // The start is still answered ok, because the provider is looked up inside the run. The
    // failure comes without a stream_started before it, and its text holds the trimmed name.
    ASSERT_TRUE(start(request("r4", {{"provider", "  nope  "}})).ok);
    const auto events = events_of("r4");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0],
              (Json{{"type", "stream_failed"}, {"requestId", "r4"}, {"message", "Provider 'nope' not found"}}));
}

TEST_F(CommerceAdAgentTest, StopDuringSegmentedOutputEndsWithCancelled) {
    provider->answer = "One. Two. Three. Four. Five. Six. Seven. Eight. Nine. Ten.";
    ASSERT_TRUE(start(request("r5")).ok);
    // The first three events are stream_started and two phases, so the fourth is the first
    // text_delta and the stop falls within the segmented output.
    ASSERT_TRUE(host.client().wait_for_event(kEvent, 4));
    EXPECT_TRUE(host.client().call("cancel_commerce_ad_agent_stream", R"({"requestId":"r5"})").ok);
    const auto events = events_of("r5");
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), (Json{{"type", "stream_cancelled"}, {"requestId", "r5"}, {"message", "已停止生成。"}}));
    for (const auto& e : events) EXPECT_NE(e["type"], "message_completed");
    // Uncancelled, the ten sentences would give 15 events: three before the text, ten texts,
    // finalizing and message_completed. Fewer than 13 with the cancel event included means at most
    // eight texts were sent.
    EXPECT_LT(events.size(), 13u);
    // The stop mark must go when the run ends, or a later run with the same id would find it set.
    EXPECT_FALSE(is_commerce_ad_stream_cancelled("r5"));
}

// The cancel event is the run's last: no finalizing phase, no completion with
// the cut text after it.
TEST_F(CommerceAdAgentTest, StopDuringASilentTokenStreamEndsWithTheCancelEvent) {
    const std::string first = delta_line("so far");
    // The server sends exactly the first line and then stays silent with the connection open, so
    // the stop has to be noticed without new data.
    gateway.on_chat(Reply::sse({first, delta_line("never")}).stall_after(first.size()));
    ASSERT_TRUE(start(request("r6", {{"extra_params", chat_config()}})).ok);
    // Looks for the text for about 2.5 seconds at most. If none came, the test goes on and the
    // exact event list at the end fails.
    for (int i = 0; i < 500; ++i) {
        bool seen = false;
        for (const auto& e : host.client().events_named(kEvent)) seen = seen || e.payload["type"] == "text_delta";
        if (seen) break;
        std::this_thread::sleep_for(5ms);
    }
    const auto marked = std::chrono::steady_clock::now();
    EXPECT_TRUE(host.client().call("cancel_commerce_ad_agent_stream", R"({"requestId":"r6"})").ok);
    // The fourth event is the cancel event, after stream_started, image_analysis and one
    // text_delta.
    ASSERT_TRUE(host.client().wait_for_event(kEvent, 4, 5s));
    EXPECT_LT(std::chrono::steady_clock::now() - marked, 2s);
    const auto events = events_of("r6");
    EXPECT_EQ(types(events), (std::vector<std::string>{"stream_started", "phase_changed:image_analysis", "text_delta",
                                                       "stream_cancelled"}));
}

TEST_F(CommerceAdAgentTest, CancelOfAnIdThatIsNotRunningAnswersNullAndStopsNoLaterRun) {
    const auto answer = host.client().call("cancel_commerce_ad_agent_stream", R"({"requestId":"later"})");
    ASSERT_TRUE(answer.ok);
    EXPECT_EQ(answer.json, "null");
    // A mark left behind for an idle id would stop the next run that uses it; the run below shows
    // that it completes.
    EXPECT_FALSE(is_commerce_ad_stream_cancelled("later"));
    provider->answer = "done";
    ASSERT_TRUE(start(request("later")).ok);
    EXPECT_EQ(events_of("later").back()["type"], "message_completed");
}

// A second start of a running id is refused; the stop then reaches the one
// run: no generate call after it and no completion after the cancel.
TEST_F(CommerceAdAgentTest, OneRunPerRequestIdAndItsStopHolds) {
    const std::string first = delta_line("so far");
    gateway.on_chat(Reply::sse({first, delta_line("never")}).stall_after(first.size()));
    ASSERT_TRUE(start(request("twin", {{"extra_params", chat_config()}})).ok);
    // Three events mean that the first text has arrived, so the run is held in the stalled stream
    // when the second start comes.
    ASSERT_TRUE(host.client().wait_for_event(kEvent, 3, 10s));
    // Sent without a compatible_config: had it been accepted, it would have called the fake
    // provider, which the check on provider->requests would show.
    const auto refused = start(request("twin"));
    ASSERT_FALSE(refused.ok);
    EXPECT_NE(refused.json.find("A commerce-ad agent stream with request id 'twin' is already running"),
              std::string::npos)
        << refused.json;
    EXPECT_TRUE(host.client().call("cancel_commerce_ad_agent_stream", R"({"requestId":"twin"})").ok);
    const auto events = events_of("twin");
    EXPECT_EQ(types(events), (std::vector<std::string>{"stream_started", "phase_changed:image_analysis", "text_delta",
                                                       "stream_cancelled"}));
    EXPECT_EQ(gateway.requests().size(), 1u);
    EXPECT_TRUE(provider->requests.empty());
    // The id must be released once the run is over, as a start is refused for as long as it counts
    // as running.
    EXPECT_FALSE(is_commerce_ad_stream_running("twin"));
}

TEST_F(CommerceAdAgentTest, StartWithoutPromptIsRefused) {
    Json r = request("r7");
    // Erased, since request() can only replace a field. The refusal comes in the command's own
    // answer and not as an event.
    r.erase("prompt");
    const auto answer = start(r);
    ASSERT_FALSE(answer.ok);
    EXPECT_NE(answer.json.find("missing field `prompt`"), std::string::npos) << answer.json;
}

}  // namespace
}  // namespace quorvane::textgen::commerce_ad_agent_test
