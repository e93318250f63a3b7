// Memory a large call over --stdio took is given back once it is answered:
// glibc keeps an arena per worker thread and returns nothing by itself.
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "codec/value.hpp"
#include "process.hpp"
#include "support/stdio_session.hpp"
#include "support/temp_dir.hpp"

namespace quorvane::app::stdio_memory {
namespace {

using codec::Json;

std::size_t resident_bytes(pid_t pid) {
    const std::string status = test::read_file("/proc/" + std::to_string(pid) + "/status");
    const auto at = status.find("VmRSS:");
    return at == std::string::npos ? 0 : std::stoul(status.substr(at + 6)) * 1024;
}

TEST(StdioMemory, LargePatchesGiveTheirMemoryBack) {
#ifdef QUORVANE_SANITIZE_BUILD
    // What is checked is how the C library's arenas give memory back; the
    // sanitizers replace that allocator with their own (a quarantine, no
    // arenas), and there the 45 patches alone outlast the test's time-out.
    GTEST_SKIP() << "measures the C library's allocator, which the sanitizer build replaces";
#endif
    test::TempDir dir;
    testing::make_child_home(dir.path());
    test::StdioSession session(QUORVANE_BINARY, testing::child_home_env(dir.path()), std::chrono::seconds(120));
    const auto project = codec::parse_json(
        R"({"record":{"id":"m","name":"M","projectType":"storyboard","createdAt":1,"updatedAt":1,"nodeCount":0,)"
        R"("nodesJson":"[]","edgesJson":"[]","viewportJson":"{}","historyJson":"{}","colorLabelsJson":"{}"}})");
    ASSERT_TRUE(project);
    session.ok("upsert_project_record", *project);
    // A history of about 6 MB: many steps of small nodes.
    Json past = Json::array();
    for (int i = 0; i < 30'000; ++i)
        past.push_back(Json{{"nodes", Json::array({Json{{"id", "n" + std::to_string(i)},
                                                        {"data", Json{{"text", std::string(160, 'x')}}}}})}});
    const std::string history = codec::write_json(Json{{"past", past}, {"future", Json::array()}});
    ASSERT_GT(history.size(), 5'500'000u);
    for (int i = 0; i < 45; ++i) {
        session.ok(
            "apply_project_graph_patch",
            Json{{"patch", {{"projectId", "m"}, {"history", {{"historyJson", history}}}, {"updatedAt", i + 2}}}});
    }
    EXPECT_LT(resident_bytes(session.child().pid()), std::size_t{300} * 1024 * 1024);
    EXPECT_EQ(session.end(), 0);
}

}  // namespace
}  // namespace quorvane::app::stdio_memory
