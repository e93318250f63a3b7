// Patches after the first one of a project check only the rows that changed,
// on the connection the patches share. These tests hold that path to the
// whole-project answers: a model of the graph decides every orphan refusal,
// the reference tables must equal their sources after every patch, and a
// change made anywhere else (another connection, a replaced database file)
// must not be missed.
#include <sqlite3.h>

#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "graph_fixture.hpp"
#include "project/graph_patch.hpp"
#include "project/graph_snapshot.hpp"
#include "project/patch_database.hpp"
#include "storage/backups.hpp"
#include "storage/session.hpp"

namespace quorvane::project {
namespace {

using test_util::basic_record;

class GraphPatchConnectionTest : public ::testing::Test {
protected:
    // Reads and raw SQL go through helpers that take the app handle, while patches go through the
    // shared patch connection. That split lets a test change rows behind the patches' back.
    std::vector<std::string> texts(std::string_view sql) { return test_util::query_project_texts(app, sql); }
    void exec(std::string_view sql) { test_util::exec_project_sql(app, sql); }
    void snapshot(const ProjectRecord& record) {
        auto stored = upsert_graph_snapshot_transaction(app, record, std::nullopt);
        ASSERT_TRUE(stored) << stored.error();
    }
    std::expected<ProjectGraphWriteResult, std::string> patch(ProjectGraphPatch p) {
        // The patch is taken by value, so stamping it leaves the caller's copy alone and a test
        // can reuse one patch object. The first patch of a test gets 5001, and each later one a
        // higher time.
        p.updated_at = ++clock;
        return apply_graph_patch_transaction(app, p, std::nullopt);
    }
    // Changes no rows, so whatever it refuses or repairs was already wrong in the stored project.
    std::expected<ProjectGraphWriteResult, std::string> empty_patch(const std::string& id = "p1") {
        ProjectGraphPatch p;
        p.project_id = id;
        return patch(std::move(p));
    }
    // The roll-up's result must be exactly the distinct sources.
    void expect_refs_equal_sources(const std::string& id) {
        const std::string filter = "project_id = '" + id + "'";
        // DISTINCT stands on the source side alone. A path listed twice in the rolled-up table
        // therefore fails the comparison too, not just a missing or stale one.
        EXPECT_EQ(texts("SELECT path FROM project_image_refs WHERE " + filter + " ORDER BY 1"),
                  texts("SELECT DISTINCT path FROM project_image_ref_sources WHERE " + filter + " ORDER BY 1"))
            << id;
        EXPECT_EQ(texts("SELECT asset_id FROM project_asset_refs WHERE " + filter + " ORDER BY 1"),
                  texts("SELECT DISTINCT asset_id FROM project_asset_ref_sources WHERE " + filter + " ORDER BY 1"))
            << id;
    }
    std::vector<std::string> image_refs(const std::string& id = "p1") {
        return texts("SELECT path FROM project_image_refs WHERE project_id = '" + id + "' ORDER BY 1");
    }

    // The app handle is built from the shell, so the shell has to be declared before it.
    // Destruction runs the other way and leaves the environment until last.
    test::IsolatedEnvironment env;
    desktop::HeadlessShell shell;
    shell::AppHandle app{shell};
    std::int64_t clock = 5000;
};

// An empty image or asset leaves its field out of the data object. For example, node("a",
// "/m/x.png") carries {"id":"a","type":"image","data":{"imageUrl":"/m/x.png"}}.
ProjectGraphNodePatch node(const std::string& id, const std::string& image = {}, const std::string& asset = {}) {
    std::string data;
    if (!image.empty()) data += fmt::format(R"("imageUrl":"{}")", image);
    // The comma is written only when an image came first, so an asset alone still gives valid
    // JSON.
    if (!asset.empty()) data += fmt::format(R"({}"assetId":"{}")", data.empty() ? "" : ",", asset);
    return {id, std::string("image"), fmt::format(R"({{"id":"{}","type":"image","data":{{{}}}}})", id, data)};
}

// A missing end is left out of the JSON as well as passed as nullopt, so the row and its JSON
// agree.
ProjectGraphEdgePatch edge(const std::string& id, const std::optional<std::string>& source,
                           const std::optional<std::string>& target) {
    // The object stays open here so that the optional ends can be appended; the return statement
    // adds the closing brace.
    std::string json = fmt::format(R"({{"id":"{}")", id);
    if (source) json += fmt::format(R"(,"source":"{}")", *source);
    if (target) json += fmt::format(R"(,"target":"{}")", *target);
    return {id, source, target, json + "}"};
}

ProjectGraphPatch for_project(std::string id) {
    ProjectGraphPatch p;
    p.project_id = std::move(id);
    return p;
}

// The tests compare the whole message, so the number of orphans has to be exact and not merely
// above zero.
std::string orphan_refusal(int count) {
    return "Refusing to commit project graph patch with " + std::to_string(count) + " orphan edge(s)";
}

// An independent model of one project's graph: node ids and edge ends.
struct GraphModel {
    std::set<std::string> nodes;
    std::map<std::string, std::pair<std::optional<std::string>, std::optional<std::string>>> edges;

