// The graph persistence commands as the page calls them: patches, snapshots,
// graph reads with their consistency check, the overwrite guard and the
// history reads.
#include <chrono>
#include <cstdint>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "codec/codec.hpp"
#include "graph_fixture.hpp"
#include "log/log.hpp"
#include "project/commands.hpp"
#include "project/edit_sessions.hpp"
#include "project/media_guard.hpp"
#include "project/records_codec.hpp"
#include "project/refs.hpp"
#include "project/writer_gate.hpp"
#include "storage/path_text.hpp"
#include "storage/sqlite_maintenance.hpp"
#include "support/captured_records.hpp"
#include "support/command_host.hpp"

namespace quorvane::project {
namespace {

using test_util::basic_record;
using test_util::query_texts;

// Puts the argument object together as text. The window label goes in without escaping, so it must
// be a plain word; without one the windowLabel member is left out, which is how a call without a
// label is tested.
std::string record_arg(const ProjectRecord& record, std::string_view window = {}) {
    std::string args = R"({"record":)" + codec::to_text(record);
    if (!window.empty()) args += R"(,"windowLabel":")" + std::string(window) + '"';
    return args + "}";
}

// The members are pasted in right after updatedAt, so a non-empty text must begin with a comma.
// The time 2000 differs from the 1000 of the snapshot, so an applied patch shows in project_state.
std::string patch_arg(std::string_view patch_members) {
    return R"({"patch":{"projectId":"p1","updatedAt":2000)" + std::string(patch_members) + "}}";
}

// A JSON string member holding a JSON document.
std::string text_of(std::string_view json) {
    // Passing a std::string makes the codec write a quoted and escaped string: {"id":"d"} becomes
    // "{\"id\":\"d\"}". The commands expect node, edge and history documents in this form, not as
    // nested objects.
    return codec::to_text(std::string(json));
}

// The id stands beside the document as well as inside it, and callers have to keep the two equal.
// It is not escaped.
std::string node_patch(std::string_view id, std::string_view json) {
    return R"({"nodeId":")" + std::string(id) + R"(","nodeJson":)" + text_of(json) + "}";
}

std::string edge_patch(std::string_view id, std::string_view json) {
    return R"({"edgeId":")" + std::string(id) + R"(","edgeJson":)" + text_of(json) + "}";
}

// Tests send commands as JSON text through the host, as a page would, and then check both the
// answer and the rows left in the database. Edit sessions outlive the fixture, so a test that
// claims a project has to release it.
class GraphCommandsTest : public ::testing::Test {
protected:
    void SetUp() override {
        register_project_commands(host.registry);
        test_util::open_windows(host.shell, {"main", "w1", "w2"});
    }
    // The answer's json holds the result on success and the error message on failure. The message
    // is a JSON string, which is why expected errors carry their own quotes.
    shell::Answer call(std::string command, std::string_view args, std::string window = "main") {
        return host.client().call(std::move(command), args, std::move(window));
    }
    // Goes through the project opener, which also runs the pending set-up of the file, so it is
    // unsuitable for checking whether a command did that set-up itself.
    sqlite::Database db() {
        auto app = host.app();
        auto opened = open_project_database(app);
        EXPECT_TRUE(opened) << opened.error();
        return std::move(*opened);
    }
    std::vector<std::string> texts(std::string_view sql) { return test_util::query_project_texts(host.app(), sql); }
    // Writes past the commands and their checks, which lets a test build states such as a wrong
    // node count.
    void exec(std::string_view sql) { test_util::exec_project_sql(host.app(), sql); }
    // A project in the graph tables: nodes a, b, c and edges a-b, b-c.
    void snapshot_abc() {
        // The common starting point: graph format version 2, revision 1, a clean backup flag,
        // three nodes at indexes 0 to 2 and two edges at 0 and 1. The assertion below leaves just
        // this helper when it fails; the calling test goes on.
        ProjectRecord record =
            basic_record("p1", R"([{"id":"a","type":"image"},{"id":"b"},{"id":"c"}])",
                         R"([{"id":"ab","source":"a","target":"b"},{"id":"bc","source":"b","target":"c"}])");
        record.node_count = 3;
        const auto answer = call("upsert_project_graph_snapshot", record_arg(record));
        ASSERT_TRUE(answer.ok) << answer.json;
        EXPECT_EQ(answer.json, R"({"projectId":"p1","graphRevision":1,"nodeCount":3})");
    }
    // Each row reads as kind, id and sort index, such as n:a@0. The rows are ordered by that text,
    // so edges come before nodes and ids follow the alphabet, not the sort index.
    std::vector<std::string> graph_rows() {
        return texts(
            "SELECT 'n:' || node_id || '@' || sort_index FROM project_nodes WHERE project_id = 'p1' UNION ALL "
            "SELECT 'e:' || edge_id || '@' || sort_index FROM project_edges WHERE project_id = 'p1' ORDER BY 1");
    }
    // Joins version, revision, backup flag, node count and update time, so 2|1|0|3|1000 is the
    // state after snapshot_abc. A missing project makes at(0) throw, which fails the test.
    std::string project_state() {
        return texts(
                   "SELECT persistence_version || '|' || graph_revision || '|' || graph_backup_dirty || '|' || "
                   "node_count || '|' || updated_at FROM " +
                   test_util::answered_projects() + " WHERE id = 'p1'")
            .at(0);
    }

