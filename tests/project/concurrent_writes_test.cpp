// Bursts of saves, patches and renames as the page sends them (autosave of
// several windows, an import): none may fail on another, and every answered
// write must be what the database holds afterwards.
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "codec/codec.hpp"
#include "graph_fixture.hpp"
#include "project/commands.hpp"
#include "project/records_codec.hpp"
#include "project/writer_gate.hpp"
#include "support/command_host.hpp"

namespace quorvane::project {
namespace {

using test_util::basic_record;

std::string large_nodes(int count, std::string_view tag) {
    std::string json = "[";
    for (int i = 0; i < count; ++i) {
        if (i) json += ',';
        json += fmt::format(R"({{"id":"n{}","type":"text","position":{{"x":{},"y":{}}},"data":{{"text":"{} {}"}}}})", i,
                            i, i * 2, tag, i);
    }
    return json + "]";
}

class ConcurrentWritesTest : public ::testing::Test {
protected:
    void SetUp() override { register_project_commands(host.registry); }
    std::vector<std::string> texts(std::string_view sql) { return test_util::query_project_texts(host.app(), sql); }
    std::future<shell::Answer> save(const std::string& id, int nodes) {
        ProjectRecord record = basic_record(id, large_nodes(nodes, id));
        record.node_count = nodes;
        return host.client().invoke("upsert_project_record", R"({"record":)" + codec::to_text(record) + "}");
    }

    test::IsolatedEnvironment env;
    ipc::CommandHost host;
};

TEST_F(ConcurrentWritesTest, DozensOfLargeSavesAtOnceAllCommitAndReadBack) {
    constexpr int kSaves = 40;
    constexpr int kNodes = 2000;
    std::vector<std::future<shell::Answer>> answers;
    for (int i = 0; i < kSaves; ++i) answers.push_back(save(fmt::format("big-{}", i), kNodes));
    for (int i = 0; i < kSaves; ++i) {
        const auto answer = answers[i].get();
        EXPECT_TRUE(answer.ok) << i << ": " << answer.json;
    }
    for (int i = 0; i < kSaves; ++i) {
        const std::string id = fmt::format("big-{}", i);
        EXPECT_EQ(texts("SELECT COUNT(*) || '' FROM project_nodes WHERE project_id = '" + id + "'"),
                  std::vector<std::string>{std::to_string(kNodes)})
            << id;
    }
}

TEST_F(ConcurrentWritesTest, MixedSavesPatchesAndRenamesOfOneProjectLoseNone) {
    ASSERT_TRUE(save("mixed", 500).get().ok);
    constexpr int kEach = 40;
    std::vector<std::future<shell::Answer>> answers;
    for (int i = 0; i < kEach; ++i) {
        answers.push_back(host.client().invoke(
            "apply_project_graph_patch",
            fmt::format(R"({{"patch":{{"projectId":"mixed","updatedAt":{},"upsertNodes":[{{"nodeId":"p{}",)"
                        R"("nodeType":"text","nodeJson":"{{\"id\":\"p{}\",\"type\":\"text\"}}"}}]}}}})",
                        5000 + i, i, i)));
        answers.push_back(
            host.client().invoke("rename_project_record",
                                 fmt::format(R"({{"projectId":"mixed","name":"n{}","updatedAt":{}}})", i, 5000 + i)));
        answers.push_back(save(fmt::format("side-{}", i), 300));
    }
    for (auto& pending : answers) {
        const auto answer = pending.get();
        EXPECT_TRUE(answer.ok) << answer.json;
    }
    EXPECT_EQ(texts("SELECT COUNT(*) || '' FROM project_nodes WHERE project_id = 'mixed' AND node_id LIKE 'p%'"),
              std::vector<std::string>{std::to_string(kEach)});
    EXPECT_EQ(texts("SELECT COUNT(*) || '' FROM projects WHERE id LIKE 'side-%'"),
              std::vector<std::string>{std::to_string(kEach)});
}

// True once thread `tid` (set by the thread itself) has slept for a while
// on end: nothing else holds it up on its way to the gate for that long, so
// it is waiting for its turn there. False once the thread has ended, or after
// a minute.
bool waits_at_the_gate(const std::atomic<pid_t>& tid) {
    using namespace std::chrono_literals;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    std::optional<std::chrono::steady_clock::time_point> asleep_since;
    for (auto now = std::chrono::steady_clock::now(); now < deadline; now = std::chrono::steady_clock::now()) {
        bool asleep = false;
        if (const pid_t id = tid; id != 0) {
            const std::filesystem::path task = "/proc/self/task/" + std::to_string(id) + "/stat";
            if (!std::filesystem::exists(task)) return false;
            const std::string stat = test::read_file(task);
            const auto close = stat.rfind(')');
            asleep = close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'S';
        }
        if (!asleep) {
            asleep_since.reset();
        } else if (!asleep_since) {
            asleep_since = now;
        } else if (now - *asleep_since >= 20ms) {
            return true;
        }
        std::this_thread::sleep_for(1ms);
    }
    return false;
}

// The gate serves writers in arrival order and lets one thread in again.
TEST(WriterGateTest, ServesInArrivalOrderAndReentersOnOneThread) {
    test::TempDir dir;
    const auto file = dir.path() / "gate.db";
    test::write_file(file, "");
    auto first = enter_writer_gate(file);
    {
        auto again = enter_writer_gate(dir.path() / "." / "gate.db");  // same file, same thread
        EXPECT_TRUE(again.held());
    }
    std::mutex order_mutex;
    std::vector<int> order;
    std::array<std::atomic<pid_t>, 4> tids{};
    std::vector<std::jthread> waiters;
    for (int i = 0; i < 4; ++i) {
        waiters.emplace_back([&, i] {
            tids[i] = ::gettid();
            auto lease = enter_writer_gate(file);
            std::lock_guard lock(order_mutex);
            order.push_back(i);
        });
        // Each waiter takes its ticket before the next one starts.
        EXPECT_TRUE(waits_at_the_gate(tids[i])) << "waiter " << i << " never came to wait";
    }
    {
        std::lock_guard lock(order_mutex);
        EXPECT_TRUE(order.empty());
    }
    first = WriterLease();
    waiters.clear();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
}

}  // namespace
}  // namespace quorvane::project