    // Deletions come before upserts. An id that is both deleted and upserted in one patch ends up
    // present, and an upserted edge may still name a node the same patch deleted, which makes it
    // an orphan.
    void apply(const ProjectGraphPatch& p) {
        for (const auto& id : p.delete_node_ids) {
            nodes.erase(id);
            // Deleting a node takes its edges along. An absent end never equals an id, so an edge
            // with one end missing goes only if its other end matches.
            std::erase_if(edges, [&](const auto& e) { return e.second.first == id || e.second.second == id; });
        }
        for (const auto& id : p.delete_edge_ids) edges.erase(id);
        for (const auto& n : p.upsert_nodes) nodes.insert(n.node_id);
        // Assignment replaces both ends of an existing edge, and when a patch lists the same edge
        // twice the last entry wins.
        for (const auto& e : p.upsert_edges) edges[e.edge_id] = {e.source, e.target};
    }
    // An absent end is as bad as one naming an unknown node. An edge with two bad ends still
    // counts once.
    int orphans() const {
        int count = 0;
        for (const auto& [id, ends] : edges) {
            const bool source_ok = ends.first && nodes.contains(*ends.first);
            const bool target_ok = ends.second && nodes.contains(*ends.second);
            if (!source_ok || !target_ok) ++count;
        }
        return count;
    }
};

// Each step predicts the outcome on a copy of the model, sends the same patch to the database and
// compares the two. Alternating between two projects also shows whether what is remembered for one
// leaks into the other.
TEST_F(GraphPatchConnectionTest, RandomPatchesOfTwoProjectsAgreeWithTheModel) {
    std::map<std::string, GraphModel> models;
    for (const std::string id : {"p1", "p2"}) {
        snapshot(basic_record(id));
        models[id];
    }
    // The fixed seed lets a given build replay the same patches on every run, so a failing step
    // number can be reproduced.
    std::mt19937 random(20261213);
    auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
    auto maybe_node = [&]() -> std::optional<std::string> {
        // One end in twelve is absent. The others come from n0 to n6, a pool small enough that
        // patches often hit existing nodes and often miss.
        if (pick(12) == 0) return std::nullopt;
        return "n" + std::to_string(pick(7));
    };
    const std::string images[] = {"", "/m/a.png", "/m/b.png", "/m/c.png", "/m/d.png"};
    const std::string assets[] = {"", "asset-1", "asset-2", "asset-3"};
    int refused = 0;
    int committed = 0;
    bool refs_seen = false;
    for (int step = 0; step < 240; ++step) {
        const std::string id = pick(3) == 0 ? "p2" : "p1";
        ProjectGraphPatch p;
        p.project_id = id;
        if (pick(4) == 0) p.delete_node_ids.push_back("n" + std::to_string(pick(7)));
        if (pick(5) == 0) p.delete_edge_ids.push_back("e" + std::to_string(pick(9)));
        // Zero to two upserts are drawn, and the same id may come up twice within one patch.
        for (int i = pick(3); i > 0; --i)
            p.upsert_nodes.push_back(node("n" + std::to_string(pick(7)), images[pick(5)], assets[pick(4)]));
        for (int i = pick(3); i > 0; --i)
            p.upsert_edges.push_back(edge("e" + std::to_string(pick(9)), maybe_node(), maybe_node()));

        // Working on a copy keeps the committed model intact if the patch is refused.
        GraphModel after = models[id];
        after.apply(p);
        const int orphans = after.orphans();
        auto written = patch(p);
        if (orphans > 0) {
            ASSERT_FALSE(written) << "step " << step;
            EXPECT_EQ(written.error(), orphan_refusal(orphans)) << "step " << step;
            ++refused;
        } else {
            ASSERT_TRUE(written) << "step " << step << ": " << written.error();
            EXPECT_EQ(written->node_count, static_cast<std::int64_t>(after.nodes.size())) << "step " << step;
            models[id] = std::move(after);
            ++committed;
        }
        // This runs after refusals too. The model has not moved then, so a node left behind by a
        // refused patch would show up here.
        const auto stored_nodes = texts("SELECT node_id FROM project_nodes WHERE project_id = '" + id + "' ORDER BY 1");
        EXPECT_EQ(std::set<std::string>(stored_nodes.begin(), stored_nodes.end()), models[id].nodes) << "step " << step;
        expect_refs_equal_sources(id);
        // Two empty tables also compare equal, so the test records that at least one step had real
        // references to compare.
        refs_seen = refs_seen || !image_refs(id).empty();
    }
    // Both roads were taken many times, and references were really rolled up.
    EXPECT_GT(refused, 20);
    EXPECT_GT(committed, 60);
    EXPECT_TRUE(refs_seen);
}

TEST_F(GraphPatchConnectionTest, SharedImageStaysReferencedUntilItsLastSourceGoes) {
    snapshot(basic_record("p1"));
    ProjectGraphPatch p = for_project("p1");
    p.upsert_nodes = {node("a", "/m/x.png", "asset-1")};
    ASSERT_TRUE(patch(p));
    p.upsert_nodes = {node("b", "/m/x.png", "asset-1")};
    ASSERT_TRUE(patch(p));
    // Node a moves to another image and loses its asset, so b is now the only holder of /m/x.png
    // and asset-1.
    p.upsert_nodes = {node("a", "/m/y.png")};
    ASSERT_TRUE(patch(p));
    EXPECT_EQ(image_refs(), (std::vector<std::string>{"/m/x.png", "/m/y.png"}));
    EXPECT_EQ(texts("SELECT asset_id FROM project_asset_refs WHERE project_id = 'p1'"),
              std::vector<std::string>{"asset-1"});
    // The patch object is reused, so the earlier upsert has to be cleared for this patch to be a
    // pure deletion.
    p.upsert_nodes.clear();
    p.delete_node_ids = {"b"};
    ASSERT_TRUE(patch(p));
    EXPECT_EQ(image_refs(), std::vector<std::string>{"/m/y.png"});
    EXPECT_TRUE(texts("SELECT asset_id FROM project_asset_refs WHERE project_id = 'p1'").empty());
    expect_refs_equal_sources("p1");
}

TEST_F(GraphPatchConnectionTest, ChangesCommittedByAnotherConnectionAreSeenByTheNextPatch) {
    snapshot(basic_record("p1", R"([{"id":"a"},{"id":"b"}])", R"([{"id":"ab","source":"a","target":"b"}])"));
    // The first patch checks the whole project and the second runs on what the connection
    // remembers. The outside writes below must make it drop that knowledge.
    ASSERT_TRUE(empty_patch());
    ASSERT_TRUE(empty_patch());

    // The target names no node. The next patch touches no edge, so only a check of the whole
    // project can find this one.
    exec(
        "INSERT INTO project_edges (project_id, edge_id, source, target, sort_index, edge_json, updated_at) "
        "VALUES ('p1', 'ghost', 'a', 'nowhere', 9, '{}', 0)");
    auto refused = empty_patch();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), orphan_refusal(1));
    exec("DELETE FROM project_edges WHERE project_id = 'p1' AND edge_id = 'ghost'");
    ASSERT_TRUE(empty_patch());

