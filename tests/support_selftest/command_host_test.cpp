#include "support/command_host.hpp"

#include <algorithm>
#include <barrier>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/captured_records.hpp"

namespace quorvane::test {
namespace {

using namespace std::chrono_literals;

// Side-by-side tests reach the page through a host none of them has used yet:
// a second client made beside the first would be freed under the other's feet.
TEST(CommandHost, FirstCallsSideBySideShareOneClient) {
    constexpr int kThreads = 8;
    for (int round = 0; round < 10; ++round) {
        ipc::CommandHost host;
        host.registry.add("get_runtime_system_info",
                          []() -> std::expected<std::string, std::string> { return "linux"; });
        std::barrier start(kThreads);
        std::vector<const shell::TestClient*> clients(kThreads);
        std::vector<std::string> answers(kThreads);
        {
            std::vector<std::jthread> callers;
            for (int i = 0; i < kThreads; ++i) {
                callers.emplace_back([&, i] {
                    start.arrive_and_wait();
                    clients[i] = &host.client();
                    answers[i] = host.client().call("get_runtime_system_info").json;
                });
            }
        }
        for (int i = 0; i < kThreads; ++i) {
            EXPECT_EQ(clients[i], clients[0]) << "round " << round << ", caller " << i;
            EXPECT_EQ(answers[i], R"("linux")") << "round " << round << ", caller " << i;
        }
    }
}

// Records reach the sinks on the logging thread, after the call that made them.
TEST(CapturedRecords, WaitUntilWakesForRecordsLoggedElsewhere) {
    constexpr std::string_view kTarget = "quorvane_lib::selftest";
    log::CapturedRecords logs;
    auto ours = [&](const std::vector<log::Record>& records) {
        return std::ranges::count_if(records, [&](const log::Record& r) { return r.target == kTarget; });
    };
    std::jthread writer([&] {
        for (int i = 0; i < 50; ++i) log::warn(kTarget, "record {}", i);
    });
    EXPECT_TRUE(logs.wait_until([&](const auto& records) { return ours(records) == 50; }, 60s));
    EXPECT_FALSE(logs.wait_until([&](const auto& records) { return ours(records) > 50; }, 20ms));
}

}  // namespace
}  // namespace quorvane::test
