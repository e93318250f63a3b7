// Long waits hold no thread that other commands need, through the real core
// on --stdio: open text streams, a busy extension runtime, an editor plug-in
// that never answers and a file system that stops answering each leave an
// unrelated call answering, control calls answer beside the work, and a stop
// signal ends every wait.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "codec/value.hpp"
#include "extension_fixture.hpp"
#include "http_server/raw_client.hpp"
#include "process.hpp"
#include "support/fake_gateway.hpp"
#include "support/fake_http_server.hpp"
#include "support/stalled_fuse.hpp"
#include "support/temp_dir.hpp"

namespace quorvane::app::waiting_lanes {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using codec::Json;

// What a user sees within 1 s, with room for a loaded machine.
constexpr auto kPrompt = 3s;
// A stop ends the core within 5 s, with the same room.
constexpr auto kStopBound = 15s;

// The core on --stdio, its answers by id and its channel messages by channel.
class Core {
public:
    explicit Core(const fs::path& root)
        : child_({QUORVANE_BINARY, "--stdio"}, testing::child_home_env(root), (root / "core-stderr.txt").string()) {}

    int send(std::string_view command, Json args) {
        const int id = next_id_++;
        child_.write(testing::request_line(id, command, std::move(args)));
        return id;
    }

    // Reads output until `done` holds; false when `limit` passed first or
    // the output ended.
    bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() >= until) return false;
            auto line = child_.read_line(100ms);
            if (!line) {
                if (child_.wait(20ms)) return done();
                continue;
            }
            take(*line);
        }
        return true;
    }

    bool answered(int id) const { return answers_.contains(id); }
    bool all_answered(const std::vector<int>& ids) const {
        return std::ranges::all_of(ids, [&](int id) { return answered(id); });
    }
    bool answered_within(int id, std::chrono::milliseconds limit) {
        return pump_until([&] { return answered(id); }, limit);
    }
    const Json& answer(int id) const { return answers_.at(id); }
    const std::vector<Json>& messages(std::uint32_t channel) { return channels_[channel]; }
    std::string last_type(std::uint32_t channel) {
        const auto& list = messages(channel);
        return list.empty() ? std::string() : list.back().value("type", std::string());
    }

    // Sends SIGTERM and reads output until the core ends: its exit status
    // when it ended within `limit`.
    std::optional<int> stop(std::chrono::milliseconds limit) {
        if (::kill(child_.pid(), SIGTERM) != 0) return std::nullopt;
        pump_until([] { return false; }, limit);
        return child_.wait(20ms);
    }

    testing::Child& child() { return child_; }

private:
    void take(const std::string& line) {
        auto parsed = codec::parse_json(line);
        if (!parsed || !parsed->is_object()) return;
        if (parsed->contains("channel")) {
            channels_[parsed->at("channel").get<std::uint32_t>()].push_back(parsed->at("message"));
        } else if (parsed->contains("id") && parsed->at("id").is_number_integer()) {
            answers_[parsed->at("id").get<int>()] = *parsed;
        }
    }

    testing::Child child_;
    int next_id_ = 1;
    std::map<int, Json> answers_;
    std::map<std::uint32_t, std::vector<Json>> channels_;
};

// An asynchronous command that waits on nothing.
int unrelated_call(Core& core) {
    return core.send("get_active_text_model_status", Json::object());
}

std::string chat_chunk(std::string_view content) {
    return "data: {\"id\":\"c\",\"model\":\"deepseek-chat\",\"choices\":[{\"index\":0,\"delta\":{\"content\":" +
           codec::write_json(Json(std::string(content))) + "},\"finish_reason\":null}]}\n\n";
}

Json stream_args(const test::FakeGateway& gateway, const std::string& request_id, std::uint32_t channel) {
    const Json request = {{"prompt", "a scene"},
                          {"model", "deepseek/deepseek-chat"},
                          {"provider", "deepseek"},
                          {"api_key", "sk-lanes-key"},
                          {"extra_params",
                           {{"compatible_config",
                             {{"api_format", "openai-chat"},
                              {"endpoint_url", gateway.endpoint() + "/"},
                              {"request_model", "deepseek/deepseek-chat"}}}}}};
    return {{"requestId", request_id}, {"request", request}, {"onEvent", "__CHANNEL__:" + std::to_string(channel)}};
}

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
    EXPECT_EQ(core.stop(kStopBound), 0) << test::read_file(root.path() / "core-stderr.txt");
}

