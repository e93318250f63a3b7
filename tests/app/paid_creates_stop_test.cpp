// Paid creates (gpt_best and Seedance videos, Midjourney's imagine, one-shot images) through the real core on --stdio
// when the host quits (its input closed, then SIGTERM): a create the service takes answers its task id to the host,
// even when the answer comes after the stop began; one still unanswered when the stop's drain ends is answered "may
// have been taken"; and none is sent once the stop has begun.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "codec/value.hpp"
#include "core_lines.hpp"
#include "process.hpp"
#include "support/fake_http_server.hpp"
#include "support/service_overrides.hpp"
#include "support/temp_dir.hpp"

namespace quorvane::app::paid_creates_stop {
namespace {

using namespace std::chrono_literals;
using codec::Json;
using test::Reply;

constexpr std::string_view kArk = "https://ark.cn-beijing.volces.com";
constexpr std::string_view kComfly = "https://api.comfly.example";

struct Create {
    std::string name;
    // The command and its arguments, given the fake's URL of a path.
    std::function<std::pair<std::string, Json>(const std::function<std::string(std::string)>& url)> call;
    // The service's answer naming the task, and the id the host must read
    // under `id_key` of the command's value.
    std::string answer;
    std::string task_id;
    std::string id_key = "task_id";
};

const Create kCreates[] = {
    {"gpt_best",
     [](const auto& url) {
         return std::pair{std::string("create_gpt_best_video_task"), Json{{"payload",
                                                                           {{"provider_id", "mirevo"},
                                                                            {"api_key", "sk-stop-key"},
                                                                            {"base_url", url("/")},
                                                                            {"model", "m1"},
                                                                            {"prompt", "a cat"},
                                                                            {"seconds", 5},
                                                                            {"size", "720x1280"}}}}};
     },
     R"({"task_id":"gb-task-1","status":"queued"})", "gb-task-1"},
    {"seedance",
     [](const auto&) {
         return std::pair{std::string("create_seedance_video_task"),
                          Json{{"payload",
                                {{"api_key", "sk-stop-key"},
                                 {"model", "seedance-1"},
                                 {"content", Json::array({{{"type", "text"}, {"text", "a cat"}}})}}}}};
     },
     R"({"id":"cgt-task-1"})", "cgt-task-1"},
    {"midjourney imagine",
     [](const auto&) {
         return std::pair{
             std::string("submit_midjourney_imagine"),
             Json{{"payload", {{"provider_id", "comfly"}, {"api_key", "sk-stop-key"}, {"prompt", "a cat"}}}}};
     },
     R"({"code":1,"description":"Submit success","result":"mj-task-1"})", "mj-task-1", "taskId"},
};

// A core with a drain of 8 s whose comfly service is `service`, its key set,
// and `count` one-shot image calls sent to it (none when the key was not taken).
struct OneShotCalls {
    OneShotCalls(const test::FakeHttpServer& service, std::size_t count) {
        testing::make_child_home(home.path());
        overrides = test::write_service_overrides(home.path(), {{std::string(kComfly), &service}});
        std::vector<std::string> env = overrides.env_entries();
        env.push_back("QUORVANE_STOP_DRAIN_SECONDS=8");
        core = std::make_unique<testing::CoreLines>(home.path(), std::move(env));
        const int key = core->send("set_api_key", Json{{"provider", "comfly"}, {"apiKey", "sk-stop-key"}});
        if (!core->pump_until([&] { return core->answered(key); }, 30s)) return;
        const Json request{
            {"request",
             {{"prompt", "a cat"}, {"model", "comfly/nano-banana-pro"}, {"size", "1K"}, {"aspect_ratio", "1:1"}}}};
        for (std::size_t i = 0; i < count; ++i) calls.push_back(core->send("generate_image", request));
    }