    // With an error code the iterator of a missing folder is simply empty, so the count is 0 when
    // no backup was ever made.
    std::size_t pre_persist_backups() const {
        std::size_t count = 0;
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(env.app_data() / "backups" / "db", ec)) {
            if (entry.path().filename().string().starts_with("pre_persist__")) ++count;
        }
        return count;
    }

    // Declared before the host because members are built in this order and destroyed in reverse:
    // the isolated folders must be in place before the host starts and remain until it is gone.
    test::IsolatedEnvironment env;
    ipc::CommandHost host;
};

TEST_F(GraphCommandsTest, EmptyPatchRaisesTheRevisionAndMarksTheBackupDirty) {
    snapshot_abc();
    EXPECT_EQ(project_state(), "2|1|0|3|1000");
    // The time equals the stored one and nothing else is given, so the step from revision 1 to 2
    // and the backup flag come from the patch as such, not from changed content.
    const auto answer = call("apply_project_graph_patch", R"({"patch":{"projectId":"p1","updatedAt":1000}})");
    ASSERT_TRUE(answer.ok) << answer.json;
    EXPECT_EQ(answer.json, R"({"projectId":"p1","graphRevision":2,"nodeCount":3})");
    EXPECT_EQ(project_state(), "2|2|1|3|1000");
}

TEST_F(GraphCommandsTest, PayloadsThatCannotBeDecodedAreRefusedBeforeAnythingRuns) {
    snapshot_abc();
    // Each row breaks one decoding rule. 1.5e3 is a whole number but written as a float;
    // 9223372036854775808 is one more than an i64 can hold; null is no substitute for leaving the
    // list out; and a node document must be text, not an object.
    const struct {
        std::string_view args;
        std::string_view error_part;
    } cases[] = {
        {R"({"patch":{"projectId":"p1","updatedAt":1.5e3}})", "invalid type: floating point `1500.0`, expected i64"},
        {R"({"patch":{"projectId":"p1","updatedAt":9223372036854775808}})",
         "invalid value: integer `9223372036854775808`, expected i64"},
        {R"({"patch":{"updatedAt":1}})", "missing field `projectId`"},
        {R"({"patch":{}})", "missing field `projectId`"},
        {R"({"patch":{"projectId":"p1","updatedAt":1,"upsertNodes":null}})", "invalid type: null"},
        {R"({"patch":{"projectId":"p1","updatedAt":1,"history":{}}})", "missing field `historyJson`"},
        {R"({"patch":{"projectId":"p1","updatedAt":1,"upsertNodes":[{"nodeId":"x","nodeJson":{}}]}})",
         "invalid type: map, expected a string"},
    };
    for (const auto& c : cases) {
        const auto answer = call("apply_project_graph_patch", c.args);
        EXPECT_FALSE(answer.ok) << c.args;
        // The message has to name both the argument and the command. The details are looked for as
        // a part of it, so the text around them is free to differ.
        EXPECT_NE(answer.json.find("invalid args `patch` for command `apply_project_graph_patch`"), std::string::npos)
            << answer.json;
        EXPECT_NE(answer.json.find(c.error_part), std::string::npos) << answer.json;
    }
    // A patch that had run would have raised the revision, as even an empty one does.
    EXPECT_EQ(project_state(), "2|1|0|3|1000");
}

TEST_F(GraphCommandsTest, OrphanEdgeRefusesTheWholePatch) {
    snapshot_abc();
    const auto before = graph_rows();
    // The three ways to leave an edge without an end: the target does not exist, the edge names no
    // target, or the same patch deletes the target. The first case also brings a valid node d,
    // which must not be stored either.
    const struct {
        std::string what;
        std::string members;
    } cases[] = {
        {"edge to a missing node", R"(,"upsertNodes":[)" + node_patch("d", R"({"id":"d"})") + R"(],"upsertEdges":[)" +
                                       edge_patch("cx", R"({"id":"cx","source":"c","target":"x"})") + "]"},
        {"edge without target", R"(,"upsertEdges":[)" + edge_patch("cy", R"({"id":"cy","source":"c"})") + "]"},
        {"edge kept to a deleted node", R"(,"deleteNodeIds":["c"],"upsertEdges":[)" +
                                            edge_patch("bc", R"({"id":"bc","source":"b","target":"c"})") + "]"},
    };
    for (const auto& c : cases) {
        const auto answer = call("apply_project_graph_patch", patch_arg(c.members));
        EXPECT_FALSE(answer.ok) << c.what;
        EXPECT_EQ(answer.json, R"x("Refusing to commit project graph patch with 1 orphan edge(s)")x") << c.what;
        // Checked after each case because the next one starts from the same state. A partial write
        // would show up here as an extra row or a lost bc.
        EXPECT_EQ(graph_rows(), before) << c.what;
        EXPECT_EQ(project_state(), "2|1|0|3|1000") << c.what;
    }
}

