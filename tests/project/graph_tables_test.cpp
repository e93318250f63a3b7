// Graph table access, history step rows with image pools, the asset
// reference backfill and the strict project row mapping.
#include "project/graph_tables.hpp"

#include <gtest/gtest.h>

#include "codec/value.hpp"
#include "graph_fixture.hpp"
#include "project/asset_ref_backfill.hpp"
#include "project/graph_history.hpp"
#include "project/media_fields.hpp"
#include "project/schema.hpp"
#include "project/writer_gate.hpp"
#include "storage/sqlite_maintenance.hpp"

namespace quorvane::project {
namespace {

using test_util::basic_record;
using test_util::GraphDatabaseTest;

// Writes single node and edge rows for project p1 through the production row writers, with 77 as
// updated_at so that a test can recognise the value in the stored row. Parsing is unchecked, so
// callers must pass valid JSON; refusals by the row writer come back as the error text.
class GraphTablesTest : public GraphDatabaseTest {
protected:
    std::expected<void, std::string> node(std::string_view json, std::int64_t sort_index) {
        return upsert_project_graph_node_row(StorageUris(app), project::enter_writer_gate(*db).writer(*db), "p1",
                                             codec::parse_json(json).value(), sort_index, 77);
    }
    std::expected<void, std::string> edge(std::string_view json, std::int64_t sort_index) {
        return upsert_project_graph_edge_row(StorageUris(app), project::enter_writer_gate(*db).writer(*db), "p1",
                                             codec::parse_json(json).value(), sort_index, 77);
    }
};

TEST_F(GraphTablesTest, MetadataCountsAndSortIndexes) {
    // A project that does not exist yet is an empty result, not an error.
    EXPECT_EQ(load_project_graph_meta(*db, "p1").value(), std::nullopt);
    put_project(basic_record("p1"));
    EXPECT_EQ(load_project_graph_meta(*db, "p1").value(), (ProjectGraphMeta{1, 0}));
    // The answer is the index last in use, not a free one: -1 with no rows and 4 with a row at 4.
    // Adding one gives the free place, 0 or 5.
    EXPECT_EQ(next_graph_sort_index(*db, GraphTable::Nodes, "p1").value(), -1);
    ASSERT_TRUE(node(R"({"id":"a","type":"image"})", 4));
    ASSERT_TRUE(edge(R"({"id":"e","source":"a","target":"a"})", 9));
    EXPECT_EQ(next_graph_sort_index(*db, GraphTable::Nodes, "p1").value(), 4);
    // Nodes and edges are numbered apart, so the node at 4 has no effect on the edge answer.
    EXPECT_EQ(next_graph_sort_index(*db, GraphTable::Edges, "p1").value(), 9);
    EXPECT_EQ(count_project_graph_nodes(*db, "p1").value(), 1);
    EXPECT_EQ(query_project_node_sort_index(*db, "p1", "a").value(), 4);
    EXPECT_EQ(query_project_node_sort_index(*db, "p1", "zz").value(), std::nullopt);
    EXPECT_EQ(query_project_edge_sort_index(*db, "p1", "e").value(), 9);
}

TEST_F(GraphTablesTest, RowWritersKeyByTheJsonIdAndStoreCompactSortedJson) {
    const struct {
        std::string_view json;
        std::string_view error;
    } refused[] = {
        {R"({"id":5})", "Project graph node is missing id"},
        {R"({"type":"x"})", "Project graph node is missing id"},
        {R"([1])", "Project graph node is missing id"},
    };
    // A numeric id, an absent id and a value that is not an object all end in the same message,
    // since none of them yields a string to use as the row key.
    for (const auto& c : refused) EXPECT_EQ(node(c.json, 0).error(), c.error) << c.json;
    EXPECT_EQ(edge(R"({"source":"a"})", 0).error(), "Project graph edge is missing id");

    // An empty string is still a string and is accepted as a key. The numeric type cannot fill the
    // text column, so node_type becomes NULL while the JSON keeps the 3.
    ASSERT_TRUE(node(R"({ "type": 3, "id": "", "b": 1, "a": 2 })", 0));
    ASSERT_TRUE(node(R"({"id":"n","type":"image"})", 1));
    // Same id as the row before, so this replaces it: type, sort index and JSON all change, and
    // three writes leave two rows.
    ASSERT_TRUE(node(R"({"id":"n","type":"video"})", 5));
    EXPECT_EQ(texts("SELECT node_id || '|' || COALESCE(node_type, 'NULL') || '|' || sort_index || '|' || node_json "
                    "|| '|' || updated_at FROM project_nodes ORDER BY sort_index"),
              (std::vector<std::string>{R"(|NULL|0|{"a":2,"b":1,"id":"","type":3}|77)",
                                        R"(n|video|5|{"id":"n","type":"video"}|77)"}));
}

TEST_F(GraphTablesTest, OrphanCountsTreatNullEndpointsAsOrphans) {
    ASSERT_TRUE(node(R"({"id":"a"})", 0));
    ASSERT_TRUE(edge(R"({"id":"ok","source":"a","target":"a"})", 0));
    EXPECT_EQ(count_orphan_project_edges(*db, "p1").value(), 0);
    // Each of these edges is an orphan for a different reason: no source at all, a target that
    // names no node, and a source that is not a string and is therefore stored as NULL. In SQL a
    // comparison with NULL is never true, so a count that only looks for unmatched names could
    // pass over such edges.
    ASSERT_TRUE(edge(R"({"id":"no-source","target":"a"})", 1));
    ASSERT_TRUE(edge(R"({"id":"ghost","source":"a","target":"gone"})", 2));
    ASSERT_TRUE(edge(R"({"id":"typed","source":1,"target":"a"})", 3));
    EXPECT_EQ(texts("SELECT edge_id FROM project_edges WHERE source IS NULL ORDER BY 1"),
              (std::vector<std::string>{"no-source", "typed"}));
    // Both ends are missing, yet the edge must add one to the count, not two.
    ASSERT_TRUE(edge(R"({"id":"both-gone","source":"x","target":"y"})", 4));
    // Project p2 owns the node x that the p1 edge both-gone names, and its own edge points at a,
    // which is a node of p1 only. A lookup that ignored the project would attach both edges and
    // lower the counts.
    exec(R"(INSERT INTO project_nodes VALUES ('p2', 'x', NULL, 0, '{"id":"x"}', 1);
            INSERT INTO project_edges VALUES ('p2', 'e', 'x', 'a', 0, '{}', 1);)");
    // The four are no-source, ghost, typed and both-gone; the edge ok has both ends.
    EXPECT_EQ(count_orphan_project_edges(*db, "p1").value(), 4);
    EXPECT_EQ(count_orphan_edges_for_consistency(*db, "p1").value(), 4);
    // The in-memory count agrees with the joined statement, also across
    // projects (a node of p2 never attaches an edge of p1).
    for (std::string_view project : {"p1", "p2", "none"})
        EXPECT_EQ(count_orphan_project_edges(*db, project).value(),
                  count_orphan_project_edges_by_join(*db, project).value())
            << project;
}

TEST_F(GraphTablesTest, HistoryRowsExpandThePoolAndComeBackFutureFirst) {
    // The 7 in the pool is dropped before indexing, so the pool is a.png, b.png and reference 1
    // means b.png. Reference 2 is past the end and stays as written, while +0 is read as index 0.
    // The past list also holds a step with a numeric kind and a step that is a bare string, both
    // of which must survive as rows.
    const std::string history = R"({"imagePool":["a.png",7,"b.png"],"extra":1,
        "past":[{"kind":"snapshot","nodes":[{"data":{"imageUrl":"__img_ref__:1","videoUrl":"__img_ref__:2"}}]},
                {"kind":4,"nodes":[]},
                "bare",
                {"kind":"nodePatch","entries":[{"node":null},{"node":{"data":{"posePath":"__img_ref__:+0"}}}]}],
        "future":[{"nodes":[{"data":{"imageUrl":"/f.png","assetId":"A"}}]}]})";
    ASSERT_TRUE(replace_project_history_steps(StorageUris(app), project::enter_writer_gate(*db).writer(*db), "p1",
                                              history, 55));
    // Descending order puts past before future. Only a string kind reaches snapshot_kind, so the
    // step with kind 4 has NULL there. Steps are numbered within their own timeline, and the pool
    // itself is stored in no step.
    EXPECT_EQ(
        texts("SELECT timeline || ':' || step_index || '|' || COALESCE(snapshot_kind, 'NULL') || '|' || "
              "snapshot_json FROM project_history_steps ORDER BY timeline DESC, step_index"),
        (std::vector<std::string>{
            R"(past:0|snapshot|{"kind":"snapshot","nodes":[{"data":{"imageUrl":"b.png","videoUrl":"__img_ref__:2"}}]})",
            R"(past:1|NULL|{"kind":4,"nodes":[]})", R"(past:2|NULL|"bare")",
            R"(past:3|nodePatch|{"entries":[{"node":null},{"node":{"data":{"posePath":"a.png"}}}],"kind":"nodePatch"})",
            R"(future:0|NULL|{"nodes":[{"data":{"assetId":"A","imageUrl":"/f.png"}}]})"}));
    // Image sources are taken after expansion, so they hold real paths under the key
    // timeline:index. The unresolved reference 2 from past:0 leaves no row.
    EXPECT_EQ(texts("SELECT source_id || '|' || path FROM project_image_ref_sources ORDER BY 1"),
              (std::vector<std::string>{"future:0|/f.png", "past:0|b.png", "past:3|a.png"}));
    EXPECT_EQ(texts("SELECT source_id || '|' || asset_id FROM project_asset_ref_sources"),
              (std::vector<std::string>{"future:0|A"}));
    auto loaded = load_project_graph_history(*db, "p1");
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_TRUE(loaded->starts_with(R"({"future":[{"nodes":)")) << *loaded;

