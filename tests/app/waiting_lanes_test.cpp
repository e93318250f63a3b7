// Long waits hold no thread that other commands need, through the real core
// on --stdio: open text streams, a busy extension runtime, an editor plug-in
// that never answers and a file system that stops answering each leave an
// unrelated call answering, control calls answer beside the work, and a stop
// signal ends every wait.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <numeric>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "codec/value.hpp"
#include "core_lines.hpp"
#include "extension_fixture.hpp"
#include "http_server/raw_client.hpp"
#include "process.hpp"
#include "sqlite/sqlite.hpp"
#include "support/fake_executable.hpp"
#include "support/fake_gateway.hpp"
#include "support/fake_http_server.hpp"
#include "support/service_overrides.hpp"
#include "support/stalled_fuse.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"
#include "text_stream_calls.hpp"

namespace quorvane::app::waiting_lanes {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using codec::Json;

// What a user sees within 1 s, with room for a loaded machine.
constexpr auto kPrompt = 3s;
// A stop ends the core within 5 s, with the same room.
constexpr auto kStopBound = 15s;

// The core on --stdio, with the waits these tests share.
class Core : public testing::CoreLines {
public:
    using CoreLines::CoreLines;

    bool all_answered(const std::vector<int>& ids) const {
        return std::ranges::all_of(ids, [&](int id) { return answered(id); });
    }
    bool answered_within(int id, std::chrono::milliseconds limit) {
        return pump_until([&] { return answered(id); }, limit);
    }
    std::string last_type(std::uint32_t channel) {
        const auto& list = messages(channel);
        return list.empty() ? std::string() : list.back().value("type", std::string());
    }

