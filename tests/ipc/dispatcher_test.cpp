#include <future>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "base/worker_pool.hpp"
#include "support/command_host.hpp"

namespace quorvane::ipc {
namespace {

using codec::Json;

TEST(Dispatcher, NamesMatchExactlyAndUnregisteredCommandsAreNotFound) {
    CommandHost host;
    host.registry.add("get_runtime_system_info", []() -> std::expected<std::string, std::string> { return "linux"; });
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"get_runtime_system_info", R"("linux")"},
        {"Get_runtime_system_info", R"("Command Get_runtime_system_info not found")"},
        {"get_runtime_system_info ", R"("Command get_runtime_system_info  not found")"},
        {"get_runtime_system_inf", R"("Command get_runtime_system_inf not found")"},
        {"", R"("Command  not found")"},
        {"nosuch", R"("Command nosuch not found")"},
        // In the table, but its subsystem registered nothing.
        {"get_storage_info", R"("Command get_storage_info not found")"},
    };
    for (auto [name, json] : cases) {
        auto answer = host.client().call(std::string(name), "{}");
        EXPECT_EQ(answer.json, json) << name;
        EXPECT_EQ(answer.ok, name == "get_runtime_system_info") << name;
    }
}

TEST(Dispatcher, CommandsWithoutArgumentsIgnoreWhateverTheyAreGiven) {
    CommandHost host;
    host.registry.add("list_models", []() -> std::expected<std::vector<std::string>, std::string> {
        return std::vector<std::string>{"a", "b"};
    });
    for (std::string_view args : {"{}", R"({"x":1})", "null", "[1]"}) {
        auto answer = host.client().call("list_models", args);
        EXPECT_TRUE(answer.ok);
        EXPECT_EQ(answer.json, R"(["a","b"])") << args;
    }
}

TEST(Dispatcher, SyncCommandsRunOnTheMainThreadAsyncOnesOnWorkers) {
    CommandHost host;
    std::promise<std::thread::id> main_thread;
    host.client();  // starts the event loop
    host.shell.post_to_main([&] { main_thread.set_value(std::this_thread::get_id()); });
    std::thread::id sync_thread;
    std::thread::id async_thread;
    host.registry.add("list_error_log_items", [&](const shell::AppHandle& app) -> std::expected<void, std::string> {
        sync_thread = std::this_thread::get_id();
        EXPECT_TRUE(app.shell().on_main_thread());
        return {};
    });
    host.registry.add("list_asset_libraries", [&](const shell::AppHandle& app) -> std::expected<void, std::string> {
        async_thread = std::this_thread::get_id();
        EXPECT_TRUE(app.shell().workers().on_worker());
        return {};
    });
    // A sync call that may wait long (for the first start's stored-media
    // pass) never holds the thread that delivers the other calls' answers.
    std::thread::id waiting_sync_thread;
    host.registry.add("delete_asset_item",
                      [&](const shell::AppHandle& app, std::string) -> std::expected<void, std::string> {
                          waiting_sync_thread = std::this_thread::get_id();
                          EXPECT_TRUE(app.shell().workers().on_worker());
                          return {};
                      });
    EXPECT_TRUE(host.client().call("list_error_log_items").ok);
    EXPECT_TRUE(host.client().call("list_asset_libraries").ok);
    EXPECT_TRUE(host.client().call("delete_asset_item", R"({"assetItemId":"a"})").ok);
    const auto loop = main_thread.get_future().get();
    EXPECT_EQ(sync_thread, loop);
    for (const std::thread::id worker : {async_thread, waiting_sync_thread}) {
        EXPECT_NE(worker, loop);
        EXPECT_NE(worker, std::thread::id{});
    }
}

TEST(Dispatcher, AsyncArgumentErrorsArriveFromTheTask) {
    CommandHost host;
    bool ran = false;
    host.registry.add("get_project_record",
                      [&](const shell::AppHandle&, std::string) -> std::expected<Json, std::string> {
                          ran = true;
                          return Json();
                      });
    shell::Invocation invocation;
    invocation.command = "get_project_record";
    std::promise<shell::Answer> answered;
    invocation.responder = shell::Responder([&](shell::Answer a) { answered.set_value(std::move(a)); });
    // Called directly, as the shell would: the call is taken, not yet answered.
    EXPECT_TRUE(host.dispatcher.invoke_command_handler(invocation));
    const auto answer = answered.get_future().get();
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.json,
              "\"invalid args `projectId` for command `get_project_record`: command get_project_record missing "
              "required key projectId\"");
    EXPECT_FALSE(ran);
}

TEST(Dispatcher, StrayExceptionsBecomeErrorAnswers) {
    CommandHost host;
    host.registry.add("list_project_summaries", [](const shell::AppHandle&) -> std::expected<void, std::string> {
        throw std::runtime_error("disk on fire");
    });
    host.registry.add("get_project_graph_record",
                      [](const shell::AppHandle&, std::string) -> std::expected<void, std::string> {
                          throw std::out_of_range("index 9");
                      });
    auto sync = host.client().call("list_project_summaries");
    EXPECT_FALSE(sync.ok);
    EXPECT_EQ(sync.json, R"("command list_project_summaries failed: disk on fire")");
    auto async = host.client().call("get_project_graph_record", R"({"projectId":"p"})");
    EXPECT_FALSE(async.ok);
    EXPECT_EQ(async.json, R"("command get_project_graph_record failed: index 9")");
    // The process (and the loop) go on.
    EXPECT_EQ(host.client().call("list_project_summaries").json, sync.json);
}

TEST(Dispatcher, AsyncCallsAnswerInTheOrderTheyFinish) {
    CommandHost host;
    std::promise<void> release_first;
    auto first_may_finish = release_first.get_future().share();
    host.registry.add("cancel_commerce_ad_agent_stream",
                      [first_may_finish](std::string id) -> std::expected<std::string, std::string> {
                          if (id == "slow") first_may_finish.wait();
                          return id;
                      });
    auto slow = host.client().invoke("cancel_commerce_ad_agent_stream", R"({"requestId":"slow"})");
    auto fast = host.client().invoke("cancel_commerce_ad_agent_stream", R"({"requestId":"fast"})");
    EXPECT_EQ(fast.get().json, R"("fast")");
    EXPECT_EQ(slow.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    release_first.set_value();
    EXPECT_EQ(slow.get().json, R"("slow")");
}

}  // namespace
}  // namespace quorvane::ipc