    // Without a pool nothing expands; a new history replaces every row.
    ASSERT_TRUE(replace_project_history_steps(StorageUris(app), project::enter_writer_gate(*db).writer(*db), "p1",
                                              R"({"past":[{"nodes":[{"data":{"imageUrl":"__img_ref__:0"}}]}]})", 56));
    // The marker comes back unchanged, and none of the five earlier steps remain.
    EXPECT_EQ(load_project_graph_history(*db, "p1").value(),
              R"({"future":[],"past":[{"nodes":[{"data":{"imageUrl":"__img_ref__:0"}}]}]})");
    // The image sources of the old history went with its steps, and a marker that was not expanded
    // is not recorded as a path.
    EXPECT_TRUE(texts("SELECT path FROM project_image_ref_sources").empty());
    // Only the start of the message is compared, as what follows depends on the parser; rfind with
    // position 0 matches at the beginning or not at all.
    EXPECT_EQ(replace_project_history_steps(StorageUris(app), project::enter_writer_gate(*db).writer(*db), "p1", "{", 1)
                  .error()
                  .rfind("Failed to parse project history json for graph storage: ", 0),
              0u);
}

TEST_F(GraphTablesTest, HistoryTextAndPools) {
    // A project without step rows gets a complete history with two empty lists, so callers need no
    // special case.
    EXPECT_EQ(load_project_graph_history(*db, "none").value(), R"({"future":[],"past":[]})");
    // The rows are inserted out of order to show that the load sorts them: p0 precedes p1 by step
    // index. A timeline that is neither past nor future is kept, and its step joins the past list.
    exec(R"(INSERT INTO project_history_steps VALUES ('p1', 'other', 0, NULL, '"o"', 1);
            INSERT INTO project_history_steps VALUES ('p1', 'past', 1, NULL, '"p1"', 1);
            INSERT INTO project_history_steps VALUES ('p1', 'past', 0, NULL, '"p0"', 1);)");
    EXPECT_EQ(load_project_graph_history(*db, "p1").value(), R"({"future":[],"past":["o","p0","p1"]})");
    // One row that does not parse fails the whole load; the three good steps are not returned
    // alone.
    exec(R"(INSERT INTO project_history_steps VALUES ('p1', 'future', 0, NULL, 'not json', 1))");
    EXPECT_TRUE(
        load_project_graph_history(*db, "p1").error().starts_with("Failed to parse project history snapshot: "));

    // The first text is the nodes and the second the history. Nodes in plain array form carry no
    // pool, so the one in the history is used, again without its non-string entries.
    EXPECT_EQ(parse_project_image_pools("[]", R"({"imagePool":["a",1,"b"]})").value(),
              (std::vector<std::string>{"a", "b"}));
    // A pool found in the nodes settles the answer, and the unparsable history does no harm. The
    // reverse does not hold: nodes that fail to parse are an error, even when the history has a
    // usable pool.
    EXPECT_EQ(parse_project_image_pools(R"({"imagePool":["n"]})", "not json").value(), (std::vector<std::string>{"n"}));
    EXPECT_TRUE(parse_project_image_pools("not json", R"({"imagePool":["a"]})")
                    .error()
                    .starts_with("Failed to parse project nodes image pool: "));

    // With nothing to attach the text is returned byte for byte, spaces included. Otherwise the
    // object is written anew with sorted keys and the given pool replaces the one it had. Text
    // that is not an object has no place for a pool and passes through.
    EXPECT_EQ(attach_history_image_pool(" {} ", {}).value(), " {} ");
    EXPECT_EQ(attach_history_image_pool(R"({"past":[],"imagePool":["x"]})", {"a", "b"}).value(),
              R"({"imagePool":["a","b"],"past":[]})");
    EXPECT_EQ(attach_history_image_pool("[1]", {"a"}).value(), "[1]");
    // 23 is the length of an object with the empty lists past and future and no spaces.
    EXPECT_EQ(kEmptyHistoryJson.size(), 23u);
}