    // Sends SIGTERM and reads output until the core ends: its exit status
    // when it ended within `limit`.
    std::optional<int> stop(std::chrono::milliseconds limit) {
        if (::kill(child().pid(), SIGTERM) != 0) return std::nullopt;
        pump_until([] { return false; }, limit);
        return child().wait(20ms);
    }
};

// An asynchronous command that waits on nothing.
int unrelated_call(Core& core) {
    return core.send("get_active_text_model_status", Json::object());
}

std::string chat_chunk(std::string_view content) {
    return "data: {\"id\":\"c\",\"model\":\"deepseek-chat\",\"choices\":[{\"index\":0,\"delta\":{\"content\":" +
           codec::write_json(Json(std::string(content))) + "},\"finish_reason\":null}]}\n\n";
}

using testing::stream_args;
using testing::stream_request;

class WaitingLanes : public ::testing::Test {
protected:
    WaitingLanes() { testing::make_child_home(root.path()); }
    test::TempDir root;
};

// 200 streams that stay open: another call and a cancel answer at once, the
// cancelled stream ends with its event, and a stop ends the others the same
// way and the core within its bound.
TEST_F(WaitingLanes, OpenTextStreamsLeaveCallsAndCancelsAnsweringAndEndWithTheStop) {
    constexpr std::uint32_t kStreams = 200;
    test::FakeGateway gateway;
    const std::string first = chat_chunk("Hel");
    gateway.on_chat(test::Reply::sse({first}).with_framing(test::Framing::Chunked).stall_after(first.size()));
    Core core(root.path());

    std::vector<int> starts;
    for (std::uint32_t i = 0; i < kStreams; ++i)
        starts.push_back(core.send("start_text_stream", stream_args(gateway, "r-" + std::to_string(i), i)));
    ASSERT_TRUE(gateway.server().wait_for_requests(kStreams, 60'000ms))
        << "requests: " << gateway.server().request_count();
    ASSERT_TRUE(core.pump_until(
        [&] {
            for (std::uint32_t i = 0; i < kStreams; ++i)
                if (core.messages(i).size() < 3) return false;  // started, metadata, delta
            return true;
        },
        60s));

    const int unrelated = unrelated_call(core);
    EXPECT_TRUE(core.answered_within(unrelated, kPrompt)) << "an unrelated call waited behind the streams";

    const int cancel = core.send("cancel_text_stream", {{"requestId", "r-7"}});
    EXPECT_TRUE(core.answered_within(cancel, kPrompt)) << "the cancel waited behind the streams";
    EXPECT_TRUE(core.pump_until([&] { return core.answered(starts[7]); }, kPrompt));
    EXPECT_EQ(core.last_type(7), "cancelled");
    EXPECT_FALSE(core.answered(starts[8]));

    const auto begun = std::chrono::steady_clock::now();
    EXPECT_EQ(core.stop(kStopBound), 0) << test::read_file(root.path() / "core-stderr.txt");
    EXPECT_LT(std::chrono::steady_clock::now() - begun, kStopBound);
    for (std::uint32_t i = 0; i < kStreams; ++i) {
        EXPECT_EQ(core.last_type(i), "cancelled") << "stream " << i;
        EXPECT_TRUE(core.answered(starts[i])) << "stream " << i;
    }
}

// A runtime that holds its exchange for good on "hold" and answers the rest.
constexpr std::string_view kHoldingRuntime = R"PY(
import json, os, sys, time
here = os.path.dirname(os.path.abspath(__file__))
for line in sys.stdin:
    request = json.loads(line)
    if request.get("command") == "hold":
        open(os.path.join(here, "holding"), "w").close()
        time.sleep(3000)
    sys.stdout.write("__ZK_EXTENSION_RESPONSE__:" + json.dumps({"requestId": request.get("requestId"), "ok": True}) + "\n")
)PY";

// Status calls answer beside a command in progress, reporting the runtime
// running with its pid; commands queued behind it hold no thread others need;
// a stop ends the busy runtime after its bounded wait.
TEST_F(WaitingLanes, ABusyRuntimeLeavesStatusCallsAndOtherCommandsAnswering) {
    const fs::path bridge =
        testing::write_python_extension(root.path() / "busy", "busy-bridge", "python-bridge", kHoldingRuntime);
    const Json folder = {{"folderPath", bridge.string()}};
    Core core(root.path());
    const int start = core.send("start_extension_runtime", folder);
    ASSERT_TRUE(core.answered_within(start, 30s));
    ASSERT_TRUE(core.answer(start).value("ok", false)) << core.answer(start).dump();
    const Json pid = core.answer(start).at("value").at("pid");

    const int hold = core.send("run_extension_command", {{"folderPath", bridge.string()}, {"command", "hold"}});
    ASSERT_TRUE(core.pump_until([&] { return fs::exists(bridge / "holding"); }, 30s));

    std::vector<int> statuses;
    for (int i = 0; i < 40; ++i) statuses.push_back(core.send("get_extension_runtime_status", folder));
    EXPECT_TRUE(core.pump_until([&] { return core.all_answered(statuses); }, kPrompt));
    for (int id : statuses) {
        if (!core.answered(id)) continue;
        const Json& status = core.answer(id).at("value");
        EXPECT_TRUE(status.at("running").get<bool>()) << status.dump();
        EXPECT_EQ(status.at("pid"), pid);
    }

    std::vector<int> queued;
    for (int i = 0; i < 40; ++i)
        queued.push_back(core.send("run_extension_command", {{"folderPath", bridge.string()}, {"command", "ping"}}));
    const int unrelated = unrelated_call(core);
    EXPECT_TRUE(core.answered_within(unrelated, kPrompt)) << "an unrelated call waited behind the queued commands";
    EXPECT_FALSE(core.answered(hold));

    // The stop's wait for the exchange (10 s), then the kill.
    const int stop = core.send("stop_extension_runtime", folder);
    EXPECT_TRUE(core.answered_within(stop, 30s));
    EXPECT_TRUE(core.pump_until([&] { return core.answered(hold) && core.all_answered(queued); }, 30s));
    // The queued commands never ran: each says so (one that reached the
    // core only after the stop finds the runtime not started).
    for (int id : queued) {
        if (!core.answered(id)) continue;
        const std::string answer = core.answer(id).dump();
        EXPECT_FALSE(core.answer(id).value("ok", true)) << answer;
        EXPECT_TRUE(answer.find("was stopped before the command ran") != std::string::npos ||
                    answer.find("is not started") != std::string::npos)
            << answer;
    }
    EXPECT_EQ(core.stop(kStopBound), 0) << test::read_file(root.path() / "core-stderr.txt");
}

// Holds its exchange on "hold" until a file named "release" appears; counts
// the commands it answers.
constexpr std::string_view kReleasedRuntime = R"PY(
import json, os, sys, time
here = os.path.dirname(os.path.abspath(__file__))
handled = 0
for line in sys.stdin:
    request = json.loads(line)
    if request.get("command") == "hold":
        open(os.path.join(here, "holding"), "w").close()
        while not os.path.exists(os.path.join(here, "release")):
            time.sleep(0.05)
    handled += 1
    reply = {"requestId": request.get("requestId"), "ok": True, "data": {"handled": handled}}
    sys.stdout.write("__ZK_EXTENSION_RESPONSE__:" + json.dumps(reply) + "\n")
    sys.stdout.flush()
)PY";

std::size_t thread_count(pid_t pid) {
    const std::string status = test::read_file(fs::path("/proc") / std::to_string(pid) / "status");
    const std::size_t at = status.find("Threads:");
    return at == std::string::npos ? 0 : std::stoul(status.substr(at + 8));
}

// The handled count of an answer, wherever the reply puts it.
std::optional<int> handled_count(const Json& answer) {
    const std::string text = answer.dump();
    const std::size_t at = text.find("\"handled\":");
    if (at == std::string::npos) return std::nullopt;
    return std::stoi(text.substr(at + 10));
}

// Commands queued for a busy runtime wait without a thread each: the core's
// threads come back near what they were idle while the runtime stays busy,
// other calls answer, and once the runtime is free the queued commands run
// one at a time and are answered in the order they ran.
TEST_F(WaitingLanes, CommandsQueuedForABusyRuntimeHoldNoThreadAndRunInTurn) {
    constexpr int kQueued = 40;
    const fs::path bridge =
        testing::write_python_extension(root.path() / "queue", "queue-bridge", "python-bridge", kReleasedRuntime);
    const Json folder = {{"folderPath", bridge.string()}};
    Core core(root.path());
    const int start = core.send("start_extension_runtime", folder);
    ASSERT_TRUE(core.answered_within(start, 30s));
    ASSERT_TRUE(core.answer(start).value("ok", false)) << core.answer(start).dump();
    const pid_t pid = core.child().pid();
    const std::size_t idle = thread_count(pid);

    const int hold = core.send("run_extension_command", {{"folderPath", bridge.string()}, {"command", "hold"}});
    ASSERT_TRUE(core.pump_until([&] { return fs::exists(bridge / "holding"); }, 30s));
    std::vector<int> queued;
    for (int i = 0; i < kQueued; ++i)
        queued.push_back(core.send("run_extension_command",
                                   {{"folderPath", bridge.string()}, {"command", "ping"}, {"payload", {{"n", i}}}}));
    const int unrelated = unrelated_call(core);
    EXPECT_TRUE(core.answered_within(unrelated, kPrompt)) << "an unrelated call waited behind the queued commands";
    // Threads that took a queued command end once idle (after 10 s): what
    // stays is the one exchange in progress, not one per command.
    std::size_t threads = 0;
    EXPECT_TRUE(core.pump_until(
        [&] {
            threads = thread_count(pid);
            return threads <= idle + 12;
        },
        40s))
        << threads << " threads, " << idle << " when idle";
    EXPECT_FALSE(core.answered(hold));
    EXPECT_EQ(std::ranges::count_if(queued, [&](int id) { return core.answered(id); }), 0);

    test::write_file(bridge / "release", "");
    ASSERT_TRUE(core.pump_until([&] { return core.answered(hold) && core.all_answered(queued); }, 30s));
    // Each ran once, one after another, and its answer came in that turn.
    std::vector<int> handled;
    for (int id : core.answer_order()) {
        if (id != hold && std::ranges::find(queued, id) == queued.end()) continue;
        EXPECT_TRUE(core.answer(id).value("ok", false)) << core.answer(id).dump();
        handled.push_back(handled_count(core.answer(id)).value_or(-1));
    }
    // The runtime's first command was the start's health check.
    std::vector<int> expected(kQueued + 1);
    std::iota(expected.begin(), expected.end(), 2);
    auto text = [](const std::vector<int>& list) {
        std::string out;
        for (int n : list) out += std::to_string(n) + " ";
        return out;
    };
    EXPECT_EQ(text(handled), text(expected));
    EXPECT_EQ(core.stop(kStopBound), 0) << test::read_file(root.path() / "core-stderr.txt");
}

// Starts the image-editor bridge and registers a plug-in that never answers.
void start_bridge_with_a_silent_plugin(Core& core, std::uint16_t& port, std::unique_ptr<test::RawConnection>& plugin) {
    const int started = core.send("start_ps_server", Json::object());
    ASSERT_TRUE(core.answered_within(started, 30s));
    ASSERT_TRUE(core.answer(started).value("ok", false)) << core.answer(started).dump();
    port = core.answer(started).at("value").get<std::uint16_t>();
    const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    plugin = std::make_unique<test::RawConnection>(port);
    ASSERT_TRUE(plugin->send("POST /api/ps/register HTTP/1.1\r\n" + host + "Content-Length: 0\r\n\r\n"));
    const auto registered = plugin->read(10s);
    ASSERT_TRUE(registered);
    ASSERT_NE(registered->body.find("\"registered\":true"), std::string::npos) << registered->body;
}

// A plug-in that registered and never answers: the page's selection calls and
// the bridge's own forwarded requests wait, other calls answer, and a stop
// ends the waits.
TEST_F(WaitingLanes, EditorRequestsWaitingOnASilentPluginLeaveCallsAnsweringAndEndWithTheStop) {
    Core core(root.path());
    std::uint16_t port = 0;
    std::unique_ptr<test::RawConnection> plugin;
    ASSERT_NO_FATAL_FAILURE(start_bridge_with_a_silent_plugin(core, port, plugin));
    const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";

    std::vector<int> selections;
    for (int i = 0; i < 40; ++i)
        selections.push_back(core.send(i % 2 == 0 ? "get_ps_selection" : "get_ps_selection_image", Json::object()));
    std::vector<std::unique_ptr<test::RawConnection>> forwarded;
    for (int i = 0; i < 40; ++i) {
        forwarded.push_back(std::make_unique<test::RawConnection>(port));
        ASSERT_TRUE(forwarded.back()->send("GET /api/ps/get-selection HTTP/1.1\r\n" + host + "\r\n"));
    }

    const int unrelated = unrelated_call(core);
    EXPECT_TRUE(core.answered_within(unrelated, kPrompt)) << "an unrelated call waited behind the bridge";
    const int status = core.send("get_ps_server_status", Json::object());
    EXPECT_TRUE(core.answered_within(status, kPrompt));
    EXPECT_FALSE(core.answered(selections.front()));

    EXPECT_EQ(core.stop(kStopBound), 0) << test::read_file(root.path() / "core-stderr.txt");
    for (int id : selections) EXPECT_TRUE(core.answered(id));
}

// The door's bound counts lines the host has not read, not calls still
// running: ten thousand selection calls waiting on a silent plug-in leave a
// listing and a save answering for a host that reads everything.
TEST_F(WaitingLanes, TenThousandEditorWaitsLeaveTheDoorOpen) {
    Core core(root.path());
    std::uint16_t port = 0;
    std::unique_ptr<test::RawConnection> plugin;
    ASSERT_NO_FATAL_FAILURE(start_bridge_with_a_silent_plugin(core, port, plugin));

    constexpr int kWaits = 10'000;
    std::vector<int> selections;
    selections.reserve(kWaits);
    for (int i = 0; i < kWaits; ++i) selections.push_back(core.send("get_ps_selection", Json::object()));

    // The calls behind the waits are read once the door has read the waits
    // (a few seconds on a slow build), long before the waits' own 90 s
    // time-out, which was the only thing that opened a closed door.
    const fs::path saved = root.path() / "saved.txt";
    const auto list_and_save = [&](std::string_view content, std::chrono::milliseconds limit) {
        const int listing = core.send("list_project_summaries", Json::object());
        const int save = core.send("save_text_file", Json{{"path", saved.string()}, {"content", content}});
        EXPECT_TRUE(core.answered_within(listing, limit)) << "a listing waited behind the bridge's waits";
        EXPECT_TRUE(core.answered_within(save, limit)) << "a save waited behind the bridge's waits";
        if (!core.answered(save)) return;
        EXPECT_TRUE(core.answer(save).value("ok", false)) << core.answer(save).dump();
        EXPECT_EQ(test::read_file(saved), content);
    };
    list_and_save("first", 30s);
    // With the waits all taken and still running, the next calls are prompt.
    list_and_save("kept", kPrompt);
    EXPECT_FALSE(core.answered(selections.back()));

    EXPECT_EQ(core.stop(kStopBound), 0) << test::read_file(root.path() / "core-stderr.txt");
    EXPECT_TRUE(core.all_answered(selections));
}

// Images sent to the editor from a file system that stops answering hold
// only their own sends: their reads wait off the fibers' carriers, so a fetch
// of a local server that answers at once still answers.
TEST_F(WaitingLanes, ImageSendsFromAStalledFileSystemLeaveFetchesAnswering) {
    test::StalledFuse share(root.path() / "share");
    if (!share.unavailable().empty()) GTEST_SKIP() << share.unavailable();
    test::FakeHttpServer quick;
    quick.set_default(test::Reply::text("quick"));
    Core core(root.path());
    std::uint16_t port = 0;
    std::unique_ptr<test::RawConnection> plugin;
    ASSERT_NO_FATAL_FAILURE(start_bridge_with_a_silent_plugin(core, port, plugin));

    constexpr int kSends = 70;
    std::vector<int> sends;
    for (int i = 0; i < kSends; ++i) {
        const fs::path image =
            share.mount_point() / (std::string(test::StalledFuse::kHeldRead) + "-" + std::to_string(i) + ".png");
        sends.push_back(core.send("send_image_to_photoshop", {{"imagePath", image.string()}}));
    }
    ASSERT_TRUE(core.pump_until([&] { return share.held() >= kSends; }, 30s)) << "held: " << share.held();

    const int fetch = core.send("fetch_remote_text", {{"url", quick.url("/t")}});
    EXPECT_TRUE(core.answered_within(fetch, kPrompt)) << "a fetch waited behind the image reads";
    if (core.answered(fetch)) {
        EXPECT_TRUE(core.answer(fetch).value("ok", false)) << core.answer(fetch).dump();
    }
    EXPECT_FALSE(core.answered(sends.front()));
    // The core is killed before the file system goes (declared after it).
}

// Service calls on a service that never answers, or that sends two bytes a
// second for ever, wait on the waits lane: other calls answer; a stop ends
// every such wait at once, each call is answered and the core ends within
// its bound. (A paid create runs on through the stop's drain instead: see
// paid_creates_stop_test.cpp.)
TEST_F(WaitingLanes, ServiceCallsOnASilentServiceLeaveCallsAnsweringAndEndWithTheStop) {
    struct Case {
        std::string name;
        bool trickle;
        // The arguments of the i-th call, given the fake's URL of a path.
        std::function<std::pair<std::string, Json>(int i, const std::function<std::string(std::string)>& url)> call;
    };
    const Case cases[] = {
        {"gpt_best query", false,
         [](int, const auto& url) {
             return std::pair{std::string("get_gpt_best_video_task"), Json{{"payload",
                                                                            {{"provider_id", "mirevo"},
                                                                             {"api_key", "sk-lanes-key"},
                                                                             {"base_url", url("/v1")},
                                                                             {"task_id", "t-1"}}}}};
         }},
        {"Midjourney query", false,
         [](int i, const auto&) {
             return std::pair{std::string("query_midjourney_tasks"),
                              Json{{"payload",
                                    {{"provider_id", "comfly"},
                                     {"api_key", "sk-lanes-key"},
                                     {"task_ids", {"t-" + std::to_string(i)}}}}}};
         }},
        {"seedance query", false,
         [](int i, const auto&) {
             return std::pair{
                 std::string("get_seedance_video_task"),
                 Json{{"payload", {{"api_key", "sk-lanes-key"}, {"task_id", "cgt-" + std::to_string(i)}}}}};
         }},
        {"remote text", false,
         [](int, const auto& url) {
             return std::pair{std::string("fetch_remote_text"), Json{{"url", url("/t")}}};
         }},
        {"trickling remote text", true,
         [](int, const auto& url) {
             return std::pair{std::string("fetch_remote_text"), Json{{"url", url("/t")}}};
         }},
        {"trickling download", true,
         [](int i, const auto& url) {
             return std::pair{std::string("download_remote_file"),
                              Json{{"url", url("/d")}, {"relativeTarget", "slow-" + std::to_string(i) + ".bin"}}};
         }},
    };
    constexpr int kCalls = 40;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const test::TempDir home;
        testing::make_child_home(home.path());
        test::FakeHttpServer service;
        if (c.trickle) {
            test::Reply trickle = test::Reply::text("");
            for (int i = 0; i < 600; ++i) trickle.then(500ms, "ab");
            service.set_default(trickle);
        } else {
            service.set_default(test::Reply::stall());
        }
        const auto overrides = test::write_service_overrides(
            home.path(), {{"https://api.comfly.example", &service}, {"https://ark.cn-beijing.volces.com", &service}});
        Core core(home.path(), overrides.env_entries());
        const auto url = [&](std::string path) { return service.url(path); };
        std::vector<int> calls;
        for (int i = 0; i < kCalls; ++i) {
            auto [command, args] = c.call(i, url);
            calls.push_back(core.send(command, std::move(args)));
        }
        ASSERT_TRUE(service.wait_for_requests(kCalls, 60'000ms)) << "requests: " << service.request_count();

        const int unrelated = unrelated_call(core);
        EXPECT_TRUE(core.answered_within(unrelated, kPrompt)) << "an unrelated call waited behind the service calls";
        EXPECT_FALSE(core.answered(calls.front()));

        const auto begun = std::chrono::steady_clock::now();
        EXPECT_EQ(core.stop(kStopBound), 0) << test::read_file(home.path() / "core-stderr.txt");
        EXPECT_LT(std::chrono::steady_clock::now() - begun, kStopBound);
        for (int id : calls) {
            ASSERT_TRUE(core.answered(id)) << "call " << id << " got no answer before the core ended";
            EXPECT_FALSE(core.answer(id).value("ok", true)) << core.answer(id).dump();
        }
    }
}

// More service waits than their lane's bound, of three kinds on a silent
// service (Midjourney polls, remote fetches, text streams), queue only behind
// their own kind: file commands (a listing, a save) answer at once, and so do
// a cancel and an unrelated call.
TEST_F(WaitingLanes, ServiceWaitsBeyondTheirLaneLeaveFileCommandsAnswering) {
    constexpr int kEach = 400;  // 1,200 waits: more than a lane holds at once
    test::FakeHttpServer service;
    service.set_default(test::Reply::stall());
    const auto overrides = test::write_service_overrides(root.path(), {{"https://api.comfly.example", &service}});
    Core core(root.path(), overrides.env_entries());
    const Json request = stream_request(service.url("/v1/"));
    std::vector<int> waits;
    for (int i = 0; i < kEach; ++i) {
        const std::string n = std::to_string(i);
        waits.push_back(core.send(
            "query_midjourney_tasks",
            {{"payload", {{"provider_id", "comfly"}, {"api_key", "sk-lanes-key"}, {"task_ids", {"t-" + n}}}}}));
        waits.push_back(core.send("fetch_remote_text", {{"url", service.url("/t/" + n)}}));
        waits.push_back(core.send("start_text_stream",
                                  {{"requestId", "r-" + n}, {"request", request}, {"onEvent", "__CHANNEL__:" + n}}));
    }
    // A lane's worth reach the service; the rest queue behind them.
    ASSERT_TRUE(core.pump_until([&] { return service.request_count() >= 1000; }, 120s))
        << "requests: " << service.request_count();

    const int listing = core.send("list_asset_libraries", Json::object());
    const fs::path saved = root.path() / "saved.txt";
    const int save = core.send("save_text_file", {{"path", saved.string()}, {"content", "kept"}});
    const int unrelated = unrelated_call(core);
    EXPECT_TRUE(core.pump_until(
        [&] {
            return core.all_answered({listing, save, unrelated});
        },
        kPrompt))
        << "a file command waited behind the service waits";
    if (core.answered(save)) {
        EXPECT_TRUE(core.answer(save).value("ok", false)) << core.answer(save).dump();
        EXPECT_EQ(test::read_file(saved), "kept");
    }
    if (core.answered(listing)) {
        EXPECT_TRUE(core.answer(listing).value("ok", false)) << core.answer(listing).dump();
    }
    const int cancel = core.send("cancel_text_stream", {{"requestId", "r-3"}});
    EXPECT_TRUE(core.answered_within(cancel, kPrompt)) << "the cancel waited behind the service waits";
    EXPECT_FALSE(core.answered(waits.front()));

    const auto begun = std::chrono::steady_clock::now();
    EXPECT_EQ(core.stop(kStopBound), 0) << test::read_file(root.path() / "core-stderr.txt");
    EXPECT_LT(std::chrono::steady_clock::now() - begun, kStopBound);
}

// Synchronous commands that read a file on a file system that stops
// answering hold only their own call: the next calls, synchronous and
// asynchronous, answer.
TEST_F(WaitingLanes, SynchronousFileReadsOnAStalledFileSystemHoldOnlyTheirOwnCall) {
    test::StalledFuse share(root.path() / "share");
    if (!share.unavailable().empty()) GTEST_SKIP() << share.unavailable();
    Core core(root.path());

    const int scan =
        core.send("scan_quorvane_script_package", {{"rootPath", (share.mount_point() / "held-walk-scan").string()}});
    const Json output = {{"projectId", "p1"},
                         {"projectName", "P"},
                         {"mediaType", "image"},
                         {"sourcePath", (share.mount_point() / "held-walk-record.png").string()},
                         {"fileName", "record.png"}};
    const int record = core.send("record_generation_output", {{"payload", output}});
    // Skills and extension packages a user named.
    const int package =
        core.send("read_extension_package", {{"folderPath", (share.mount_point() / "held-walk-package").string()}});
    const int skill =
        core.send("import_local_skill_directory", {{"path", (share.mount_point() / "held-walk-skill").string()}});
    const int skill_file =
        core.send("import_local_skill_file", {{"path", (share.mount_point() / "held-walk-skill.md").string()}});
    ASSERT_TRUE(core.pump_until([&] { return share.held() >= 5; }, 10s)) << "held: " << share.held();

    const int sync_call = core.send("list_project_summaries", Json::object());
    EXPECT_TRUE(core.answered_within(sync_call, kPrompt)) << "a synchronous call waited behind the stalled reads";
    const int async_call = unrelated_call(core);
    EXPECT_TRUE(core.answered_within(async_call, kPrompt)) << "an asynchronous call waited behind the stalled reads";
    for (const int stalled : {scan, record, package, skill, skill_file}) EXPECT_FALSE(core.answered(stalled));
    // The core is killed before the file system goes (declared after it).
}

// Commands that look at paths the page or another program named (style
// template images, a drag's source, the files on the clipboard) hold only
// their own call when those lie on a file system that stops answering.
TEST_F(WaitingLanes, PathsNamedByThePageOrTheClipboardOnAStalledFileSystemHoldOnlyTheirOwnCall) {
    test::StalledFuse share(root.path() / "share");
    if (!share.unavailable().empty()) GTEST_SKIP() << share.unavailable();
    const fs::path bin = root.path() / "bin";
    test::write_fake_executable(bin, "xclip",
                                "printf 'file://" + (share.mount_point() / "held-walk-clip.png").string() + "\\n'");
    Core core(root.path(), {"PATH=" + bin.string() + ":/usr/bin:/bin", "DISPLAY=:99"});

    const int style = core.send("sync_style_template_image_refs",
                                {{"paths", Json::array({(share.mount_point() / "held-walk-style.png").string()})}});
    const int drag =
        core.send("start_system_file_drag", {{"sourcePath", (share.mount_point() / "held-walk-drag.mp4").string()}});
    const int clipboard = core.send("read_system_clipboard_file_paths", Json::object());
    ASSERT_TRUE(core.pump_until([&] { return share.held() >= 3; }, 10s)) << "held: " << share.held();

    const int sync_call = core.send("list_project_summaries", Json::object());
    EXPECT_TRUE(core.answered_within(sync_call, kPrompt)) << "a synchronous call waited behind the stalled paths";
    const int async_call = unrelated_call(core);
    EXPECT_TRUE(core.answered_within(async_call, kPrompt)) << "an asynchronous call waited behind the stalled paths";
    for (const int stalled : {style, drag, clipboard}) EXPECT_FALSE(core.answered(stalled));
    // The core is killed before the file system goes (declared after it).
}

// A storage move or adoption whose target lies on a file system that stops
// answering holds only its own call: a read, a save (which would wait for a
// switch of the root) and an unrelated call answer beside it.
TEST_F(WaitingLanes, AStorageSwitchToAStalledFileSystemHoldsOnlyItsOwnCall) {
    test::StalledFuse share(root.path() / "share");
    if (!share.unavailable().empty()) GTEST_SKIP() << share.unavailable();
    Core core(root.path());

    const int move = core.send("migrate_storage",
                               {{"newPath", (share.mount_point() / "held-walk-move").string()}, {"deleteOld", false}});
    const int adopt =
        core.send("adopt_existing_storage_path", {{"newPath", (share.mount_point() / "held-walk-adopt").string()}});
    ASSERT_TRUE(core.pump_until([&] { return share.held() >= 2; }, 10s)) << "held: " << share.held();

    const int sync_call = core.send("get_storage_info", Json::object());
    EXPECT_TRUE(core.answered_within(sync_call, kPrompt)) << "a synchronous call waited behind the stalled switch";
    const Json record = {
        {"id", "p-lanes"},      {"name", "P"},         {"projectType", "storyboard"}, {"createdAt", 1},
        {"updatedAt", 2},       {"nodeCount", 0},      {"nodesJson", "[]"},           {"edgesJson", "[]"},
        {"viewportJson", "{}"}, {"historyJson", "{}"}, {"colorLabelsJson", "{}"}};
    const int save = core.send("upsert_project_record", {{"record", record}});
    EXPECT_TRUE(core.answered_within(save, kPrompt)) << "a save waited behind the stalled switch";
    if (core.answered(save)) {
        EXPECT_TRUE(core.answer(save).value("ok", false)) << core.answer(save).dump();
    }
    const int async_call = unrelated_call(core);
    EXPECT_TRUE(core.answered_within(async_call, kPrompt)) << "an asynchronous call waited behind the stalled switch";
    EXPECT_FALSE(core.answered(move));
    EXPECT_FALSE(core.answered(adopt));
    // The core is killed before the file system goes (declared after it).
}

// Asset work whose files lie on a file system that stops answering waits on
// the waits lane: 40 imports of such a file, or 40 listings while one stored
// item names one, leave other calls answering.
TEST_F(WaitingLanes, AssetWorkOnAStalledFileSystemLeavesCallsAnswering) {
    enum class Work { Imports, Listings };
    for (const Work work : {Work::Imports, Work::Listings}) {
        SCOPED_TRACE(work == Work::Imports ? "imports" : "listings");
        const test::TempDir home;
        testing::make_child_home(home.path());
        const fs::path held = home.path() / "share" / "held-walk-asset.png";
        const fs::path png = home.path() / "hat.png";
        test::write_file(png, testing::kOnePixelPng);
        auto item = [&](const Json& library_id, const fs::path& source) {
            return Json{{"payload",
                         {{"libraryId", library_id},
                          {"category", "prop"},
                          {"mediaType", "image"},
                          {"name", "Hat"},
                          {"description", ""},
                          {"tags", Json::array()},
                          {"sourcePath", source.string()},
                          {"aspectRatio", "1:1"}}}};
        };
        Json library_id;
        {
            Core setup(home.path());
            const int library = setup.send("create_asset_library", {{"payload", {{"name", "Lib"}}}});
            ASSERT_TRUE(setup.answered_within(library, 30s));
            ASSERT_TRUE(setup.answer(library).value("ok", false)) << setup.answer(library).dump();
            library_id = setup.answer(library).at("value").at("id");
            if (work == Work::Listings) {
                // One item whose stored source then names the stalled mount,
                // as an item kept on a share that went away does.
                const int created = setup.send("create_asset_item", item(library_id, png));
                const int storage = setup.send("get_storage_info", Json::object());
                ASSERT_TRUE(setup.pump_until([&] { return setup.all_answered({created, storage}); }, 30s));
                ASSERT_TRUE(setup.answer(created).value("ok", false)) << setup.answer(created).dump();
                const fs::path database =
                    fs::path(setup.answer(storage).at("value").at("currentPath").get<std::string>()) / "projects.db";
                ASSERT_EQ(setup.stop(kStopBound), 0);
                auto db = sqlite::Database::open(database);
                ASSERT_TRUE(db) << db.error().message;
                ASSERT_TRUE(db->execute("UPDATE asset_items SET source_path = '" + held.string() + "'"));
            }
        }
        test::StalledFuse share(home.path() / "share");
        if (!share.unavailable().empty()) GTEST_SKIP() << share.unavailable();
        Core core(home.path());
        std::vector<int> calls;
        for (int i = 0; i < 40; ++i)
            calls.push_back(work == Work::Imports ? core.send("create_asset_item", item(library_id, held))
                                                  : core.send("list_asset_libraries", Json::object()));
        ASSERT_TRUE(core.pump_until([&] { return share.held() >= 1; }, 10s)) << "held: " << share.held();

        const int unrelated = unrelated_call(core);
        EXPECT_TRUE(core.answered_within(unrelated, kPrompt)) << "an unrelated call waited behind the asset work";
        const int listing = core.send("list_project_summaries", Json::object());
        EXPECT_TRUE(core.answered_within(listing, kPrompt));
        EXPECT_FALSE(core.answered(calls.front()));
        // The core is killed before the file system goes (declared after it).
    }
}

// Starts the runtime of `bridge` and sends it "hold", which keeps its
// exchange busy: answers the runtime's pid.
std::optional<int> start_busy_runtime(Core& core, const fs::path& bridge) {
    const int start = core.send("start_extension_runtime", {{"folderPath", bridge.string()}});
    if (!core.answered_within(start, 30s) || !core.answer(start).value("ok", false)) {
        ADD_FAILURE() << (core.answered(start) ? core.answer(start).dump() : "no answer to the start");
        return std::nullopt;
    }
    (void)core.send("run_extension_command", {{"folderPath", bridge.string()}, {"command", "hold"}});
    if (!core.pump_until([&] { return fs::exists(bridge / "holding"); }, 30s)) return std::nullopt;
    return core.answer(start).at("value").at("pid").get<int>();
}

// A runtime killed while commands wait behind its busy one: the busy one and
// every queued one get one answer each, at once, and the runtime is not
// started for the next.
TEST_F(WaitingLanes, ARuntimeKilledWithCommandsQueuedAnswersEachOnce) {
    const fs::path bridge =
        testing::write_python_extension(root.path() / "killed", "killed-bridge", "python-bridge", kHoldingRuntime);
    Core core(root.path());
    const std::optional<int> pid = start_busy_runtime(core, bridge);
    ASSERT_TRUE(pid);
    std::vector<int> queued;
    for (int i = 0; i < 40; ++i)
        queued.push_back(core.send("run_extension_command", {{"folderPath", bridge.string()}, {"command", "ping"}}));
    const int unrelated = unrelated_call(core);
    ASSERT_TRUE(core.answered_within(unrelated, kPrompt));

    ASSERT_EQ(::kill(*pid, SIGKILL), 0);
    ASSERT_TRUE(core.pump_until([&] { return core.all_answered(queued); }, 30s));
    for (int id : queued) {
        EXPECT_NE(core.answer(id).dump().find("'killed-bridge' is not started"), std::string::npos)
            << core.answer(id).dump();
    }
    std::map<int, int> answers;
    for (int id : core.answer_order()) ++answers[id];
    EXPECT_TRUE(std::ranges::all_of(answers, [](const auto& entry) { return entry.second == 1; }));
    EXPECT_EQ(core.stop(kStopBound), 0) << test::read_file(root.path() / "core-stderr.txt");
}

// A stop with several runtimes busy stops them side by side: one bounded wait
// (10 s) and the kill, not one per runtime, so the core ends in order and
// leaves none of them running.
TEST_F(WaitingLanes, AStopWithSeveralBusyRuntimesEndsThemAllWithinOneWait) {
    Core core(root.path());
    std::vector<int> pids;
    std::vector<int> queued;
    for (int n = 0; n < 4; ++n) {
        const std::string name = "busy-" + std::to_string(n);
        const fs::path bridge =
            testing::write_python_extension(root.path() / name, name, "python-bridge", kHoldingRuntime);
        const std::optional<int> pid = start_busy_runtime(core, bridge);
        ASSERT_TRUE(pid);
        pids.push_back(*pid);
        for (int i = 0; i < 5; ++i)
            queued.push_back(
                core.send("run_extension_command", {{"folderPath", bridge.string()}, {"command", "ping"}}));
    }
    const int unrelated = unrelated_call(core);
    ASSERT_TRUE(core.answered_within(unrelated, kPrompt));
    const auto stopped = std::chrono::steady_clock::now();
    // The wait and the kill, with room for a loaded machine; one after
    // another they took 35 s and the stop was cut short.
    EXPECT_EQ(core.stop(28s), 0) << test::read_file(root.path() / "core-stderr.txt");
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, 28s);
    // Each queued command answered once, as never run.
    for (int id : queued) {
        ASSERT_TRUE(core.answered(id)) << id;
        EXPECT_NE(core.answer(id).dump().find("was stopped before the command ran"), std::string::npos)
            << core.answer(id).dump();
    }
    std::map<int, int> answers;
    for (int id : core.answer_order()) ++answers[id];
    EXPECT_TRUE(std::ranges::all_of(answers, [](const auto& entry) { return entry.second == 1; }));
    for (int pid : pids) {
        if (test::within(10s, [&] { return ::kill(pid, 0) != 0; })) continue;
        ADD_FAILURE() << "runtime " << pid << " outlived the core";
        ::kill(pid, SIGKILL);
    }
}

}  // namespace
}  // namespace quorvane::app::waiting_lanes