TEST_F(GraphCommandsTest, PatchNumbersNewRowsAfterTheDeletionsAndKeepsExistingIndexes) {
    snapshot_abc();
    // Deletions run before upserts, so c and ab, which stand in both lists, end up present but
    // with new indexes. The id that matches no row is ignored.
    const std::string members = R"(,"deleteNodeIds":["c","nothing"],"deleteEdgeIds":["ab"],"upsertNodes":[)" +
                                node_patch("new1", R"({"id":"new1"})") + "," +
                                node_patch("a", R"({"id":"a","type":"video"})") + "," +
                                node_patch("c", R"({"id":"c"})") + R"(],"upsertEdges":[)" +
                                edge_patch("ab", R"({"id":"ab","source":"a","target":"b"})") + "," +
                                edge_patch("ca", R"({"id":"ca","source":"c","target":"a"})") + "]";
    const auto answer = call("apply_project_graph_patch", patch_arg(members));
    ASSERT_TRUE(answer.ok) << answer.json;
    // Three nodes, less the deleted c, plus new1 and c again make four.
    EXPECT_EQ(answer.json, R"({"projectId":"p1","graphRevision":2,"nodeCount":4})");
    // c was deleted with edge bc; after the deletions the highest node index
    // is b's 1, so new1 gets 2 and the re-added c 3; a keeps 0. Edges: ab was
    // deleted and comes back after the highest left (none), then ca.
    EXPECT_EQ(graph_rows(), (std::vector<std::string>{"e:ab@0", "e:ca@1", "n:a@0", "n:b@1", "n:c@3", "n:new1@2"}));
    // An existing node keeps its index, but its type column and update time are taken from the
    // patch.
    EXPECT_EQ(texts("SELECT node_type || '|' || updated_at FROM project_nodes WHERE node_id = 'a'"),
              (std::vector<std::string>{"video|2000"}));
    EXPECT_EQ(project_state(), "2|2|1|4|2000");
}

TEST_F(GraphCommandsTest, MetaViewportAndCoverPreview) {
    snapshot_abc();
    // Both columns get a value first, because otherwise the null members of the patch would have
    // no visible effect.
    exec("UPDATE projects SET asset_library_id = 'lib', cover_source_node_id = 'a'");
    const std::string cover = (env.app_data() / "projects" / "p1" / "cover.png").string();
    const std::string members = R"(,"viewportJson":"{\"zoom\":2}","meta":{"name":"","assetLibraryId":null,)"
                                R"("coverSourceNodeId":null,"coverPreviewPath":)" +
                                text_of(cover) + R"(,"scriptWelcomeSkipped":true,"revision":7})";
    const auto answer = call("apply_project_graph_patch", patch_arg(members));
    ASSERT_TRUE(answer.ok) << answer.json;
    // The two nulls differ in meaning: the asset library keeps its value, while the cover source
    // is cleared. The cover path lies in the app data folder, so it is stored as a storage
    // reference. COALESCE is needed because one NULL would turn the whole joined text into NULL.
    EXPECT_EQ(texts("SELECT '[' || name || ']|' || viewport_json || '|' || asset_library_id || '|' || "
                    "COALESCE(cover_source_node_id, 'NULL') || '|' || cover_preview_path || '|' || "
                    "typeof(script_welcome_skipped) || script_welcome_skipped FROM projects"),
              (std::vector<std::string>{R"([]|{"zoom":2}|lib|NULL|sb://storage/projects/p1/cover.png|integer1)"}));
}

TEST_F(GraphCommandsTest, WindowWithoutTheEditSessionIsRefusedByTheGate) {
    snapshot_abc();
    // From here on w1 owns p1, and the refusals below depend on it.
    ASSERT_TRUE(call("claim_project_edit_session", R"({"projectId":"p1","windowLabel":"w1"})", "w1").ok);
    const auto refused =
        call("apply_project_graph_patch", R"({"patch":{"projectId":"p1","updatedAt":5},"windowLabel":"w2"})", "w2");
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.json, R"("Project p1 is already open in window w1.")");
    // Without a window label the refusal does not name the owner. The snapshot command passes the
    // same gate as the patch command.
    const auto unlabelled = call("upsert_project_graph_snapshot", record_arg(basic_record("p1")), "w2");
    EXPECT_EQ(unlabelled.json, R"("Project p1 is open in another window. Writes require the owning window.")");
    EXPECT_EQ(project_state(), "2|1|0|3|1000");
    // The owner's patch is accepted although its time 5 lies before the stored 1000, so the update
    // time is no condition for writing.
    const auto owner =
        call("apply_project_graph_patch", R"({"patch":{"projectId":"p1","updatedAt":5},"windowLabel":"w1"})", "w1");
    EXPECT_TRUE(owner.ok) << owner.json;
    // The registry is process-wide: later tests write p1 from other windows.
    EXPECT_TRUE(call("release_project_edit_session", R"({"projectId":"p1","windowLabel":"w1"})", "w1").ok);
}

