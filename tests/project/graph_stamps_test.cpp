// A patch keeps its revision, updated_at and node count in a stamp row
// beside the project. Every answer must read as if the project row held
// them, every other writer of those columns must start from them, and a
// database made before the stamp table existed must open and answer the same.
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "codec/codec.hpp"
#include "graph_fixture.hpp"
#include "project/commands.hpp"
#include "project/file_connection.hpp"
#include "project/patch_database.hpp"
#include "support/command_host.hpp"

namespace quorvane::project {
namespace {

using test_util::basic_record;

class GraphStampsTest : public ::testing::Test {
protected:
    void SetUp() override {
        register_project_commands(host.registry);
        test_util::open_windows(host.shell, {"main"});
    }
    void TearDown() override { (void)close_patch_database(); }
    shell::Answer call(std::string command, std::string_view args) {
        return host.client().call(std::move(command), args, "main");
    }
    std::string ok(std::string command, std::string_view args) {
        const auto answer = call(command, args);
        EXPECT_TRUE(answer.ok) << command << ": " << answer.json;
        return answer.json;
    }
    std::vector<std::string> texts(std::string_view sql) { return test_util::query_project_texts(host.app(), sql); }
    // Nodes a, b, c at revision 1 and updated_at 1000.
    void snapshot(const std::string& id, std::int64_t updated_at = 1000) {
        ProjectRecord record = basic_record(id, R"([{"id":"a"},{"id":"b"},{"id":"c"}])");
        record.updated_at = updated_at;
        ok("upsert_project_graph_snapshot", R"({"record":)" + codec::to_text(record) + "}");
    }
    std::string add_node(const std::string& id, const std::string& node, std::int64_t updated_at) {
        const std::string node_json = codec::to_text(R"({"id":")" + node + R"("})");
        return ok("apply_project_graph_patch",
                  fmt::format(R"({{"patch":{{"projectId":"{}","updatedAt":{},"upsertNodes":[{{"nodeId":"{}",)"
                              R"("nodeJson":{}}}]}}}})",
                              id, updated_at, node, node_json));
    }
    // persistence_version|graph_revision|graph_backup_dirty|node_count|updated_at as answered.
    std::string state(const std::string& id) {
        const auto rows = texts(
            "SELECT persistence_version || '|' || graph_revision || '|' || graph_backup_dirty || '|' || "
            "node_count || '|' || updated_at FROM " +
            test_util::answered_projects() + " WHERE id = '" + id + "'");
        return rows.empty() ? "none" : rows.front();
    }
    std::string stamps() { return texts("SELECT COUNT(*) || '' FROM project_graph_stamps").at(0); }

