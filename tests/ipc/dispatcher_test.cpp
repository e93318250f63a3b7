/*
 * Sends commands by name through a CommandHost and checks what comes back: a test adds handlers to
 * the host's registry, its client passes JSON text in, and an Answer returns with an ok flag and a
 * json text holding the encoded result or an error string. The tests cover name lookup, arguments,
 * exceptions, and which thread and in what order handlers run. Handlers can run while the test
 * body goes on, so what both touch is kept under a mutex, in an atomic, or read after the answer
 * has arrived. Promises act as gates that hold a handler mid-call.
 */
#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/blocking.hpp"
#include "base/worker_pool.hpp"
#include "support/command_host.hpp"

namespace quorvane::ipc {
namespace {

using codec::Json;

TEST(Dispatcher, NamesMatchExactlyAndUnregisteredCommandsAreNotFound) {
    CommandHost host;
    host.registry.add("get_runtime_system_info", []() -> std::expected<std::string, std::string> { return "linux"; });
    // The error repeats the requested name unchanged, so the name with a trailing blank gives two
    // blanks before "not", and the empty name gives two blanks after "Command".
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
        // Errors are JSON strings just like the good result, so the flag is checked too; it must
        // be true for the first row alone.
        EXPECT_EQ(answer.ok, name == "get_runtime_system_info") << name;
    }
}

TEST(Dispatcher, CommandsWithoutArgumentsIgnoreWhateverTheyAreGiven) {
    CommandHost host;
    host.registry.add("list_models", []() -> std::expected<std::vector<std::string>, std::string> {
        return std::vector<std::string>{"a", "b"};
    });
    // The handler has no parameters, so the payload's shape cannot fail the call: `null` and
    // `[1]`, which are not even objects, answer as `{}` does.
    for (std::string_view args : {"{}", R"({"x":1})", "null", "[1]"}) {
        auto answer = host.client().call("list_models", args);
        EXPECT_TRUE(answer.ok);
        EXPECT_EQ(answer.json, R"(["a","b"])") << args;
    }
}

TEST(Dispatcher, SyncCommandsRunOneAtATimeInDeliveryOrderOffTheMainThread) {
    CommandHost host;
    std::promise<std::thread::id> main_thread;
    host.client();  // starts the event loop
    // The promise is fulfilled by the loop itself, so get() returns once the loop has run the
    // closure, and `loop` then identifies the main thread for the checks below.
    host.shell.post_to_main([&] { main_thread.set_value(std::this_thread::get_id()); });
    const std::thread::id loop = main_thread.get_future().get();
    std::mutex mutex;
    std::vector<std::string> applied;
    std::set<std::thread::id> threads;
    std::atomic<int> running = 0;
    std::atomic<int> most_at_once = 0;
    host.registry.add("delete_error_log_item",
                      [&](const shell::AppHandle& app, std::string id) -> std::expected<void, std::string> {
                          // Counts the handlers inside at this moment: one alone reads 1, a second
                          // one overlapping it would read 2.
                          const int now = ++running;
                          most_at_once = std::max(most_at_once.load(), now);
                          // Long enough for a second one to overlap, were two let in.
                          std::this_thread::sleep_for(std::chrono::milliseconds(1));
                          {
                              std::lock_guard lock(mutex);
                              applied.push_back(std::move(id));
                              threads.insert(std::this_thread::get_id());
                          }
                          // What it must do on the main thread still gets there.
                          std::thread::id main_part;
                          // The closure writes to a local that the next line reads, so this relies
                          // on run_on_main returning only after the closure has run.
                          app.shell().run_on_main([&] { main_part = std::this_thread::get_id(); });
                          EXPECT_EQ(main_part, loop);
                          --running;
                          return {};
                      });
    host.registry.add("list_asset_libraries", [&](const shell::AppHandle& app) -> std::expected<void, std::string> {
        EXPECT_TRUE(app.shell().workers().on_worker());
        EXPECT_NE(std::this_thread::get_id(), loop);
        return {};
    });
    // Fired without waiting, as the page does.
    std::vector<std::future<shell::Answer>> answers;
    std::vector<std::string> sent;
    for (int i = 0; i < 40; ++i) {
        sent.push_back("item-" + std::to_string(i));
        answers.push_back(host.client().invoke("delete_error_log_item", Json{{"itemId", sent.back()}}.dump()));
    }
    // Waiting for all 40 answers comes first: after that no handler is still appending, and
    // `applied` and `threads` can be read without the mutex.
    for (auto& answer : answers) EXPECT_TRUE(answer.get().ok);
    EXPECT_EQ(applied, sent);
    EXPECT_EQ(most_at_once.load(), 1);
    // More than one thread may have served the calls; what matters is that the loop's thread was
    // not among them.
    EXPECT_FALSE(threads.contains(loop));
    EXPECT_TRUE(host.client().call("list_asset_libraries").ok);
    // An asset edit may wait long (for the first start's stored-media pass):
    // it runs on the files lane, never on the ordered lane or the loop.
    std::thread::id asset_edit_thread;
    host.registry.add("delete_asset_item",
                      [&](const shell::AppHandle& app, std::string) -> std::expected<void, std::string> {
                          asset_edit_thread = std::this_thread::get_id();
                          EXPECT_TRUE(app.shell().workers().on_worker());
                          return {};
                      });
    EXPECT_TRUE(host.client().call("delete_asset_item", R"({"assetItemId":"a"})").ok);
    EXPECT_NE(asset_edit_thread, loop);
    // A default-constructed id belongs to no thread, so this fails if the handler never ran, which
    // the comparison with `loop` alone would let pass.
    EXPECT_NE(asset_edit_thread, std::thread::id{});
}

// While one synchronous call is held (a lock another connection holds, a
// stalled disk), the door stays open: control, asynchronous and unknown calls
// answer; later synchronous calls wait their turn and then apply in order.
TEST(Dispatcher, AHeldSyncCallHoldsOnlyTheSyncCallsBehindIt) {
    CommandHost host;
    std::promise<void> release;
    const std::shared_future<void> released = release.get_future().share();
    std::promise<void> holding;
    std::mutex mutex;
    std::vector<std::string> applied;
    host.registry.add("delete_error_log_item",
                      [&](const shell::AppHandle&, std::string id) -> std::expected<std::string, std::string> {
                          if (id == "held") {
                              // Tells the test that the handler is inside. Just one call may carry
                              // the id "held", because a second set_value on the same promise
                              // throws.
                              holding.set_value();
                              released.wait();
                          }
                          std::lock_guard lock(mutex);
                          applied.push_back(id);
                          return id;
                      });
    host.registry.add("cancel_commerce_ad_agent_stream",
                      [](std::string id) -> std::expected<std::string, std::string> { return id; });
    host.registry.add("list_asset_libraries",
                      [](const shell::AppHandle&) -> std::expected<std::string, std::string> { return "listed"; });
    // Opens the gate on whatever path the test ends, so the held handler does not wait forever
    // while the host shuts down. It is declared after the host and so destroyed before it. On the
    // normal path the value has already been set, set_value throws future_error, and the
    // destructor must swallow it.
    struct Release {
        std::promise<void>& release;
        ~Release() {
            try {
                release.set_value();
            } catch (const std::future_error&) {
            }
        }
    } release_at_end{release};

    auto held = host.client().invoke("delete_error_log_item", R"({"itemId":"held"})");
    // Without this wait the calls below might be answered before the held one had started, and
    // would prove nothing.
    holding.get_future().wait();
    auto behind = host.client().invoke("delete_error_log_item", R"({"itemId":"behind"})");
    // These three must be answered while the gate is still shut, since it opens further down; a
    // call queued behind the held one could not be.
    EXPECT_EQ(host.client().call("cancel_commerce_ad_agent_stream", R"({"requestId":"r"})").json, R"("r")");
    EXPECT_EQ(host.client().call("list_asset_libraries").json, R"("listed")");
    EXPECT_EQ(host.client().call("no_such_command").json, R"("Command no_such_command not found")");
    EXPECT_EQ(behind.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);

    release.set_value();
    EXPECT_EQ(held.get().json, R"("held")");
    EXPECT_EQ(behind.get().json, R"("behind")");
    EXPECT_EQ(applied, (std::vector<std::string>{"held", "behind"}));
}

// The thread that delivers calls may not block: a call whose main-thread part
// waits fails the test at once, with what blocked.
TEST(DispatcherDeathTest, ABlockingCallInADeliveredCallsMainThreadPartAborts) {
    // In this style the child process runs the test binary afresh instead of only forking, which
    // suits a test whose host starts threads. The host is built inside the death statement, so its
    // threads belong to the child.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            CommandHost host;
            host.registry.add("delete_error_log_item",
                              [](const shell::AppHandle& app, std::string) -> std::expected<void, std::string> {
                                  // Only the closure runs on the main thread, so the blocking
                                  // scope is declared there and not in the handler's own body; its
                                  // text ends the expected message.
                                  app.shell().run_on_main(
                                      [] { const base::ScopedBlockingCall blocking("a wait on the main thread"); });
                                  return {};
                              });
            (void)host.client().call("delete_error_log_item", R"({"itemId":"x"})");
        },
        "blocking call where nothing may block: a wait on the main thread");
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
    // The responder captures `answered` by reference, so the promise has to outlive the call;
    // get() below ensures that by waiting for the answer.
    invocation.responder = shell::Responder([&](shell::Answer a) { answered.set_value(std::move(a)); });
    // Called directly, as the shell would: the call is taken, not yet answered.
    EXPECT_TRUE(host.dispatcher.invoke_command_handler(invocation));
    const auto answer = answered.get_future().get();
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.json,
              "\"invalid args `projectId` for command `get_project_record`: command get_project_record missing "
              "required key projectId\"");
    // Arguments are decoded before the handler is entered, so a missing key means its body never
    // runs.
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
    // The text of what() is put after "command <name> failed: ", and the caller gets an ordinary
    // error answer. The same is checked for a second command that throws another exception type.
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
    // "fast" was sent second but must answer while "slow" still waits at its gate, so neither call
    // may hold up the other.
    EXPECT_EQ(fast.get().json, R"("fast")");
    EXPECT_EQ(slow.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    release_first.set_value();
    EXPECT_EQ(slow.get().json, R"("slow")");
}

}  // namespace
}  // namespace quorvane::ipc