TEST_F(GraphCommandsTest, MissingProjectAndLegacyProjectMove) {
    // Writing to an unknown project is an error, while the four reads below treat it as an
    // ordinary absence and answer null.
    EXPECT_EQ(call("apply_project_graph_patch", R"({"patch":{"projectId":"ghost","updatedAt":1}})").json,
              R"("Project ghost was not found")");
    EXPECT_EQ(call("get_project_graph_record", R"({"projectId":"ghost"})").json, "null");
    EXPECT_EQ(call("get_project_graph_record_if_ready", R"({"projectId":"ghost"})").json, "null");
    EXPECT_EQ(call("get_project_graph_history", R"({"projectId":"ghost"})").json, "null");
    EXPECT_EQ(call("get_project_history_record", R"({"projectId":"ghost"})").json, "null");

    // A version-1 project: the plain read answers null, the ready read moves it.
    {
        // The inner block ends the life of this connection before the commands open their own.
        auto connection = db();
        // Writes the old row directly, since the snapshot command would store the graph form at
        // once. Its nodes are an object with an image pool, and __img_ref__:0 stands for entry 0
        // of that pool, /pool/a.png.
        ASSERT_TRUE(
            upsert_project_row(project::enter_writer_gate(connection).writer(connection),
                               basic_record("p1",
                                            R"({"nodes":[{"id":"z"},{"id":"y","data":{"imageUrl":"__img_ref__:0"}}],)"
                                            R"("imagePool":["/pool/a.png"]})",
                                            "[]", R"({"past":[{"n":1},{"n":2},{"n":3}]})")));
    }
    // The plain read must come first: once the ready read has moved the project, it would no
    // longer answer null.
    EXPECT_EQ(call("get_project_graph_record", R"({"projectId":"p1"})").json, "null");
    const auto ready = call("get_project_graph_record_if_ready", R"({"projectId":"p1"})");
    ASSERT_TRUE(ready.ok) << ready.json;
    auto record = codec::from_text<ProjectGraphRecord>(ready.json);
    ASSERT_TRUE(record) << ready.json;
    EXPECT_EQ(record->persistence_version, 2);
    EXPECT_EQ(record->graph_revision, 1);
    // The move puts the pool path in place of the placeholder. Keys come back sorted, so data
    // stands before id, but the nodes keep their order, z and then y.
    EXPECT_EQ(record->record.nodes_json, R"([{"id":"z"},{"data":{"imageUrl":"/pool/a.png"},"id":"y"}])");
    // The graph record carries an empty history even though three steps exist; they are read with
    // the history command below.
    EXPECT_EQ(record->record.history_json, R"({"past":[],"future":[]})");
    EXPECT_EQ(graph_rows(), (std::vector<std::string>{"n:y@1", "n:z@0"}));
    // Moving a project out of the old form leaves exactly one backup behind.
    EXPECT_EQ(pre_persist_backups(), 1u);

    // This answer is put together from the moved history, so it gains the future list and the
    // image pool. The history record read further down still returns the old text as it was
    // written.
    const auto history = call("get_project_graph_history", R"({"projectId":"p1"})");
    ASSERT_TRUE(history.ok) << history.json;
    EXPECT_EQ(history.json,
              R"({"projectId":"p1","historyJson":)" +
                  text_of(R"({"future":[],"imagePool":["/pool/a.png"],"past":[{"n":1},{"n":2},{"n":3}]})") +
                  R"(,"graphRevision":1})");
    const auto stored = call("get_project_history_record", R"({"projectId":"p1"})");
    EXPECT_EQ(stored.json,
              R"({"projectId":"p1","historyJson":)" + text_of(R"({"past":[{"n":1},{"n":2},{"n":3}]})") + "}");
}