    // Only the source table gets a row, with nothing in the node's JSON behind it. The path has to
    // appear through the roll-up of sources.
    exec(
        "INSERT INTO project_image_ref_sources (project_id, source_kind, source_id, path) "
        "VALUES ('p1', 'node', 'a', '/m/extra.png')");
    ASSERT_TRUE(empty_patch());
    EXPECT_EQ(image_refs(), std::vector<std::string>{"/m/extra.png"});

    // Here the sources stay as they are and the rolled-up result is emptied, so the next patch has
    // to rebuild it.
    exec("DELETE FROM project_image_refs WHERE project_id = 'p1'");
    ASSERT_TRUE(empty_patch());
    EXPECT_EQ(image_refs(), std::vector<std::string>{"/m/extra.png"});

    // The node count carried from patch to patch starts again from the rows.
    exec(
        "INSERT INTO project_nodes (project_id, node_id, sort_index, node_json, updated_at) "
        "VALUES ('p1', 'c', 9, '{\"id\":\"c\"}', 0)");
    auto counted = empty_patch();
    ASSERT_TRUE(counted) << counted.error();
    EXPECT_EQ(counted->node_count, 3);
    ProjectGraphPatch p = for_project("p1");
    // Deleting c takes one away, d adds one and a already exists, so the count goes from 3 to 2
    // and back to 3.
    p.delete_node_ids = {"c"};
    p.upsert_nodes = {node("d"), node("a")};
    counted = patch(p);
    ASSERT_TRUE(counted) << counted.error();
    EXPECT_EQ(counted->node_count, 3);
    // Appending an empty string turns the number into text. The stored count has to match the one
    // the patch returned.
    EXPECT_EQ(texts("SELECT node_count || '' FROM " + test_util::answered_projects() + " WHERE id = 'p1'"),
              std::vector<std::string>{"3"});
}

