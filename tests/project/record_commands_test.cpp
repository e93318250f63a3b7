// The project record commands, the graph backup compaction and the graph
// storage validation, as the page calls them.
#include "project/record_commands.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "codec/codec.hpp"
#include "graph_fixture.hpp"
#include "project/blocking_task.hpp"
#include "project/commands.hpp"
#include "project/records_codec.hpp"
#include "project/refs.hpp"
#include "project/writer_gate.hpp"
#include "storage/path_text.hpp"
#include "support/command_host.hpp"

namespace quorvane::project {
namespace {

using test_util::basic_record;

// Commands go through the host as a window would send them, and the stored rows are then read back
// over a separate connection. Where a test needs a row that a save would have rewritten, it writes
// it with upsert_project_row instead.
class RecordCommandsTest : public ::testing::Test {
protected:
    void SetUp() override {
        register_project_commands(host.registry);
        test_util::open_windows(host.shell, {"main", "w1"});
    }
    shell::Answer call(std::string command, std::string_view args, std::string window = "main") {
        return host.client().call(std::move(command), args, std::move(window));
    }
    // The record travels as JSON text, so its encoding and decoding are part of what is tested.
    shell::Answer upsert(const ProjectRecord& record) {
        return call("upsert_project_record", R"({"record":)" + codec::to_text(record) + "}");
    }
    std::vector<std::string> texts(std::string_view sql) { return test_util::query_project_texts(host.app(), sql); }