// The backfill runs on an open whose database lacks the mark.
class AssetRefBackfillTest : public GraphDatabaseTest {
protected:
    // Sets up both places where references can live: legacy has them in the JSON of its project
    // row, p1 only in graph table rows. The node bad cannot be parsed, the id A-17 has spaces
    // around it, and the stale reference has no source. Deleting the index state removes the mark
    // that would stop the backfill.
    void prepare_unmarked_database() {
        put_project(basic_record("legacy", R"([{"data":{"assetId":"L"}}])", "[]", R"({"past":[{"assetId":"LH"}]})"));
        exec(R"(INSERT INTO project_nodes VALUES ('p1', 'n1', NULL, 0, '{"data":{"assetId":" A-17 "}}', 1);
                INSERT INTO project_nodes VALUES ('p1', 'bad', NULL, 1, 'not json', 1);
                INSERT INTO project_edges VALUES ('p1', 'e1', NULL, NULL, 0, '{"assetId":"E"}', 1);
                INSERT INTO project_history_steps VALUES ('p1', 'future', 3, NULL, '{"assetId":"F"}', 1);
                INSERT INTO project_asset_refs VALUES ('p1', 'stale');
                DELETE FROM project_index_state;)");
    }
    // The rows were changed behind the opener's back, which in use only a
    // restored or copied-in older file does; such a file is set up again.
    std::expected<sqlite::Database, std::string> reopen() {
        // Must come before the open, which otherwise has no sign that the file needs its setup
        // again.
        storage::note_database_replaced(storage_root() / "projects.db");
        return open_project_database(app);
    }
};