TEST_F(GraphPatchConnectionTest, ARefusedPatchLeavesTheNextOneToCheckTheWholeProject) {
    snapshot(basic_record("p1", R"([{"id":"a"}])"));
    ASSERT_TRUE(empty_patch());
    ProjectGraphPatch p = for_project("p1");
    // One edge names a node that does not exist and the other has no target at all, so two orphans
    // are expected.
    p.upsert_edges = {edge("ax", "a", "x"), edge("ay", "a", std::nullopt)};
    auto refused = patch(p);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), orphan_refusal(2));
    // The refusal left nothing behind for the next patch to trip over.
    auto next = empty_patch();
    ASSERT_TRUE(next) << next.error();
    // The snapshot stands at revision 1 and the first empty patch made it 2. The refused patch
    // used up no number, so this one is 3.
    EXPECT_EQ(next->graph_revision, 3);
}

TEST_F(GraphPatchConnectionTest, ADatabaseFileReplacedAtTheSamePathGetsTheNextPatch) {
    snapshot(basic_record("p1", R"([{"id":"a"}])"));
    ASSERT_TRUE(empty_patch());
    const auto database = env.app_data() / "projects.db";
    // The log and shared-memory files go as well, so the new database does not start beside
    // leftovers of the old one. Removing a file that is absent returns false and is not an error.
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(database.string() + suffix);

    snapshot(basic_record("p1", R"([{"id":"a"},{"id":"b"}])"));
    auto written = empty_patch();
    ASSERT_TRUE(written) << written.error();
    // The new file counts from its own snapshot, so one patch gives revision 2 with nodes a and b.
    // The old file already stood at revision 2 with one node; a patch landing there would have
    // given 3 and 1.
    EXPECT_EQ(written->graph_revision, 2);
    EXPECT_EQ(written->node_count, 2);
    EXPECT_EQ(
        texts("SELECT graph_revision || '|' || node_count FROM " + test_util::answered_projects() + " WHERE id = 'p1'"),
        std::vector<std::string>{"2|2"});
    // Closing the old connection must not take the new file's log with it.
    EXPECT_TRUE(close_patch_database());
    EXPECT_EQ(texts("SELECT graph_revision || '' FROM " + test_util::answered_projects() + " WHERE id = 'p1'"),
              std::vector<std::string>{"2"});
}