    test::TempDir home;
    test::ServiceOverridesFile overrides;
    std::unique_ptr<testing::CoreLines> core;
    std::vector<int> calls;
};

class PaidCreatesThroughTheStop : public ::testing::Test {
protected:
    // The core with a drain of `drain_seconds`, the create's command sent.
    struct Run {
        test::TempDir home;
        test::FakeHttpServer service;
        test::ServiceOverridesFile overrides;
        std::unique_ptr<testing::CoreLines> core;
        int call = 0;
    };
    static std::unique_ptr<Run> start(const Create& create, Reply reply, int drain_seconds) {
        auto run = std::make_unique<Run>();
        testing::make_child_home(run->home.path());
        run->service.set_default(std::move(reply));
        run->overrides = test::write_service_overrides(
            run->home.path(), {{std::string(kArk), &run->service}, {std::string(kComfly), &run->service}});
        std::vector<std::string> env = run->overrides.env_entries();
        env.push_back("QUORVANE_STOP_DRAIN_SECONDS=" + std::to_string(drain_seconds));
        run->core = std::make_unique<testing::CoreLines>(run->home.path(), std::move(env));
        auto [command, args] = create.call([&](std::string path) { return run->service.url(path); });
        run->call = run->core->send(command, std::move(args));
        return run;
    }
    // The host quits: its input ends, then SIGTERM.
    static void quit(Run& run) {
        run.core->child().close_input();
        ASSERT_EQ(::kill(run.core->child().pid(), SIGTERM), 0);
    }
    // Reads output until the core ends; its exit status.
    static std::optional<int> until_ended(Run& run, std::chrono::milliseconds limit) {
        run.core->pump_until([] { return false; }, limit);
        return run.core->child().wait(2s);
    }
};

// The service takes the task and names it 2.5 s after the stop began: the
// host reads the id.
TEST_F(PaidCreatesThroughTheStop, ACreateTakenWhileTheHostQuitsGivesItsTaskIdToTheHost) {
    for (const Create& create : kCreates) {
        SCOPED_TRACE(create.name);
        auto run = start(create, Reply::json(create.answer).with_delay(3s), 30);
        ASSERT_TRUE(run->service.wait_for_requests(1, 30'000ms));
        std::this_thread::sleep_for(500ms);
        quit(*run);
        EXPECT_EQ(until_ended(*run, 40s), 0) << test::read_file(run->home.path() / "core-stderr.txt");
        ASSERT_TRUE(run->core->answered(run->call)) << "the create got no answer before the core ended";
        const Json& answer = run->core->answer(run->call);
        ASSERT_EQ(answer.value("ok", false), true) << answer.dump();
        EXPECT_EQ(answer["value"][create.id_key], create.task_id) << answer.dump();
        EXPECT_EQ(run->service.request_count(), 1u);
    }
}

// A service that never answers holds the stop until its drain is about to
// end (of 8 s here, 2 s before); the host is told the task may have been taken, and the key is in
// no text it reads.
TEST_F(PaidCreatesThroughTheStop, ACreateUnansweredAtTheDrainsEndIsAnsweredAsMayHaveBeenTaken) {
    for (const Create& create : kCreates) {
        SCOPED_TRACE(create.name);
        auto run = start(create, Reply::stall(), 8);
        ASSERT_TRUE(run->service.wait_for_requests(1, 30'000ms));
        const auto quit_at = std::chrono::steady_clock::now();
        quit(*run);
        EXPECT_TRUE(until_ended(*run, 30s).has_value());
        const auto took = std::chrono::steady_clock::now() - quit_at;
        EXPECT_GE(took, 5s) << "the create was cut before the drain's end";
        EXPECT_LT(took, 20s);
        std::string logs;
        for (const auto& entry : std::filesystem::directory_iterator(run->home.path() / "tmp/quorvane/logs"))
            logs += test::read_file(entry.path());
        ASSERT_TRUE(run->core->answered(run->call)) << "the create got no answer before the core ended\n"
                                                    << logs << test::read_file(run->home.path() / "core-stderr.txt");
        const std::string answer = run->core->answer(run->call).dump();
        EXPECT_NE(answer.find("may have been taken"), std::string::npos) << answer;
        EXPECT_EQ(answer.find("sk-stop-key"), std::string::npos) << answer;
        EXPECT_NE(logs.find("may have been taken"), std::string::npos) << logs;
        EXPECT_EQ(logs.find("sk-stop-key"), std::string::npos);
    }
}

// Two hundred one-shot image calls wait between polls on tasks the service
// took when the host quits: the stop's cut wakes every wait at once, and each
// call is answered, before the core ends, with its task's id as one the
// service may have taken, since this road keeps the id nowhere else.
TEST_F(PaidCreatesThroughTheStop, EveryPaidImageWaitIsAnsweredWithItsTaskIdBeforeTheCoreEnds) {
    constexpr int kCalls = 200;
    test::FakeHttpServer service;
    std::atomic<int> created = 0;
    service.on("POST", "/v1/images/generations", [&](const test::RecordedRequest&) {
        return Reply::json(R"({"task_id":"cmf-)" + std::to_string(++created) + R"("})");
    });
    service.on("GET", "/v1/images/tasks/*", Reply::json(R"({"status":"IN_PROGRESS"})"));
    OneShotCalls run(service, kCalls);
    ASSERT_FALSE(run.calls.empty());
    const test::TempDir& home = run.home;
    testing::CoreLines& core = *run.core;
    const std::vector<int>& calls = run.calls;
    // Every task taken and polled once: each call now sleeps between polls.
    const auto polls = [&] {
        std::size_t count = 0;
        for (const auto& request : service.requests()) count += request.method == "GET";
        return count;
    };
    ASSERT_TRUE(core.pump_until([&] { return polls() >= kCalls; }, 120s)) << polls() << " polls";
    ASSERT_EQ(::kill(core.child().pid(), SIGTERM), 0);
    core.child().close_input();
    core.pump_until([] { return false; }, 40s);
    EXPECT_EQ(core.child().wait(5s), 0) << test::read_file(home.path() / "core-stderr.txt");

    std::set<std::string> ids;
    for (const int call : calls) {
        ASSERT_TRUE(core.answered(call)) << "call " << call << " got no answer before the core ended";
        const Json& answer = core.answer(call);
        ASSERT_EQ(answer.value("ok", true), false) << answer.dump();
        const std::string error = answer["error"].get<std::string>();
        constexpr std::string_view kStart =
            "submission_unknown: image task may have been taken and paid for (the app stopped while waiting for its "
            "result; task id ";
        ASSERT_TRUE(error.starts_with(kStart)) << error;
        ids.insert(error.substr(kStart.size(), error.find(')') - kStart.size()));
        EXPECT_EQ(error.find("sk-stop-key"), std::string::npos) << error;
    }
    // Each call names its own task.
    EXPECT_EQ(ids.size(), static_cast<std::size_t>(kCalls));
    EXPECT_EQ(created.load(), kCalls);
}

// Three hundred one-shot image creates the service has read and never
// answers when the host quits: the stop's cut for paid requests reaches each
// create in flight, every call is answered before the core ends as one the
// service may have taken (no task id was named), none is sent again, and the
// exit code says that the stop left paid work without its outcome.
TEST_F(PaidCreatesThroughTheStop, EveryOneShotCreateInFlightIsAnsweredAsMayHaveBeenTakenBeforeTheCoreEnds) {
    constexpr std::size_t kCalls = 300;
    test::FakeHttpServer service;
    service.on("POST", "/v1/images/generations", Reply::stall());
    OneShotCalls run(service, kCalls);
    ASSERT_FALSE(run.calls.empty());
    const test::TempDir& home = run.home;
    testing::CoreLines& core = *run.core;
    const std::vector<int>& calls = run.calls;
    ASSERT_TRUE(core.pump_until([&] { return service.request_count() >= kCalls; }, 120s))
        << service.request_count() << " creates read";
    ASSERT_EQ(::kill(core.child().pid(), SIGTERM), 0);
    core.child().close_input();
    core.pump_until([] { return false; }, 40s);
    const std::optional<int> exit = core.child().wait(5s);
    ASSERT_TRUE(exit.has_value());
    EXPECT_EQ(*exit, 3) << test::read_file(home.path() / "core-stderr.txt");

    for (const int call : calls) {
        ASSERT_TRUE(core.answered(call)) << "call " << call << " got no answer before the core ended";
        const Json& answer = core.answer(call);
        ASSERT_EQ(answer.value("ok", true), false) << answer.dump();
        const std::string error = answer["error"].get<std::string>();
        EXPECT_TRUE(error.starts_with("submission_unknown: image task may have been taken and paid for (")) << error;
        EXPECT_NE(error.find("its task id is unknown). Do not resubmit"), std::string::npos) << error;
        EXPECT_EQ(error.find("sk-stop-key"), std::string::npos) << error;
    }
    EXPECT_EQ(service.request_count(), kCalls);
}

}  // namespace
}  // namespace quorvane::app::paid_creates_stop