TEST_F(GraphCommandsTest, InconsistentGraphFallsBackOrFails) {
    snapshot_abc();
    // Edge bc goes together with c, so the count of 3 against 2 rows is the one thing wrong and no
    // orphan edge can be reported instead.
    exec("DELETE FROM project_nodes WHERE node_id = 'c'; DELETE FROM project_edges WHERE edge_id = 'bc'");
    // The filter is set before the read, so that the warning is let through to the captured
    // records.
    log::set_filter(log::Filter::parse(log::kStartupFilter));
    log::CapturedRecords logs;
    EXPECT_EQ(call("get_project_graph_record", R"({"projectId":"p1"})").json, "null");
    const std::string reason = "Project graph node_count mismatch: projects.node_count=3 graph_nodes=2";
    // The record may arrive after the answer, so this waits in steps of 10 ms, about one second at
    // most. Running out of time is no failure here; the check below decides.
    for (int i = 0; i < 100 && !logs.contains(log::Level::Warn, kProjectLogTarget, reason); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(logs.contains(log::Level::Warn, kProjectLogTarget,
                              "project graph is inconsistent; falling back to legacy record: " + reason));
    // The same fault is an error for the ready read, where the plain read answers null and logs
    // the reason.
    EXPECT_EQ(call("get_project_graph_record_if_ready", R"({"projectId":"p1"})").json, codec::to_text(reason));

    // The count comes first; with it right the orphan edge is the reason.
    exec(
        "UPDATE projects SET node_count = 2; "
        R"(INSERT INTO project_edges VALUES ('p1', 'bx', 'b', NULL, 9, '{"id":"bx","source":"b"}', 1))");
    // The count now agrees with the two rows, so the check gets as far as the edges and finds bx
    // without a target.
    EXPECT_EQ(call("get_project_graph_record_if_ready", R"({"projectId":"p1"})").json,
              R"x("Project graph has 1 orphan edge(s)")x");
    exec("DELETE FROM project_edges WHERE edge_id = 'bx'");
    const auto read = call("get_project_graph_record", R"({"projectId":"p1"})");
    // With bx gone the graph is consistent again, and the plain read returns it without any repair
    // step.
    auto record = codec::from_text<ProjectGraphRecord>(read.json);
    ASSERT_TRUE(record) << read.json;
    EXPECT_EQ(record->record.nodes_json, R"([{"id":"a","type":"image"},{"id":"b"}])");
    EXPECT_EQ(record->record.edges_json, R"([{"id":"ab","source":"a","target":"b"}])");
}

TEST_F(GraphCommandsTest, StoredDocumentsComeBackCompactSortedAndLocal) {
    snapshot_abc();
    // Gives node a loose spacing, unsorted keys and a storage reference, and moves it to index 1,
    // which b already has. The read has to put all of this in order.
    exec(R"(UPDATE project_nodes SET node_json = '{ "type": "image", "id": "a", "data": )"
         R"({"imageUrl": "sb://storage/images/x.png"} }', sort_index = 1 WHERE node_id = 'a')");
    const auto read = call("get_project_graph_record", R"({"projectId":"p1"})");
    auto record = codec::from_text<ProjectGraphRecord>(read.json);
    ASSERT_TRUE(record) << read.json;
    // Equal sort indexes come back by id: a before b.
    EXPECT_EQ(record->record.nodes_json, R"([{"data":{"imageUrl":")" + (env.app_data() / "images/x.png").string() +
                                             R"("},"id":"a","type":"image"},{"id":"b"},{"id":"c"}])");
}