TEST_F(AssetRefBackfillTest, UnmarkedDatabaseIsRebuiltOnOpenAndMarkedComplete) {
    prepare_unmarked_database();
    auto reopened = reopen();
    ASSERT_TRUE(reopened) << reopened.error();
    EXPECT_EQ(texts("SELECT key || '|' || value FROM project_index_state"),
              (std::vector<std::string>{"project_asset_refs_v1|complete"}));
    // Only graph rows appear as sources, so legacy is absent here. The unparsable node is skipped
    // without stopping the run, A-17 has lost its spaces, and the history source carries the
    // stored step index 3.
    EXPECT_EQ(texts("SELECT project_id || '|' || source_kind || '|' || source_id || '|' || asset_id FROM "
                    "project_asset_ref_sources ORDER BY 1"),
              (std::vector<std::string>{"p1|edge|e1|E", "p1|history|future:3|F", "p1|node|n1|A-17"}));
    // References from project rows and graph rows meet in this table. The stale entry of p1 is
    // gone, so the run clears old references before it adds the ones it found.
    EXPECT_EQ(texts("SELECT project_id || '|' || asset_id FROM project_asset_refs ORDER BY 1"),
              (std::vector<std::string>{"legacy|L", "legacy|LH", "p1|A-17", "p1|E", "p1|F"}));

    // Marked complete, the tables are left exactly as they are.
    exec("INSERT INTO project_asset_refs VALUES ('p9', 'kept')");
    // The p9 reference has no source, so a second run would have removed it; that it is still
    // there shows the run was skipped.
    ASSERT_TRUE(reopen());
    EXPECT_EQ(texts("SELECT asset_id FROM project_asset_refs WHERE project_id = 'p9'"),
              (std::vector<std::string>{"kept"}));
    // Any other value runs it again.
    exec("UPDATE project_index_state SET value = 'partial', updated_at = 0");
    ASSERT_TRUE(reopen());
    EXPECT_TRUE(texts("SELECT asset_id FROM project_asset_refs WHERE project_id = 'p9'").empty());
    // updated_at was set to 0 above, so the filter finds the row only if the mark was written
    // again with a new time.
    EXPECT_EQ(texts("SELECT value FROM project_index_state WHERE updated_at > 0"),
              (std::vector<std::string>{"complete"}));
}