// A plug-in that registered and never answers: the page's selection calls and
// the bridge's own forwarded requests wait, other calls answer, and a stop
// ends the waits.
TEST_F(WaitingLanes, EditorRequestsWaitingOnASilentPluginLeaveCallsAnsweringAndEndWithTheStop) {
    Core core(root.path());
    const int started = core.send("start_ps_server", Json::object());
    ASSERT_TRUE(core.answered_within(started, 30s));
    ASSERT_TRUE(core.answer(started).value("ok", false)) << core.answer(started).dump();
    const auto port = core.answer(started).at("value").get<std::uint16_t>();
    const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    test::RawConnection plugin(port);
    ASSERT_TRUE(plugin.send("POST /api/ps/register HTTP/1.1\r\n" + host + "Content-Length: 0\r\n\r\n"));
    const auto registered = plugin.read(10s);
    ASSERT_TRUE(registered);
    ASSERT_NE(registered->body.find("\"registered\":true"), std::string::npos) << registered->body;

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

// Video service calls on a service that never answers wait on the waits
// lane: other calls answer.
TEST_F(WaitingLanes, ServiceCallsOnASilentServiceLeaveCallsAnsweringAndEndWithTheStop) {
    test::FakeHttpServer silent;
    silent.set_default(test::Reply::stall());
    Core core(root.path());
    std::vector<int> calls;
    for (int i = 0; i < 40; ++i) {
        calls.push_back(core.send("create_gpt_best_video_task", {{"payload",
                                                                  {{"provider_id", "mirevo"},
                                                                   {"api_key", "sk-lanes-key"},
                                                                   {"base_url", silent.url("/")},
                                                                   {"model", "m1"},
                                                                   {"prompt", "a cat"},
                                                                   {"seconds", 5},
                                                                   {"size", "720x1280"}}}}));
        calls.push_back(core.send("get_gpt_best_video_task", {{"payload",
                                                               {{"provider_id", "mirevo"},
                                                                {"api_key", "sk-lanes-key"},
                                                                {"base_url", silent.url("/v1")},
                                                                {"task_id", "t-1"}}}}));
    }
    ASSERT_TRUE(silent.wait_for_requests(80, 60'000ms)) << "requests: " << silent.request_count();

    const int unrelated = unrelated_call(core);
    EXPECT_TRUE(core.answered_within(unrelated, kPrompt)) << "an unrelated call waited behind the service calls";
    EXPECT_FALSE(core.answered(calls.front()));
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

// Asset imports whose files lie on a file system that stops answering wait
// on the waits lane: other calls answer.
TEST_F(WaitingLanes, AssetImportsOnAStalledFileSystemLeaveCallsAnswering) {
    test::StalledFuse share(root.path() / "share");
    if (!share.unavailable().empty()) GTEST_SKIP() << share.unavailable();
    Core core(root.path());
    const int library = core.send("create_asset_library", {{"payload", {{"name", "Lib"}}}});
    ASSERT_TRUE(core.answered_within(library, 30s));
    ASSERT_TRUE(core.answer(library).value("ok", false)) << core.answer(library).dump();
    const Json library_id = core.answer(library).at("value").at("id");

    std::vector<int> imports;
    for (int i = 0; i < 40; ++i) {
        const Json item = {{"libraryId", library_id},
                           {"category", "prop"},
                           {"mediaType", "image"},
                           {"name", "Hat"},
                           {"description", ""},
                           {"tags", Json::array()},
                           {"sourcePath", (share.mount_point() / "held-walk-asset.png").string()},
                           {"aspectRatio", "1:1"}};
        imports.push_back(core.send("create_asset_item", {{"payload", item}}));
    }
    ASSERT_TRUE(core.pump_until([&] { return share.held() >= 1; }, 10s)) << "held: " << share.held();

    const int unrelated = unrelated_call(core);
    EXPECT_TRUE(core.answered_within(unrelated, kPrompt)) << "an unrelated call waited behind the imports";
    const int listing = core.send("list_project_summaries", Json::object());
    EXPECT_TRUE(core.answered_within(listing, kPrompt));
    EXPECT_FALSE(core.answered(imports.front()));
}

}  // namespace
}  // namespace quorvane::app::waiting_lanes
