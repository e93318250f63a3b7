// Synchronous calls are ordered only against calls on the same thing: one
// that stalls holds its own sequence, and a call that reads what an earlier
// call writes sees that write whatever lane it runs on.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/command_host.hpp"

namespace quorvane::ipc {
namespace {

using codec::Json;
using namespace std::chrono_literals;

// Holds the call named "held" until released; releases at the end whatever
// the test did, so the host's workers can stop.
struct HeldCall {
    std::promise<void> release;
    // Initialised from `release`, so it must stay declared after it: members are initialised in
    // declaration order.
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> holding;
    // Called from the handler. It may run once per gate, since `holding` can be set only once and
    // a second call would throw.
    void hold() {
        holding.set_value();
        released.wait();
    }
    // May be called again: the test opens the gate and the destructor does so once more, where
    // set_value throws future_error and the catch makes it a no-op.
    void open() {
        try {
            release.set_value();
        } catch (const std::future_error&) {
        }
    }
    ~HeldCall() { open(); }
};

TEST(Sequences, AStalledStorageCallHoldsOnlyTheStorage) {
    CommandHost host;
    // Declared after the host and so destroyed before it: the gate opens first, and the host then
    // shuts down with no handler waiting on it.
    HeldCall gate;
    std::mutex mutex;
    std::vector<std::string> storage_order;
    host.registry.add("rename_project_record",
                      [&](const shell::AppHandle&, std::string id, std::string, std::int64_t,
                          std::optional<std::string>) -> std::expected<void, std::string> {
                          // The gate comes before the lock. A handler that waited while owning the
                          // mutex would also block list_project_summaries on that mutex, and the
                          // test could not tell this from waiting for a turn.
                          if (id == "held") gate.hold();
                          std::lock_guard lock(mutex);
                          storage_order.push_back(id);
                          return {};
                      });
    host.registry.add("list_project_summaries",
                      [&](const shell::AppHandle&) -> std::expected<std::string, std::string> {
                          std::lock_guard lock(mutex);
                          storage_order.push_back("list");
                          return "projects";
                      });
    host.registry.add("frontend_ready",
                      [](const shell::AppHandle&) -> std::expected<std::string, std::string> { return "ready"; });
    host.registry.add("get_runtime_system_info", []() -> std::expected<std::string, std::string> { return "linux"; });
    host.registry.add("get_runtime_network_policy",
                      []() -> std::expected<std::string, std::string> { return "policy"; });
    host.registry.add("cancel_gpt_best_video_request",
                      [](std::string id) -> std::expected<std::string, std::string> { return id; });
    host.registry.add("list_error_log_items",
                      [](const shell::AppHandle&) -> std::expected<std::string, std::string> { return "errors"; });
    host.registry.add(
        "focus_project_window",
        [](const shell::AppHandle&, std::string label) -> std::expected<std::string, std::string> { return label; });

    // The handler's last parameter is optional and its key is left out here; the call must still
    // succeed, as the check on `held` shows.
    auto held = host.client().invoke("rename_project_record",
                                     Json{{"projectId", "held"}, {"name", "n"}, {"updatedAt", 1}}.dump());
    // Makes sure the storage sequence is really occupied before anything else is sent. If the
    // handler does not start within 10 seconds, the test returns and the gate's destructor
    // releases it.
    ASSERT_EQ(gate.holding.get_future().wait_for(10s), std::future_status::ready);
    auto behind = host.client().invoke("list_project_summaries", "{}");

    const struct {
        std::string_view command;
        std::string_view args;
        std::string_view expected;
    } beside[] = {
        {"frontend_ready", "{}", R"("ready")"},
        {"get_runtime_system_info", "{}", R"("linux")"},
        {"get_runtime_network_policy", "{}", R"("policy")"},
        {"cancel_gpt_best_video_request", R"({"requestId":"r"})", R"("r")"},
        {"list_error_log_items", "{}", R"("errors")"},
        {"focus_project_window", R"({"windowLabel":"main"})", R"("main")"},
    };
    // The gate is shut throughout this loop, so an answer within a second shows that the command
    // did not queue behind the storage call.
    for (const auto& c : beside) {
        auto answer = host.client().invoke(std::string(c.command), std::string(c.args));
        ASSERT_EQ(answer.wait_for(1s), std::future_status::ready) << c.command;
        EXPECT_EQ(answer.get().json, c.expected) << c.command;
    }
    // The storage call behind the held one waits its turn.
    EXPECT_EQ(behind.wait_for(50ms), std::future_status::timeout);
    gate.open();
    EXPECT_TRUE(held.get().ok);
    EXPECT_EQ(behind.get().json, R"("projects")");
    // Both answers are in, so no handler is appending any more and the mutex is not needed.
    EXPECT_EQ(storage_order, (std::vector<std::string>{"held", "list"}));
}

// Calls on three sequences fired side by side from several page threads:
// each sequence applies its own calls one at a time, in the order sent.
TEST(Sequences, EachSequenceKeepsItsOrderUnderManyCallsSideBySide) {
    CommandHost host;
    struct Seen {
        std::mutex mutex;
        std::vector<int> order;
        std::atomic<int> running = 0;
        std::atomic<int> most = 0;
        // Records one call and the highest number of calls inside at once. It must hold up under
        // overlap, because overlap is what it is there to detect.
        void apply(int n) {
            const int now = ++running;
            int most_seen = most.load();
            // Raises `most` to `now` without losing a higher value. With `most` at 1 and `now` at
            // 2 it stores 2; if another thread has stored 3 meanwhile, the exchange fails,
            // most_seen becomes 3, and the loop ends.
            while (now > most_seen && !most.compare_exchange_weak(most_seen, now)) {
            }
            // Gives another thread a chance to enter while `running` is still raised, so that an
            // overlap is more likely to show.
            std::this_thread::yield();
            {
                std::lock_guard lock(mutex);
                order.push_back(n);
            }
            --running;
        }
    };
    std::map<std::string, Seen> seen;
    const std::string commands[] = {"delete_error_log_item", "delete_project_record", "unregister_project_window"};
    // Creates the three entries up front. The handlers look them up from several threads at once,
    // and an insertion into the map at that time would be a data race.
    for (const auto& name : commands) seen[name];
    host.registry.add("delete_error_log_item",
                      [&](const shell::AppHandle&, std::string n) -> std::expected<void, std::string> {
                          seen["delete_error_log_item"].apply(std::stoi(n));
                          return {};
                      });
    host.registry.add(
        "delete_project_record",
        [&](const shell::AppHandle&, std::string n, std::optional<std::string>) -> std::expected<void, std::string> {
            seen["delete_project_record"].apply(std::stoi(n));
            return {};
        });
    host.registry.add("unregister_project_window",
                      [&](const shell::AppHandle&, std::string n) -> std::expected<void, std::string> {
                          seen["unregister_project_window"].apply(std::stoi(n));
                          return {};
                      });
    constexpr int kEach = 200;
    std::vector<std::future<shell::Answer>> answers;
    std::mutex answers_mutex;
    // One page thread per command, all at once: the order that counts is
    // each command's own, as its thread sent it.
    {
        // The jthreads join at the end of this block, so all 600 futures, 200 for each of three
        // commands, are in `answers` before it is walked.
        std::vector<std::jthread> senders;
        for (const auto& name : commands) {
            senders.emplace_back([&, name] {
                const std::string key = name == "delete_error_log_item"   ? "itemId"
                                        : name == "delete_project_record" ? "projectId"
                                                                          : "windowLabel";
                for (int i = 0; i < kEach; ++i) {
                    // Sent before the lock is taken, so the senders do not wait for each other
                    // here. The futures of the three threads end up mixed in the vector, which is
                    // why only `ok` is checked on them.
                    auto answer = host.client().invoke(name, Json{{key, std::to_string(i)}}.dump());
                    std::lock_guard lock(answers_mutex);
                    answers.push_back(std::move(answer));
                }
            });
        }
    }
    for (auto& answer : answers) EXPECT_TRUE(answer.get().ok);
    // The numbers 0 to 199 in order: comparing whole vectors catches a lost or repeated call as
    // well as a swapped pair.
    std::vector<int> expected(kEach);
    for (int i = 0; i < kEach; ++i) expected[i] = i;
    for (auto& [name, s] : seen) {
        EXPECT_EQ(s.order, expected) << name;
        EXPECT_EQ(s.most.load(), 1) << name;
    }
}

// A key set by an asynchronous call is seen by every service call sent after
// it, though they run on another lane and the write is slow.
TEST(Sequences, ServiceCallsSentAfterAKeyIsSetSeeTheKey) {
    CommandHost host;
    std::mutex mutex;
    std::string key;
    host.registry.add("set_api_key", [&](std::string, std::string value) -> std::expected<void, std::string> {
        // The sleep comes before the lock and the write, so a read that did not wait for this call
        // would find the key still empty.
        std::this_thread::sleep_for(200ms);  // a slow store
        std::lock_guard lock(mutex);
        key = std::move(value);
        return {};
    });
    host.registry.add("list_models", [&]() -> std::expected<std::string, std::string> {
        std::lock_guard lock(mutex);
        // Turns a read that came too early into an error answer, which differs from the "k1"
        // expected below.
        if (key.empty()) return std::unexpected(std::string("API key not set"));
        return key;
    });
    host.registry.add("get_runtime_network_policy", [&]() -> std::expected<std::string, std::string> {
        std::lock_guard lock(mutex);
        return key.empty() ? "none" : "set";
    });
    auto set = host.client().invoke("set_api_key", R"({"provider":"p","apiKey":"k1"})");
    std::vector<std::future<shell::Answer>> reads;
    // Sent without waiting for `set`, so the order of sending is all that puts these reads after
    // the write.
    for (int i = 0; i < 5; ++i) reads.push_back(host.client().invoke("list_models", "{}"));
    auto policy = host.client().invoke("get_runtime_network_policy", "{}");
    EXPECT_TRUE(set.get().ok);
    for (auto& read : reads) EXPECT_EQ(read.get().json, R"("k1")");
    EXPECT_EQ(policy.get().json, R"("set")");
}

// A write that names its window checks that window's claim: it sees the
// claim sent before it, though the claim runs on the windows' sequence.
TEST(Sequences, AWriteNamingItsWindowSeesTheClaimSentBeforeIt) {
    CommandHost host;
    std::atomic<bool> claimed = false;
    host.registry.add("claim_project_edit_session",
                      [&](const shell::AppHandle&, std::string, std::string) -> std::expected<void, std::string> {
                          // Delays the claim, so that a write which did not wait for it would read
                          // false.
                          std::this_thread::sleep_for(100ms);
                          claimed = true;
                          return {};
                      });
    // Returns the flag as it stands when the write runs, so the answer itself shows whether the
    // claim came first: `true` if it did, `false` if not.
    host.registry.add("update_project_viewport_record",
                      [&](const shell::AppHandle&, std::string, std::string,
                          std::optional<std::string>) -> std::expected<bool, std::string> { return claimed.load(); });
    auto claim = host.client().invoke("claim_project_edit_session", R"({"projectId":"p","windowLabel":"main"})");
    auto write = host.client().invoke("update_project_viewport_record",
                                      R"({"projectId":"p","viewportJson":"{}","windowLabel":"main"})");
    EXPECT_TRUE(claim.get().ok);
    EXPECT_EQ(write.get().json, "true");
}

}  // namespace
}  // namespace quorvane::ipc