TEST_F(AssetRefBackfillTest, AFailedRunChangesNothingAndTheOpenReportsIt) {
    prepare_unmarked_database();
    // The trigger refuses just the history reference F, so the run breaks off while it is
    // inserting sources, not before it starts.
    exec(R"(CREATE TRIGGER refuse_f BEFORE INSERT ON project_asset_ref_sources WHEN NEW.asset_id = 'F'
            BEGIN SELECT RAISE(ABORT, 'refused'); END;)");
    auto reopened = reopen();
    ASSERT_FALSE(reopened);
    EXPECT_EQ(reopened.error(), "Failed to backfill project asset ref source: refused");
    // The stale reference is back and no source is left, so clearing and inserting are undone
    // together. The mark is absent too, which makes the next open try again.
    EXPECT_EQ(texts("SELECT asset_id FROM project_asset_refs"), (std::vector<std::string>{"stale"}));
    EXPECT_TRUE(texts("SELECT asset_id FROM project_asset_ref_sources").empty());
    EXPECT_TRUE(texts("SELECT value FROM project_index_state").empty());

    exec("DROP TRIGGER refuse_f");
    ASSERT_TRUE(reopen());
    EXPECT_EQ(texts("SELECT value FROM project_index_state"), (std::vector<std::string>{"complete"}));
}

TEST_F(AssetRefBackfillTest, DatabaseWithoutGraphTablesUsesTheProjectRowsOnly) {
    auto plain = sqlite::Database::open(env.root() / "plain.db");
    ASSERT_TRUE(plain);
    ASSERT_TRUE(plain->execute_batch(
        "CREATE TABLE projects (id TEXT, nodes_json TEXT, history_json TEXT);"
        "CREATE TABLE project_asset_refs (project_id TEXT, asset_id TEXT, PRIMARY KEY (project_id, asset_id));"
        "CREATE TABLE project_asset_ref_sources (project_id TEXT, source_kind TEXT, source_id TEXT, asset_id TEXT);"
        "CREATE TABLE project_index_state (key TEXT PRIMARY KEY, value TEXT NOT NULL, updated_at INTEGER NOT NULL);"
        R"(INSERT INTO projects VALUES ('old', '[{"assetId":"X"}]', 'broken');)"));
    // Called directly on a bare connection, so the graph tables stay absent. The history text
    // broken does not parse, yet the reference X from the nodes of the same row is still
    // collected.
    ASSERT_TRUE(backfill_project_asset_refs(*plain));
    EXPECT_EQ(test_util::query_texts(*plain, "SELECT project_id || '|' || asset_id FROM project_asset_refs"),
              (std::vector<std::string>{"old|X"}));
}

class ProjectRowMappingTest : public GraphDatabaseTest {
protected:
    // The base setup must run first, as it provides the database that put_project fills. The table
    // template keeps the untouched row from which reset_row restores projects.
    void SetUp() override {
        GraphDatabaseTest::SetUp();
        put_project(basic_record("p1", "[1]", "[2]", R"({"past":[9],"future":[]})"));
        // A copy without constraints, so rows can hold what older or damaged
        // databases hold (NULL in NOT NULL columns); affinities stay.
        exec(
            "CREATE TABLE template AS SELECT * FROM projects; DROP TABLE projects; "
            "CREATE TABLE projects AS SELECT * FROM template;");
    }
    void reset_row() { exec("DELETE FROM projects; INSERT INTO projects SELECT * FROM template;"); }
    std::expected<std::optional<ProjectRecord>, std::string> full() { return query_project_record(*db, "p1", true); }
    // Reads the same row through the graph metadata statement and returns the mapper's error
    // without the "Failed to load project: " prefix that full() gets. The optional only gives both
    // readers the same result type.
    std::expected<std::optional<ProjectRecord>, std::string> meta() {
        auto row = first_row(*db, kProjectGraphMetaSql, "p1");
        if (!row) return std::unexpected(row.error().text());
        auto record = read_project_record_row_without_history(*row);
        if (!record) return std::unexpected(record.error().text());
        return std::optional<ProjectRecord>(std::move(*record));
    }
};