    test::IsolatedEnvironment env;
    ipc::CommandHost host;
};

TEST_F(GraphStampsTest, EveryReaderAnswersThePatchedStamp) {
    snapshot("p0", 1500);
    snapshot("p1");
    EXPECT_EQ(add_node("p1", "d", 2000), R"({"projectId":"p1","graphRevision":2,"nodeCount":4})");
    EXPECT_EQ(add_node("p1", "e", 2100), R"({"projectId":"p1","graphRevision":3,"nodeCount":5})");
    // The project row itself was not rewritten.
    EXPECT_EQ(texts("SELECT graph_revision || '|' || node_count || '|' || updated_at FROM projects WHERE id = 'p1'"),
              std::vector<std::string>{"1|3|1000"});
    EXPECT_EQ(state("p1"), "2|3|1|5|2100");

    const std::string record = ok("get_project_record", R"({"projectId":"p1"})");
    EXPECT_NE(record.find(R"("updatedAt":2100,"nodeCount":5,)"), std::string::npos) << record;
    const std::string light = ok("get_project_record_without_history", R"({"projectId":"p1"})");
    EXPECT_NE(light.find(R"("updatedAt":2100,"nodeCount":5,)"), std::string::npos) << light;
    const std::string graph = ok("get_project_graph_record", R"({"projectId":"p1"})");
    EXPECT_NE(graph.find(R"("updatedAt":2100,"nodeCount":5,)"), std::string::npos) << graph;
    EXPECT_NE(graph.find(R"("graphRevision":3,)"), std::string::npos) << graph;
    const std::string history = ok("get_project_graph_history", R"({"projectId":"p1"})");
    EXPECT_NE(history.find(R"("graphRevision":3)"), std::string::npos) << history;
    // The patched project moved ahead of p0 (1500) in the list.
    const std::string list = ok("list_project_summaries", "{}");
    EXPECT_LT(list.find(R"("id":"p1")"), list.find(R"("id":"p0")")) << list;
    EXPECT_NE(list.find(R"("updatedAt":2100,"nodeCount":5})"), std::string::npos) << list;
    EXPECT_EQ(ok("validate_project_graph_storage", "{}"), R"({"checkedProjectCount":2,"issueCount":0,"issues":[]})");
}

TEST_F(GraphStampsTest, ProjectsWithEqualTimesKeepTheirListOrder) {
    for (const char* id : {"c", "a", "b"}) snapshot(id, 1000);
    add_node("a", "d", 1000);
    const std::string list = ok("list_project_summaries", "{}");
    EXPECT_LT(list.find(R"("id":"c")"), list.find(R"("id":"a")")) << list;
    EXPECT_LT(list.find(R"("id":"a")"), list.find(R"("id":"b")")) << list;
}

// Each writer runs after two patches (revision 3, five nodes, 2100) and must
// start from those values; afterwards the row holds them and no stamp is left.
TEST_F(GraphStampsTest, OtherWritersStartFromTheStamp) {
    ProjectRecord upserted = basic_record("p1", R"([{"id":"a"}])");
    upserted.updated_at = 7000;
    struct Case {
        const char* what;
        std::string command;
        std::string args;
        std::string expected;  // state afterwards; updated_at "now" is left out
        bool updated_now = false;
    };
    const Case cases[] = {
        {"rename", "rename_project_record", R"({"projectId":"p1","name":"New","updatedAt":5000})", "2|3|1|5|5000"},
        {"viewport", "update_project_viewport_record", R"({"projectId":"p1","viewportJson":"{\"z\":2}"})", "2|4|1|5",
         true},
        {"upsert", "upsert_project_record", R"({"record":)" + codec::to_text(upserted) + "}", "2|4|0|1|7000"},
        {"snapshot", "upsert_project_graph_snapshot", R"({"record":)" + codec::to_text(upserted) + "}", "2|4|0|1|7000"},
        {"compaction", "compact_project_graph_backup", R"({"projectId":"p1"})", "2|3|0|5|2100"},
        {"delete", "delete_project_record", R"({"projectId":"p1"})", "none"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        snapshot("p1");
        add_node("p1", "d", 2000);
        add_node("p1", "e", 2100);
        ok(c.command, c.args);
        EXPECT_EQ(stamps(), "0");
        std::string answered = state("p1");
        if (c.updated_now) answered = answered.substr(0, answered.rfind('|'));
        EXPECT_EQ(answered, c.expected);
        if (c.expected != "none") ok("delete_project_record", R"({"projectId":"p1"})");
    }
}

// Patches and the writers that fold run side by side on several threads (so
// on the shared connection and on connections of their own): no revision
// raise and no node may be lost.
TEST_F(GraphStampsTest, PatchesBesideFoldingWritersLoseNothing) {
    snapshot("p1");
    constexpr int kThreads = 3;
    constexpr int kEach = 6;
    std::vector<std::string> failures;
    std::mutex failures_mutex;
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                for (int k = 0; k < kEach; ++k) {
                    const std::string node = fmt::format("t{}-{}", t, k);
                    const std::string node_json = codec::to_text(R"({"id":")" + node + R"("})");
                    const auto patched = call("apply_project_graph_patch",
                                              fmt::format(R"({{"patch":{{"projectId":"p1","updatedAt":3000,)"
                                                          R"("upsertNodes":[{{"nodeId":"{}","nodeJson":{}}}]}}}})",
                                                          node, node_json));
                    const auto moved =
                        call("update_project_viewport_record", R"({"projectId":"p1","viewportJson":"{\"z\":1}"})");
                    const auto renamed =
                        call("rename_project_record", R"({"projectId":"p1","name":"N","updatedAt":3000})");
                    std::lock_guard lock(failures_mutex);
                    for (const auto* answer : {&patched, &moved, &renamed})
                        if (!answer->ok) failures.push_back(answer->json);
                }
            });
        }
    }
    EXPECT_TRUE(failures.empty()) << failures.front();
    // Revision 1, then one raise per patch and per viewport update; the time
    // is the viewport update's clock or 3000, whichever ran last.
    EXPECT_TRUE(state("p1").starts_with(fmt::format("2|{}|1|{}|", 1 + 2 * kThreads * kEach, 3 + kThreads * kEach)))
        << state("p1");
    EXPECT_EQ(ok("validate_project_graph_storage", R"({"projectId":"p1"})"),
              R"({"checkedProjectCount":1,"issueCount":0,"issues":[]})");
}

// A database of the layout before the stamp table: the next open adds the
// table once, every answer stays as it was, and patches then work.
TEST_F(GraphStampsTest, OlderDatabaseUpgradesOnOpenAndAnswersTheSame) {
    snapshot("p1");
    add_node("p1", "d", 2000);
    ok("rename_project_record", R"({"projectId":"p1","name":"Old","updatedAt":2500})");
    const std::vector<std::string> commands = {"get_project_record", "get_project_graph_record",
                                               "get_project_graph_history"};
    std::vector<std::string> before;
    for (const auto& command : commands) before.push_back(ok(command, R"({"projectId":"p1"})"));
    before.push_back(ok("list_project_summaries", "{}"));

    ASSERT_TRUE(close_patch_database());
    release_kept_database_connection();
    {
        auto raw = sqlite::Database::open(env.app_data() / "projects.db");
        ASSERT_TRUE(raw) << raw.error().text();
        ASSERT_TRUE(raw->execute("DROP TABLE project_graph_stamps"));
    }

    std::vector<std::string> after;
    for (const auto& command : commands) after.push_back(ok(command, R"({"projectId":"p1"})"));
    after.push_back(ok("list_project_summaries", "{}"));
    EXPECT_EQ(after, before);
    EXPECT_EQ(texts("SELECT name FROM sqlite_master WHERE name = 'project_graph_stamps'"),
              std::vector<std::string>{"project_graph_stamps"});
    EXPECT_EQ(add_node("p1", "e", 3000), R"({"projectId":"p1","graphRevision":3,"nodeCount":5})");
    EXPECT_EQ(state("p1"), "2|3|1|5|3000");
}

}  // namespace
}  // namespace quorvane::project