TEST_F(GraphPatchConnectionTest, PatchesAfterARestoreApplyToTheRestoredGraph) {
    snapshot(basic_record("p1", R"([{"id":"a"}])"));
    ProjectGraphPatch p = for_project("p1");
    p.upsert_nodes = {node("b", "/m/b.png")};
    ASSERT_TRUE(patch(p));
    ASSERT_TRUE(storage::claim_storage_session(app));
    auto backup = storage::backup_database_file(app, storage::kBackupKindManual);
    ASSERT_TRUE(backup) << backup.error();
    // Node c is committed after the backup was taken, so the restore has to make it disappear.
    p.upsert_nodes = {node("c", "/m/c.png")};
    ASSERT_TRUE(patch(p));

    auto restored = storage::restore_database_backup_file(app, backup->id);
    ASSERT_TRUE(restored) << restored.error();
    p.upsert_nodes = {node("d", "/m/d.png")};
    auto written = patch(p);
    ASSERT_TRUE(written) << written.error();
    // The backup holds revision 2 with a and b, so adding d gives revision 3 and three nodes. Had
    // the patch continued from the state with c, the revision would be 4.
    EXPECT_EQ(written->graph_revision, 3);
    EXPECT_EQ(written->node_count, 3);
    EXPECT_EQ(texts("SELECT node_id FROM project_nodes WHERE project_id = 'p1' ORDER BY 1"),
              (std::vector<std::string>{"a", "b", "d"}));
    EXPECT_EQ(image_refs(), (std::vector<std::string>{"/m/b.png", "/m/d.png"}));
}

TEST_F(GraphPatchConnectionTest, ConcurrentPatchesAllCommitAndKeepTheChecksExact) {
    snapshot(basic_record("p1", R"([{"id":"hub"}])"));
    ASSERT_TRUE(empty_patch());
    constexpr int kThreads = 4;
    constexpr int kEach = 8;
    // Each thread writes only to its own vector, so no lock is needed.
    std::vector<std::string> failures[kThreads];
    {
        // The jthreads join when this vector is destroyed at the end of the block, so the checks
        // below run after all patches are done.
        std::vector<std::jthread> threads;
        for (int t = 0; t < kThreads; ++t) {
            // The thread number is captured by value because the loop changes it while earlier
            // threads are running.
            threads.emplace_back([&, t] {
                for (int k = 0; k < kEach; ++k) {
                    const std::string id = fmt::format("t{}-{}", t, k);
                    ProjectGraphPatch p = for_project("p1");
                    p.upsert_nodes = {node(id, fmt::format("/m/{}.png", id))};
                    p.upsert_edges = {edge("e-" + id, "hub", id)};
                    // The time is set here and not through the fixture's patch helper, whose clock
                    // is a plain integer that threads must not share. With k below 100 the values
                    // are distinct, from 9000 to 9307.
                    p.updated_at = 9000 + t * 100 + k;
                    auto written = apply_graph_patch_transaction(app, p, std::nullopt);
                    if (!written) failures[t].push_back(written.error());
                }
            });
        }
    }
    // The streamed message is evaluated only when the expectation fails, so front() is never
    // called on an empty vector.
    for (const auto& f : failures) EXPECT_TRUE(f.empty()) << f.front();
    // The snapshot and the empty patch account for revision 2, and 32 more patches make 34. The
    // hub plus 32 new nodes make 33, so the row reads "34|33".
    EXPECT_EQ(
        texts("SELECT graph_revision || '|' || node_count FROM " + test_util::answered_projects() + " WHERE id = 'p1'"),
        std::vector<std::string>{fmt::format("{}|{}", 2 + kThreads * kEach, 1 + kThreads * kEach)});
    EXPECT_EQ(image_refs().size(), static_cast<std::size_t>(kThreads * kEach));
    expect_refs_equal_sources("p1");

    ProjectGraphPatch p = for_project("p1");
    p.delete_node_ids = {"t0-0"};
    // The deletion is applied first and the edge is then put back, so it points at a node that is
    // gone. The other 31 edges are sound, hence exactly one orphan.
    p.upsert_edges = {edge("e-t0-0", "hub", "t0-0")};
    auto refused = patch(p);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), orphan_refusal(1));
}