    test::IsolatedEnvironment env;
    ipc::CommandHost host;
};

TEST_F(RecordCommandsTest, UpsertStoresRowGraphAndReferences) {
    // The capital A in the file name shows the difference between the stored graph, which keeps
    // case, and the reference key, which is lower case.
    const std::string image = (env.app_data() / "images" / "A.png").string();
    ProjectRecord record =
        basic_record("p1", R"([{"id":"b","data":{"imageUrl":)" + codec::to_text(image) + R"(}},{"id":"a"}])",
                     R"([{"id":"e","source":"a","target":"b"}])");
    // A wrong count on purpose: the row must end up with 2, counted from the nodes.
    record.node_count = 7;
    const auto first = upsert(record);
    ASSERT_TRUE(first.ok) << first.json;
    EXPECT_EQ(first.json, "null");
    // A first save gives persistence version 2, revision 1 and a backup that is not dirty. The
    // nodes are written anew on the way, with the local path turned into a storage reference and
    // the keys sorted, so data comes before id.
    EXPECT_EQ(texts("SELECT persistence_version || '|' || graph_revision || '|' || graph_backup_dirty || '|' || "
                    "graph_updated_at || '|' || node_count || '|' || nodes_json FROM projects"),
              (std::vector<std::string>{
                  R"(2|1|0|1000|2|[{"data":{"imageUrl":"sb://storage/images/A.png"},"id":"b"},{"id":"a"}])"}));
    // The index follows the place in the array, not the id: b was sent first and gets 0.
    EXPECT_EQ(texts("SELECT node_id || sort_index FROM project_nodes ORDER BY sort_index"),
              (std::vector<std::string>{"b0", "a1"}));
    EXPECT_EQ(texts("SELECT path FROM project_image_refs"),
              (std::vector<std::string>{*storage::trimmed_lower_path_key(image)}));

    // A second save replaces the created_at of the row and raises the revision from 1 to 2.
    record.created_at = 5;
    ASSERT_TRUE(upsert(record).ok);
    EXPECT_EQ(texts("SELECT graph_revision || '|' || created_at FROM projects"), (std::vector<std::string>{"2|5"}));

    // A node without an id rolls the row upsert back with the graph rows.
    ProjectRecord broken = record;
    // The new name is the witness: if the row were committed without its graph, the query below
    // would find Broken instead of Film.
    broken.name = "Broken";
    broken.nodes_json = R"([{"type":"x"}])";
    EXPECT_EQ(upsert(broken).json, R"("Project graph node is missing id")");
    EXPECT_EQ(texts("SELECT name FROM projects"), (std::vector<std::string>{"Film"}));
    // Empty text is not an empty list; it fails as JSON.
    broken.nodes_json = "";
    EXPECT_TRUE(upsert(broken).json.starts_with(R"("Failed to parse project nodes json for media rewrite: )"));
    // The nodes are still empty text here, yet the answer is about the id, so the id is checked
    // first.
    broken.id = "";
    EXPECT_EQ(upsert(broken).json, R"("Project id is required")");
}

TEST_F(RecordCommandsTest, ReadsAnswerLocalPathsAndKeepTheStoredHistory) {
    ProjectRecord record = basic_record("p1", R"([{"id":"a","data":{"imageUrl":"sb://storage/x.png"}}])", "[]",
                                        R"({"past":[{"nodes":[{"data":{"imageUrl":"sb://storage/h.png"}}]}]})");
    record.cover_preview_path = "sb://storage/cover.png";
    {
        auto app = host.app();
        auto db = open_project_database(app);
        // The gate is a temporary that lives to the end of the full expression, so it is held for
        // the whole write and released right after it.
        ASSERT_TRUE(db && upsert_project_row(project::enter_writer_gate(*db).writer(*db), record));
    }
    const std::string root = env.app_data().string();
    auto full = codec::from_text<ProjectRecord>(call("get_project_record", R"({"projectId":"p1"})").json);
    ASSERT_TRUE(full);
    EXPECT_EQ(full->nodes_json, R"([{"data":{"imageUrl":")" + root + R"(/x.png"},"id":"a"}])");
    EXPECT_EQ(full->history_json, R"({"past":[{"nodes":[{"data":{"imageUrl":")" + root + R"(/h.png"}}]}]})");
    EXPECT_EQ(full->cover_preview_path, root + "/cover.png");

    auto without =
        codec::from_text<ProjectRecord>(call("get_project_record_without_history", R"({"projectId":"p1"})").json);
    ASSERT_TRUE(without);
    // The history is left out as an empty one, not as a missing field. This read also gives the
    // cover as it is stored, unlike the full read.
    EXPECT_EQ(without->history_json, R"({"past":[],"future":[]})");
    EXPECT_EQ(without->cover_preview_path, "sb://storage/cover.png");
    // Byte for byte the text that was written, so neither read put its local paths or its empty
    // history into the row.
    EXPECT_EQ(texts("SELECT history_json FROM projects"), (std::vector<std::string>{record.history_json}));
    // An unknown project is answered with null, not with an error.
    EXPECT_EQ(call("get_project_record", R"({"projectId":"none"})").json, "null");
    EXPECT_EQ(call("get_project_record_without_history", R"({"projectId":"none"})").json, "null");
}

TEST_F(RecordCommandsTest, ListRenameAndViewport) {
    EXPECT_EQ(call("list_project_summaries", "{}").json, "[]");
    ProjectRecord older = basic_record("old");
    older.updated_at = 10;
    ASSERT_TRUE(upsert(older).ok);
    ProjectRecord newer = basic_record("new");
    newer.updated_at = 20;
    newer.cover_preview_path = (env.app_data() / "c.png").string();
    ASSERT_TRUE(upsert(newer).ok);
    const auto listed = call("list_project_summaries", "{}");
    auto summaries = codec::from_text<std::vector<ProjectSummary>>(listed.json);
    ASSERT_TRUE(summaries) << listed.json;
    ASSERT_EQ(summaries->size(), 2u);
    // The latest change comes first: updated_at 20 before 10, though old was saved earlier.
    EXPECT_EQ((*summaries)[0].id, "new");
    EXPECT_EQ((*summaries)[0].cover_preview_path, newer.cover_preview_path);
    // Searched in the raw answer, where a graph column sent along would show even if decoding
    // passed over it.
    EXPECT_EQ(listed.json.find("nodesJson"), std::string::npos);

    // An empty name is accepted, and the time is stored as sent although 1 is earlier than the
    // row's 10. The brackets in the query make the empty name visible.
    EXPECT_EQ(call("rename_project_record", R"({"projectId":"old","name":"","updatedAt":1})").json, "null");
    EXPECT_EQ(texts("SELECT '[' || name || ']' || updated_at FROM projects WHERE id = 'old'"),
              (std::vector<std::string>{"[]1"}));
    // A fraction is refused while the arguments are read, not rounded to fit.
    const auto refused = call("rename_project_record", R"({"projectId":"old","name":"x","updatedAt":1.5})");
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.json, R"("invalid args `updatedAt` for command `rename_project_record`: invalid type: )"
                            R"(floating point `1.5`, expected i64")");
    EXPECT_EQ(call("rename_project_record", R"({"projectId":"ghost","name":"x","updatedAt":1})").json, "null");

    ASSERT_TRUE(call("update_project_viewport_record", R"({"projectId":"old","viewportJson":"{\"z\":3}"})").ok);
    // The save left the revision at 1. A rename and a viewport change followed and it is 2, so
    // just one of them raised it. The backup is now marked dirty as well.
    EXPECT_EQ(texts("SELECT viewport_json || '|' || graph_revision || '|' || graph_backup_dirty FROM projects "
                    "WHERE id = 'old'"),
              (std::vector<std::string>{R"({"z":3}|2|1)"}));
}

TEST_F(RecordCommandsTest, CompactionRewritesTheBackupFromTheTables) {
    // False stands for a project that was not found.
    EXPECT_EQ(call("compact_project_graph_backup", R"({"projectId":"ghost"})").json, "false");
    ASSERT_TRUE(upsert(basic_record("p1", R"([{"id":"a"}])")).ok);
    const std::string image = (env.app_data() / "i.png").string();
    // A node travels as JSON text inside JSON, so it is encoded twice: the inner to_text quotes
    // the path, the outer one quotes the finished node.
    const std::string patch =
        R"({"patch":{"projectId":"p1","updatedAt":3000,"upsertNodes":[{"nodeId":"b","nodeJson":)" +
        codec::to_text(R"({"id":"b","data":{"imageUrl":)" + codec::to_text(image) + "}}") + "}]}}";
    ASSERT_TRUE(call("apply_project_graph_patch", patch).ok);
    // Read through answered_projects(), because the patch's stamp may still be pending beside a
    // row whose own flag is unchanged.
    EXPECT_EQ(texts("SELECT graph_backup_dirty || '' FROM " + test_util::answered_projects()),
              (std::vector<std::string>{"1"}));
    EXPECT_EQ(call("compact_project_graph_backup", R"({"projectId":"p1"})").json, "true");
    // This query reads the bare table: compaction must have brought the row itself up to date.
    // Node b, which came with the patch alone, is now in nodes_json after a, and its path is a
    // storage reference.
    EXPECT_EQ(texts("SELECT graph_backup_dirty || '|' || nodes_json || '|' || edges_json || '|' || history_json "
                    "FROM projects"),
              (std::vector<std::string>{R"(0|[{"id":"a"},{"data":{"imageUrl":"sb://storage/i.png"},"id":"b"}]|[]|)"
                                        R"({"future":[],"past":[]})"}));
    // True again with nothing left to compact, so the answer says that the project was found, not
    // that it changed.
    EXPECT_EQ(call("compact_project_graph_backup", R"({"projectId":"p1"})").json, "true");
}

TEST_F(RecordCommandsTest, ValidationReportsIssuesInOrder) {
    EXPECT_EQ(call("validate_project_graph_storage", "{}").json,
              R"({"checkedProjectCount":0,"issueCount":0,"issues":[]})");
    ASSERT_TRUE(upsert(basic_record("p1", R"([{"id":"a","data":{"imageUrl":"/a.png"}}])")).ok);
    auto app = host.app();
    auto db = open_project_database(app);
    ASSERT_TRUE(db);
    // Three faults and one edge that is none. The count says 3 for a single node, edge x points to
    // a node that does not exist, and a second image path has no source row. Edge n has no target
    // at all, which must not be counted as an orphan: the report below says 1, not 2.
    ASSERT_TRUE(db->execute_batch(
        R"(UPDATE projects SET node_count = 3;
           INSERT INTO project_edges VALUES ('p1', 'x', 'a', 'gone', 0, '{}', 1);
           INSERT INTO project_edges VALUES ('p1', 'n', 'a', NULL, 1, '{}', 1);
           INSERT INTO project_image_refs VALUES ('p1', '/extra.png');)"));
    // Issues keep a fixed order, so the whole answer can be compared as text. The media numbers
    // are the saved /a.png plus /extra.png against the one source.
    EXPECT_EQ(
        call("validate_project_graph_storage", "{}").json,
        R"({"checkedProjectCount":1,"issueCount":3,"issues":["Project p1 node_count mismatch: projects=3, graph=1",)"
        R"("Project p1 has 1 orphan graph edges","Project p1 media ref mismatch: aggregate=2, sources=1"]})");
    // A project asked for by id counts as checked even when it does not exist, and it gives no
    // issue.
    EXPECT_EQ(call("validate_project_graph_storage", R"({"projectId":"ghost"})").json,
              R"({"checkedProjectCount":1,"issueCount":0,"issues":[]})");
}

TEST_F(RecordCommandsTest, ReadWithoutHistoryRepairsFromTheStoredHistory) {
    std::filesystem::create_directories(env.app_data() / "images");
    test::write_file(env.app_data() / "images" / "moved.png", "png");
    // The step has to survive a repair that is set off by a read which does not return the
    // history.
    const std::string history = R"({"past":[{"step":1}],"future":[]})";
    {
        // The stored path starts with /old, where there is no such file, but its tail
        // images/moved.png exists under the data directory. That is what the read has to find.
        auto app = host.app();
        auto db = open_project_database(app);
        ASSERT_TRUE(db && upsert_project_row(project::enter_writer_gate(*db).writer(*db),
                                             basic_record("p1",
                                                          R"([{"id":"a","data":{"imageUrl":)"
                                                          R"("/old/images/moved.png"}}])",
                                                          "[]", history)));
    }
    const std::string moved = (env.app_data() / "images" / "moved.png").string();
    auto without =
        codec::from_text<ProjectRecord>(call("get_project_record_without_history", R"({"projectId":"p1"})").json);
    ASSERT_TRUE(without);
    EXPECT_EQ(without->nodes_json, R"([{"data":{"imageUrl":")" + moved + R"("},"id":"a"}])");
    EXPECT_EQ(without->history_json, R"({"past":[],"future":[]})");
    // The repair wrote both columns; the history is the stored one.
    EXPECT_EQ(texts("SELECT history_json FROM projects"),
              (std::vector<std::string>{R"({"future":[],"past":[{"step":1}]})"}));
    auto full = codec::from_text<ProjectRecord>(call("get_project_record", R"({"projectId":"p1"})").json);
    ASSERT_TRUE(full);
    EXPECT_EQ(full->history_json, R"({"future":[],"past":[{"step":1}]})");
}

TEST(BlockingProjectTask, AnEscapingExceptionBecomesTheJoinFailure) {
    // The return type is spelled out because the body only throws; it would otherwise be deduced
    // as void.
    auto failed = run_blocking_project_task(
        "get_project_record", []() -> std::expected<int, std::string> { throw std::runtime_error("worker gone"); });
    // The exception does not reach the caller: its text becomes the error, after the name of the
    // task.
    EXPECT_EQ(failed.error(), "Failed to join get_project_record task: worker gone");
    EXPECT_EQ(run_blocking_project_task("x", [] { return std::expected<int, std::string>(3); }).value(), 3);
}

// A stored path whose file moved under the storage root is repaired on read:
// the row takes the storage reference at once (as every save stores it), the
// page gets the local path, and the reference rows hold local keys.
TEST_F(RecordCommandsTest, ARepairedPathIsStoredAsAStorageReference) {
    std::filesystem::create_directories(env.app_data() / "images");
    test::write_file(env.app_data() / "images" / "moved.png", "png");
    const std::string moved = (env.app_data() / "images" / "moved.png").string();
    // The row is written again for each command, since the first read has already repaired it.
    for (const char* command : {"get_project_record", "get_project_record_without_history"}) {
        {
            auto app = host.app();
            auto db = open_project_database(app);
            ASSERT_TRUE(db);
            // One field holds the old path and the other a reference to the same file, so the
            // repair must change one and leave the other.
            ASSERT_TRUE(
                upsert_project_row(project::enter_writer_gate(*db).writer(*db),
                                   basic_record("r", R"([{"id":"r","data":{"imageUrl":"/old/images/moved.png",)"
                                                     R"("previewImageUrl":"sb://storage/images/moved.png"}}])")));
        }
        const auto read = call(command, R"({"projectId":"r"})");
        ASSERT_TRUE(read.ok) << read.json;
        EXPECT_NE(read.json.find(moved), std::string::npos) << read.json;
        // The page must see no storage reference, not even for the field that was stored as one.
        EXPECT_EQ(read.json.find("sb://"), std::string::npos) << read.json;
        EXPECT_EQ(texts("SELECT nodes_json FROM projects WHERE id = 'r'"),
                  (std::vector<std::string>{R"([{"data":{"imageUrl":"sb://storage/images/moved.png",)"
                                            R"("previewImageUrl":"sb://storage/images/moved.png"},"id":"r"}])"}));
        // One row, although two fields name the file: both come down to the same lower-case local
        // key.
        EXPECT_EQ(texts("SELECT path FROM project_image_refs WHERE project_id = 'r'"),
                  (std::vector<std::string>{*storage::trimmed_lower_path_key(moved)}));
    }
}

// Two saves of different projects and the alias repair of a read, all at
// once and repeatedly: every committed save is what the rows hold after.
TEST_F(RecordCommandsTest, ConcurrentSavesAndRepairsLoseNothing) {
    std::filesystem::create_directories(env.app_data() / "images");
    test::write_file(env.app_data() / "images" / "moved.png", "png");
    for (int round = 0; round < 5; ++round) {
        std::vector<std::thread> threads;
        // Sized before the threads start and never resized. Each thread writes just its own slot,
        // 0 and 1 for the saves and 2 for the read, so no lock is needed.
        std::vector<std::string> errors(3);
        for (int p = 0; p < 2; ++p) {
            // p is copied, since the loop variable changes while the threads run. The rest may be
            // captured by reference because the threads are joined within the round.
            threads.emplace_back([&, p] {
                // The round is part of the node id, so a save from an earlier round cannot pass
                // for this one.
                ProjectRecord record =
                    basic_record("c" + std::to_string(p), R"([{"id":"n)" + std::to_string(round) + R"("}])");
                record.updated_at = 1000 + round;
                auto app = host.app();
                if (auto saved = upsert_project_record(app, record, std::nullopt); !saved) errors[p] = saved.error();
            });
        }
        threads.emplace_back([&] {
            // A stored path under a former root: the read repairs it.
            auto app = host.app();
            // The write's gate is released at the end of its statement, so it is not held while
            // the read makes its repair.
            auto db = open_project_database(app);
            if (!db) return;
            (void)upsert_project_row(
                project::enter_writer_gate(*db).writer(*db),
                basic_record("r", R"([{"id":"r","data":{"imageUrl":"/elsewhere/images/moved.png"}}])"));
            if (auto read = get_project_record(app, "r"); !read) errors[2] = read.error();
        });
        // The errors are looked at after the joins, when no thread can still be writing them.
        for (auto& thread : threads) thread.join();
        for (const auto& error : errors) EXPECT_EQ(error, "") << "round " << round;
        for (int p = 0; p < 2; ++p) {
            const std::string id = "c" + std::to_string(p);
            EXPECT_EQ(texts("SELECT node_id FROM project_nodes WHERE project_id = '" + id + "'"),
                      (std::vector<std::string>{"n" + std::to_string(round)}));
            // One save a round raises the revision by one: 1 after round 0, 5 after round 4. A
            // save that was lost or applied twice would show here even if the nodes looked right.
            EXPECT_EQ(texts("SELECT graph_revision || '' FROM projects WHERE id = '" + id + "'"),
                      (std::vector<std::string>{std::to_string(round + 1)}));
        }
        // The former path is written again each round, so the repair has to succeed each time
        // beside the two saves.
        EXPECT_EQ(texts("SELECT nodes_json FROM projects WHERE id = 'r'"),
                  (std::vector<std::string>{R"([{"data":{"imageUrl":"sb://storage/images/moved.png"},"id":"r"}])"}));
    }
    EXPECT_EQ(texts("SELECT graph_revision || '' FROM projects WHERE id = 'c0'"), (std::vector<std::string>{"5"}));
}

}  // namespace
}  // namespace quorvane::project