TEST_F(ProjectRowMappingTest, StrictStorageClasses) {
    // Each change is applied to a fresh row; the expected texts name the
    // position, the column and the class found.
    const struct {
        // An assignment for UPDATE projects SET. Values are chosen so that column affinity cannot
        // turn them into the expected class: 1.5 stays Real, 'five' stays Text, and a blob stays
        // Blob. The index is the position in the statement that was run, which is why
        // script_welcome_skipped is 20 in one reader and 17 in the other.
        std::string_view update;
        std::string_view full_error;  // empty: the read succeeds
        std::string_view meta_error;
    } cases[] = {
        {"script_welcome_skipped = NULL",
         "Failed to load project: Invalid column type Null at index: 20, name: script_welcome_skipped",
         "Invalid column type Null at index: 17, name: script_welcome_skipped"},
        {"script_welcome_skipped = 1.5",
         "Failed to load project: Invalid column type Real at index: 20, name: script_welcome_skipped",
         "Invalid column type Real at index: 17, name: script_welcome_skipped"},
        {"nodes_json = NULL", "Failed to load project: Invalid column type Null at index: 15, name: nodes_json", ""},
        {"created_at = 'five'", "Failed to load project: Invalid column type Text at index: 12, name: created_at",
         "Invalid column type Text at index: 12, name: created_at"},
        {"asset_library_id = X'41'",
         "Failed to load project: Invalid column type Blob at index: 3, name: asset_library_id",
         "Invalid column type Blob at index: 3, name: asset_library_id"},
        {"node_count = 2.5", "Failed to load project: Invalid column type Real at index: 14, name: node_count",
         "Invalid column type Real at index: 14, name: node_count"},
        {"name = CAST(X'FF' AS TEXT)",
         "Failed to load project: Conversion error from type Text at index: 1, name: name: invalid utf-8 sequence",
         "Conversion error from type Text at index: 1, name: name: invalid utf-8 sequence"},
        {"cover_mode = X'61'", "Failed to load project: Invalid column type Blob at index: 8, name: cover_mode",
         "Invalid column type Blob at index: 8, name: cover_mode"},
        {"project_type = NULL", "", ""},
    };
    for (const auto& c : cases) {
        // Without the reset, changes would pile up and a column broken by an earlier case could
        // hide the one under test.
        reset_row();
        exec("UPDATE projects SET " + std::string(c.update));
        auto f = full();
        auto m = meta();
        // An empty expectation means the read must succeed. The NULL nodes_json case fails in
        // full() but passes in meta(), which does not depend on the stored nodes.
        if (c.full_error.empty()) {
            ASSERT_TRUE(f) << c.update << ": " << f.error();
        } else {
            ASSERT_FALSE(f) << c.update;
            EXPECT_EQ(f.error(), c.full_error);
        }
        if (c.meta_error.empty()) {
            ASSERT_TRUE(m) << c.update << ": " << m.error();
        } else {
            ASSERT_FALSE(m) << c.update;
            EXPECT_EQ(m.error(), c.meta_error);
        }
    }
}

TEST_F(ProjectRowMappingTest, LayoutsAndTheEmptyHistory) {
    // Three values outside the usual: a NULL type, a flag of 2, and a NULL history. Only the
    // history stops the full read; the reader without history fills in the empty one, gives
    // storyboard for the type and takes 2 as true.
    exec("UPDATE projects SET project_type = NULL, script_welcome_skipped = 2, history_json = NULL");
    EXPECT_FALSE(full());
    auto without = query_project_record(*db, "p1", false);
    ASSERT_TRUE(without) << without.error();
    EXPECT_EQ((*without)->history_json, kEmptyHistoryJson);
    EXPECT_EQ((*without)->project_type, "storyboard");
    EXPECT_TRUE((*without)->script_welcome_skipped);
    EXPECT_EQ((*without)->nodes_json, "[1]");
    EXPECT_FALSE((*without)->cover_preview_path.has_value());

    // Adds to the changes above, so the row now lacks nodes, edges and history alike. The metadata
    // reader still answers, with empty lists in their place.
    exec("UPDATE projects SET nodes_json = NULL, edges_json = NULL");
    auto m = meta();
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ((*m)->nodes_json, "[]");
    EXPECT_EQ((*m)->edges_json, "[]");
    EXPECT_EQ((*m)->history_json, kEmptyHistoryJson);
    // An unknown id is an empty result and not an error, even for the strict full read.
    EXPECT_EQ(query_project_record(*db, "none", true).value(), std::nullopt);
}

}  // namespace
}  // namespace quorvane::project