// Counts the virtual machine steps of the roll-up's statements (those that
// read the changed paths and asset ids) on the shared patch connection.
class RollUpSteps {
public:
    explicit RollUpSteps(const shell::AppHandle& app) : app_(app) { trace(this); }
    // The connection can outlive this object and holds a pointer to it, so the callback must be
    // removed before the counter goes away.
    ~RollUpSteps() { trace(nullptr); }
    // SQLite keeps the address of this object, so a copy would not be the one that receives the
    // steps.
    RollUpSteps(const RollUpSteps&) = delete;
    RollUpSteps& operator=(const RollUpSteps&) = delete;
    std::int64_t take() { return std::exchange(steps_, 0); }

private:
    // Leaving the lease uncommitted forgets what the connection knew, so the
    // next patch checks the whole project.
    void trace(RollUpSteps* counter) {
        auto lease = PatchDatabase::acquire(app_);
        ASSERT_TRUE(lease) << lease.error();
        // SQLite calls the profile callback as each statement finishes. An empty mask with a null
        // callback switches tracing off again.
        sqlite3_trace_v2(lease->db().handle(), counter ? SQLITE_TRACE_PROFILE : 0, counter ? &profile : nullptr,
                         counter);
    }
    static int profile(unsigned, void* context, void* statement, void*) {
        auto* stmt = static_cast<sqlite3_stmt*>(statement);
        // The last argument resets the statement's counter, so a prepared statement that is run
        // again reports only its latest run.
        const int steps = sqlite3_stmt_status(stmt, SQLITE_STMTSTATUS_VM_STEP, 1);
        const char* sql = sqlite3_sql(stmt);
        // The temporary tables' name prefix picks out the roll-up. Other statements on the
        // connection, such as the orphan check, would otherwise blur the figure.
        if (sql && std::string_view(sql).find("temp.patch_changed_") != std::string_view::npos)
            static_cast<RollUpSteps*>(context)->steps_ += steps;
        return 0;
    }
    const shell::AppHandle& app_;
    std::int64_t steps_ = 0;
};

TEST_F(GraphPatchConnectionTest, RollUpReadsOnlyItsOwnProjectsSourcesOfASharedPathOrAsset) {
    // One path and asset that two other projects hold, and one that 600 hold,
    // all stored before this project's rows.
    exec(R"sql(
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 599)
INSERT INTO project_image_ref_sources (project_id, source_kind, source_id, path)
  SELECT 'other-' || i, 'node', 'n', '/m/many.png' FROM n
  UNION ALL SELECT 'other-' || i, 'node', 'm', '/m/few.png' FROM n WHERE i < 2;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 599)
INSERT INTO project_asset_ref_sources (project_id, source_kind, source_id, asset_id)
  SELECT 'other-' || i, 'node', 'n', 'asset-many' FROM n
  UNION ALL SELECT 'other-' || i, 'node', 'm', 'asset-few' FROM n WHERE i < 2;
)sql");
    snapshot(basic_record("p1"));
    RollUpSteps steps(app);
    // Installing the trace made the connection forget what it knew. This patch absorbs the
    // whole-project check, so both measurements start from the same remembered state.
    ASSERT_TRUE(empty_patch());
    // Adding a node that holds both, then removing it: the removal must find
    // that no source of this project is left, the case that read every
    // project's sources of the path.
    auto add_and_remove = [&](const std::string& image, const std::string& asset) {
        // Steps counted before this point are thrown away, so the result covers just the add and
        // the removal.
        steps.take();
        ProjectGraphPatch add = for_project("p1");
        add.upsert_nodes = {node("a", image, asset)};
        // The lambda returns a value, and the ASSERT macros work only in functions returning void,
        // so EXPECT is used here.
        EXPECT_TRUE(patch(add));
        EXPECT_EQ(image_refs(), std::vector<std::string>{image});
        ProjectGraphPatch remove = for_project("p1");
        remove.delete_node_ids = {"a"};
        EXPECT_TRUE(patch(remove));
        EXPECT_TRUE(image_refs().empty());
        expect_refs_equal_sources("p1");
        return steps.take();
    };
    const std::int64_t few = add_and_remove("/m/few.png", "asset-few");
    const std::int64_t many = add_and_remove("/m/many.png", "asset-many");
    // If no statement matched the filter, both figures would be zero and the equality below would
    // prove nothing.
    EXPECT_GT(few, 0);
    // Steps are counts and not times, so exact equality is stable. Reading the rows of all holders
    // would cost more for 600 projects than for two.
    EXPECT_EQ(many, few);
}

}  // namespace
}  // namespace quorvane::project