TEST_F(GraphCommandsTest, SnapshotWithADanglingEdgeStoresTheGraphWithoutIt) {
    // Id a appears twice, ax points to a missing node and an has no target. The record claims
    // three nodes, but two rows will remain.
    ProjectRecord record = basic_record(
        "p1", R"([{"id":"a"},{"id":"a"},{"id":"b"}])",
        R"([{"id":"ab","source":"a","target":"b"},{"id":"ax","source":"a","target":"x"},{"id":"an","source":"a"}])");
    record.node_count = 3;
    log::CapturedRecords logs;
    const auto answer = call("upsert_project_graph_snapshot", record_arg(record));
    ASSERT_TRUE(answer.ok) << answer.json;
    // Two elements with one id are one row; node_count follows the rows.
    EXPECT_EQ(answer.json, R"({"projectId":"p1","graphRevision":1,"nodeCount":2})");
    // Indexes follow the position in the array: the second a takes over the row with 1, and b gets
    // 2, so index 0 stays unused.
    EXPECT_EQ(graph_rows(), (std::vector<std::string>{"e:ab@0", "n:a@1", "n:b@2"}));
    for (int i = 0; i < 100 && !logs.contains(log::Level::Warn, kProjectLogTarget, "dangling"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(logs.contains(log::Level::Warn, kProjectLogTarget, "dropped 2 dangling edge(s) of project p1: ax, an"));
    // A patch refuses orphan edges where a snapshot drops them. That the next patch and the ready
    // read succeed shows that the stored graph holds none.
    const auto patched = call("apply_project_graph_patch", patch_arg(""));
    EXPECT_TRUE(patched.ok) << patched.json;
    EXPECT_EQ(call("get_project_graph_record_if_ready", R"({"projectId":"p1"})").ok, true);
}

TEST_F(GraphCommandsTest, SuspiciousMediaOverwriteIsRefusedWithABackup) {
    // Builds eight nodes with one picture each. Eight stored references is the smallest number at
    // which the guard steps in; with seven it would allow the loss.
    std::string nodes = "[";
    for (int i = 0; i < 8; ++i)
        nodes += (i ? "," : "") + fmt::format(R"({{"id":"n{}","data":{{"imageUrl":"/media/{}.png"}}}})", i, i);
    nodes += "]";
    ProjectRecord record = basic_record("p1", nodes);
    record.node_count = 8;
    ASSERT_TRUE(call("upsert_project_graph_snapshot", record_arg(record)).ok);
    // Just the node text changes and node_count stays 8. The guard takes the count from that
    // field, so its message says 8 to 8 although a single node is left in the list.
    record.nodes_json = R"([{"id":"n0","data":{}}])";
    const auto refused = call("upsert_project_graph_snapshot", record_arg(record));
    EXPECT_FALSE(refused.ok);
    ASSERT_EQ(pre_persist_backups(), 1u);
    std::string backup_id;
    // The message names the backup by its file name, which is not known in advance, so it is taken
    // from the folder.
    for (const auto& entry : std::filesystem::directory_iterator(env.app_data() / "backups" / "db"))
        if (entry.path().extension() == ".db") backup_id = entry.path().filename().string();
    EXPECT_EQ(refused.json, codec::to_text("Blocked suspicious project media overwrite for project p1: media "
                                           "references would drop from 8 to 0 while node count changes from 8 to 8. "
                                           "A safety backup was created: " +
                                           backup_id));
    // The refusal comes before the graph rows are touched, so all eight are still there.
    EXPECT_EQ(texts("SELECT count(*) || '' FROM project_nodes"), (std::vector<std::string>{"8"}));
}

TEST_F(GraphCommandsTest, AnyProjectCommandRunsTheAssetReferenceBackfill) {
    // Removing the index state makes the backfill look as if it had not run. The node goes in
    // directly, without a row for p1 in projects.
    exec(R"(DELETE FROM project_index_state;
            INSERT INTO project_nodes VALUES ('p1', 'n1', NULL, 0, '{"data":{"assetId":" A-17 "}}', 1);)");
    // As a restored older file would be, the changed file is set up again.
    storage::note_database_replaced(env.app_data() / "projects.db");
    // The answer is null because the project itself does not exist; what matters is that a mere
    // read sets the file up first.
    EXPECT_EQ(call("get_project_graph_record", R"({"projectId":"p1"})").json, "null");
    // Read without the opener, which would run the backfill itself.
    auto raw = sqlite::Database::open(env.app_data() / "projects.db");
    ASSERT_TRUE(raw);
    EXPECT_EQ(query_texts(*raw, "SELECT value FROM project_index_state WHERE key = 'project_asset_refs_v1'"),
              (std::vector<std::string>{"complete"}));
    // The backfill trims the id, so " A-17 " in the node is recorded as A-17.
    EXPECT_EQ(query_texts(*raw,
                          "SELECT source_kind || '|' || source_id || '|' || asset_id FROM "
                          "project_asset_ref_sources"),
              (std::vector<std::string>{"node|n1|A-17"}));
}

// Patched nodes: a path that names no file is re-pointed at the stored file
// of its name, a picture that exists outside the storage keeps its path, and
// a node whose text cannot be read fails the patch with nothing written.
TEST_F(GraphCommandsTest, PatchRepointsOnlyPathsThatNameNoFile) {
    snapshot_abc();
    // Both files have the same name, so a match by name alone would pull the outside picture into
    // the storage path too.
    const std::filesystem::path stored = env.app_data() / "images" / "cover.png";
    const std::filesystem::path picture = env.home() / "Pictures" / "cover.png";
    for (const auto& file : {stored, picture}) {
        std::filesystem::create_directories(file.parent_path());
        test::write_file(file, "png");
    }
    const auto image_node = [](std::string_view id, const std::string& path) {
        return node_patch(id, R"({"id":")" + std::string(id) + R"(","data":{"imageUrl":)" + text_of(path) + "}}");
    };
    // This path is never created on disk; that, together with the stored file of the same name, is
    // what makes node a change.
    const std::string gone = (env.home() / "gone" / "cover.png").string();
    const auto answer = call("apply_project_graph_patch", patch_arg(R"(,"upsertNodes":[)" + image_node("a", gone) +
                                                                    "," + image_node("b", picture.string()) + "]"));
    ASSERT_TRUE(answer.ok) << answer.json;
    // Node a now holds the full path of the stored file, while b keeps the path it was given.
    EXPECT_EQ(texts("SELECT node_json FROM project_nodes WHERE node_id IN ('a', 'b') ORDER BY node_id"),
              (std::vector<std::string>{R"({"data":{"imageUrl":)" + text_of(stored.string()) + R"(},"id":"a"})",
                                        R"({"data":{"imageUrl":)" + text_of(picture.string()) + R"(},"id":"b"})"}));

    // Node c is fine and would be re-pointed like a, but d's text is an unclosed object. Since c
    // is unchanged below, the failure also undoes the nodes that come before it.
    const auto broken = call("apply_project_graph_patch", patch_arg(R"(,"upsertNodes":[)" + image_node("c", gone) +
                                                                    R"(,{"nodeId":"d","nodeJson":"{"}])"));
    EXPECT_TRUE(broken.json.starts_with(R"("Failed to parse media ref json payload: )")) << broken.json;
    EXPECT_EQ(texts("SELECT node_json FROM project_nodes WHERE node_id = 'c'"),
              (std::vector<std::string>{R"({"id":"c"})"}));
}

TEST_F(GraphCommandsTest, PatchStoresStorageReferencesAndReplacesTheHistory) {
    snapshot_abc();
    // The file need not exist: lying under the app data folder is enough for the path to become a
    // storage reference. The capital S shows that the reference keeps its case, while the key
    // further down is lower case.
    const std::string image = (env.app_data() / "images" / "Shot.png").string();
    const std::string node = R"({"id":"b","data":{"imageUrl":)" + text_of(image) + "}}";
    // The step refers to its picture as entry 0 of the pool, so storing it has to resolve the
    // placeholder first.
    const std::string history = R"({"imagePool":[)" + text_of(image) +
                                R"(],"past":[{"nodes":[{"data":{"imageUrl":"__img_ref__:0"}}]}],"future":[]})";
    const std::string members =
        R"(,"upsertNodes":[)" + node_patch("b", node) + R"(],"history":{"historyJson":)" + text_of(history) + "}";
    const auto answer = call("apply_project_graph_patch", patch_arg(members));
    ASSERT_TRUE(answer.ok) << answer.json;
    EXPECT_EQ(texts("SELECT node_json FROM project_nodes WHERE node_id = 'b'"),
              (std::vector<std::string>{R"({"data":{"imageUrl":"sb://storage/images/Shot.png"},"id":"b"})"}));
    // A step is stored by timeline and index with the reference written into it, so it can be read
    // without the pool.
    EXPECT_EQ(texts("SELECT timeline || step_index || snapshot_json FROM project_history_steps"),
              (std::vector<std::string>{R"(past0{"nodes":[{"data":{"imageUrl":"sb://storage/images/Shot.png"}}]})"}));
    // The reference tables hold the key of the local path.
    const std::string key = *storage::trimmed_lower_path_key(image);
    // Node and history name the same picture, which gives two source rows, one for each place, but
    // a single row in project_image_refs.
    EXPECT_EQ(texts("SELECT source_kind || '|' || path FROM project_image_ref_sources ORDER BY 1"),
              (std::vector<std::string>{"history|" + key, "node|" + key}));
    EXPECT_EQ(texts("SELECT path FROM project_image_refs"), (std::vector<std::string>{key}));
    const auto read = call("get_project_graph_history", R"({"projectId":"p1"})");
    // Read back, the steps carry the local path again.
    EXPECT_NE(read.json.find(image), std::string::npos) << read.json;
    EXPECT_EQ(read.json.find("sb://storage"), std::string::npos) << read.json;

    // A patch without history keeps the steps; an empty history clears them.
    ASSERT_TRUE(call("apply_project_graph_patch", patch_arg("")).ok);
    EXPECT_EQ(texts("SELECT count(*) || '' FROM project_history_steps"), (std::vector<std::string>{"1"}));
    ASSERT_TRUE(
        call("apply_project_graph_patch", patch_arg(R"(,"history":{"historyJson":"{\"past\":[],\"future\":[]}"})")).ok);
    EXPECT_EQ(texts("SELECT count(*) || '' FROM project_history_steps"), (std::vector<std::string>{"0"}));
    // Clearing the steps has to remove their source rows as well, or the picture would still count
    // as used by the history.
    EXPECT_EQ(texts("SELECT count(*) || '' FROM project_image_ref_sources WHERE source_kind = 'history'"),
              (std::vector<std::string>{"0"}));
}

TEST(MediaOverwriteGuard, CountsThatAllowOrRefuse) {
    // With eight or more stored references, falling from 20 to 2 is refused and to 3 allowed.
    // Losing nodes can explain the loss: from 10 nodes down to 7 is accepted, down to 8 is not.
    // Ten times 1844674407370955162 exceeds 2^64 by 4, so a wrapped product would look like almost
    // no references at all.
    const struct {
        // References are unsigned, but node counts are signed, so the table can also pass negative
        // counts, which the guard allows here.
        std::uint64_t stored_refs, new_refs;
        std::int64_t stored_nodes, new_nodes;
        bool allowed;
    } cases[] = {
        {7, 0, 10, 10, true},
        {8, 0, 10, 10, false},
        {20, 2, 10, 10, false},
        {20, 3, 10, 10, true},
        {20, 0, 10, 7, true},
        {20, 0, 10, 8, false},
        {20, 0, 0, 0, true},
        {20, 0, 0, 1, false},
        {20, 0, 10, 0, true},
        {20, 0, -1, -5, true},
        {20, 0, 10, -1, true},
        // Products saturate instead of wrapping round to small numbers.
        {20, 1844674407370955162u, 10, 10, true},
        {20, 0, 10, INT64_MAX / 4, false},
        {20, 0, 10, INT64_MIN / 4, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(media_overwrite_allowed(c.stored_refs, c.new_refs, c.stored_nodes, c.new_nodes), c.allowed)
            << c.stored_refs << " " << c.new_refs << " " << c.stored_nodes << " " << c.new_nodes;
}

// A node that names its media by storage reference keeps the reference
// through a patch, a save and reads, although the media folder holds a file
// of that name; a read that changes nothing writes nothing.
TEST_F(GraphCommandsTest, StorageReferencesStayReferencesAndReadsWriteNothing) {
    std::filesystem::create_directories(env.app_data() / "images");
    test::write_file(env.app_data() / "images" / "n.png", "png");
    // The id stands before data on purpose: the project row keeps this text as given, while the
    // node row is rewritten with sorted keys, so the two stored forms can be told apart.
    const std::string node = R"({"id":"a","data":{"imageUrl":"sb://storage/images/n.png"}})";
    ProjectRecord record = basic_record("p1", "[" + node + "]", "[]");
    ASSERT_TRUE(call("upsert_project_record", record_arg(record)).ok);
    const auto patched =
        call("apply_project_graph_patch", patch_arg(R"(,"upsertNodes":[)" + node_patch("a", node) + "]"));
    ASSERT_TRUE(patched.ok) << patched.json;
    // Saves the old record form once more after the patch, to show that neither way of writing
    // turns the reference into a path.
    ASSERT_TRUE(call("upsert_project_record", record_arg(record)).ok);
    // Reads the project text first and the node text second. It is used before and after the
    // reads, so both comparisons rest on the same query.
    const auto stored = [&] {
        return texts("SELECT nodes_json FROM projects UNION ALL SELECT node_json FROM project_nodes");
    };
    EXPECT_EQ(stored(), (std::vector<std::string>{"[" + node + "]",
                                                  R"({"data":{"imageUrl":"sb://storage/images/n.png"},"id":"a"})"}));

    // The trigger is added after the writes above, so its table starts empty. It is part of the
    // database file and therefore counts updates from whichever connection a command uses, even
    // those that set the same value.
    exec(
        "CREATE TABLE project_writes (n INTEGER);"
        "CREATE TRIGGER count_project_writes AFTER UPDATE ON projects BEGIN INSERT INTO project_writes VALUES (1); "
        "END;");
    const std::string local = (env.app_data() / "images" / "n.png").string();
    // The full read runs again at the end, after the read without history, to show that repeating
    // it writes nothing either.
    for (std::string_view read : {"get_project_record", "get_project_record_without_history", "get_project_record"}) {
        const auto answer = call(std::string(read), R"({"projectId":"p1"})");
        ASSERT_TRUE(answer.ok) << answer.json;
        auto read_record = codec::from_text<ProjectRecord>(answer.json);
        ASSERT_TRUE(read_record);
        // The page gets the local path, although the stored text still holds the reference.
        EXPECT_EQ(read_record->nodes_json, R"([{"data":{"imageUrl":")" + local + R"("},"id":"a"}])") << read;
    }
    EXPECT_EQ(texts("SELECT CAST(COUNT(*) AS TEXT) FROM project_writes"), std::vector<std::string>{"0"});
    // The trigger sees updates of projects alone, so the stored texts are compared again to cover
    // the node row too.
    EXPECT_EQ(stored(), (std::vector<std::string>{"[" + node + "]",
                                                  R"({"data":{"imageUrl":"sb://storage/images/n.png"},"id":"a"})"}));
}

}  // namespace
}  // namespace quorvane::project
