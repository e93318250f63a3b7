/*
 * Runs the project database's schema setup against real SQLite files and checks what it leaves
 * behind: tables, indexes, columns, filled-in values and error texts. A test puts a file into some
 * state (empty, old layout, damaged, blocked by a view), calls init_project_database_schema and
 * reads the result back through SQL. Failures come back as error strings in the returned value, so
 * tests match on their text. The last test registers a step through a free function, outside the
 * fixture, and has to clear it again itself.
 */
#include "project/schema.hpp"

#include <sqlite3.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "project_test_util.hpp"
#include "support/oldest_layout.hpp"
#include "support/temp_dir.hpp"

namespace quorvane::project {
namespace {

using test_util::column_names;
using test_util::query_texts;
using test_util::sqlite_cli;

class SchemaTest : public ::testing::Test {
protected:
    std::filesystem::path path() const { return dir_ / "projects.db"; }
    // Opens the same file on each call, so a test can drop its connection and come back to the
    // stored data with another. A failed open is reported with EXPECT because ASSERT returns
    // without a value, which a function returning a Database does not allow.
    sqlite::Database open() {
        auto opened = sqlite::Database::open(path());
        EXPECT_TRUE(opened) << opened.error().text();
        return std::move(*opened);
    }
    test::TempDir dir_;
};

TEST_F(SchemaTest, EmptyDatabaseGetsEveryTableIndexAndColumn) {
    auto db = open();
    ASSERT_TRUE(init_project_database_schema(db));

    // In a new file the rowids of sqlite_master follow creation, so this list also pins the order
    // in which the tables are made.
    EXPECT_EQ(
        query_texts(db, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY rowid"),
        (std::vector<std::string>{
            "projects", "project_image_refs", "project_nodes", "project_edges", "project_history_steps",
            "project_image_ref_sources", "project_asset_refs", "project_asset_ref_sources", "project_graph_stamps",
            "project_index_state", "style_template_state", "legacy_project_imports", "asset_libraries",
            "asset_subcategories", "asset_items", "asset_image_refs", "jimeng_video_queue_jobs"}));
    // SQLite names its automatic indexes for PRIMARY KEY and UNIQUE sqlite_autoindex_..., so the
    // pattern leaves them out of the 26.
    EXPECT_EQ(query_texts(db,
                          "SELECT name FROM sqlite_master WHERE type = 'index' AND name LIKE 'idx_%' "
                          "ORDER BY rowid")
                  .size(),
              26u);
    // Order counts here as well as names. ALTER TABLE puts a new column at the end, so an upgraded
    // file may hold the same 27 in another order; the upgrade test compares just the count.
    EXPECT_EQ(column_names(db, "projects"), (std::vector<std::string>{"id",
                                                                      "name",
                                                                      "project_type",
                                                                      "asset_library_id",
                                                                      "clip_library_id",
                                                                      "clip_last_folder_id",
                                                                      "linked_script_project_id",
                                                                      "linked_ad_project_id",
                                                                      "cover_mode",
                                                                      "cover_source_node_id",
                                                                      "cover_preview_path",
                                                                      "cover_topology_json",
                                                                      "created_at",
                                                                      "updated_at",
                                                                      "node_count",
                                                                      "nodes_json",
                                                                      "edges_json",
                                                                      "viewport_json",
                                                                      "history_json",
                                                                      "color_labels_json",
                                                                      "script_welcome_skipped",
                                                                      "quorvane_state_json",
                                                                      "persistence_version",
                                                                      "graph_revision",
                                                                      "graph_updated_at",
                                                                      "graph_backup_updated_at",
                                                                      "graph_backup_dirty"}));
    EXPECT_EQ(column_names(db, "asset_items").size(), 18u);
}

// The first connection upgrades an old file, the second runs setup over the finished result.
// sqlite_cli reads the file after each connection's scope has closed.
TEST_F(SchemaTest, OlderLayoutGainsColumnsWithDefaultsAndASecondRunChangesNothing) {
    {
        auto db = open();
        ASSERT_TRUE(db.execute_batch(std::string(test::kOldestProjectLayout) + R"sql(
            INSERT INTO asset_items (id, library_id, category, name, image_path, preview_image_path, created_at,
              updated_at) VALUES ('a1', 'l', 'voice', 'n', '/m/a.wav', '  pre.png ', 1, 1);
            INSERT INTO asset_items (id, library_id, category, name, created_at, updated_at)
              VALUES ('a2', 'l', 'character', 'n', 1, 1);
        )sql"));
        ASSERT_TRUE(init_project_database_schema(db));

        // In SQL, || gives NULL as soon as one operand is NULL, so the nullable asset_library_id
        // goes through IFNULL; without it the whole line would be NULL.
        EXPECT_EQ(query_texts(db,
                              "SELECT name || '|' || project_type || '|' || node_count || '|' || color_labels_json "
                              "|| '|' || script_welcome_skipped || '|' || quorvane_state_json || '|' || "
                              "persistence_version || '|' || graph_revision || '|' || cover_mode || '|' || "
                              "cover_topology_json || '|' || IFNULL(asset_library_id, 'NULL') FROM projects"),
                  (std::vector<std::string>{"Old|storyboard|0|{}|0|{}|1|0|auto|{\"nodes\":[],\"edges\":[]}|NULL"}));
        EXPECT_EQ(column_names(db, "projects").size(), 27u);
        EXPECT_EQ(column_names(db, "style_template_state"),
                  (std::vector<std::string>{"id", "categories_json", "templates_json", "updated_at"}));
        // Voice items count as audio; the legacy image path fills source_path;
        // the preview copy is trimmed one way and kept as stored the other.
        EXPECT_EQ(query_texts(db,
                              "SELECT id || '|' || media_type || '|' || source_path || '|' || "
                              "IFNULL(preview_path, 'NULL') || '|' || preview_image_path || '|' || metadata_json "
                              "FROM asset_items ORDER BY id"),
                  (std::vector<std::string>{"a1|audio|/m/a.wav|pre.png|  pre.png |{}", "a2|image||NULL||{}"}));
    }
    // .schema gives the definitions and .dump the rows too, so a second run that rewrote a value
    // would show up as well as one that changed a table.
    const std::string schema = sqlite_cli(path(), ".schema");
    const std::string dump = sqlite_cli(path(), ".dump");
    // Two empty outputs would compare equal below, so this proves first that the command printed a
    // schema.
    ASSERT_NE(schema.find("CREATE TABLE projects"), std::string::npos) << schema;
    {
        auto db = open();
        ASSERT_TRUE(init_project_database_schema(db));
    }
    EXPECT_EQ(sqlite_cli(path(), ".schema"), schema);
    EXPECT_EQ(sqlite_cli(path(), ".dump"), dump);
}

// Another connection adds the column right when this one starts its ALTER.
struct ColumnRace {
    sqlite::Database* other;
    std::string_view racing_alter;
    // Set at the first match, so the column is added once; the test reads it to prove that the
    // race took place.
    bool raced = false;
};

// SQLite calls this as a traced statement starts to run. For SQLITE_TRACE_STMT the third argument
// is the prepared statement, whose text sqlite3_sql gives back.
int race_on_alter(unsigned, void* context, void* statement, void*) {
    auto* race = static_cast<ColumnRace*>(context);
    const std::string_view sql = sqlite3_sql(static_cast<sqlite3_stmt*>(statement));
    if (race->raced || !sql.starts_with(race->racing_alter)) return 0;
    race->raced = true;
    // Runs the very same ALTER on the other connection. When the traced one goes on, its column is
    // there already, and the schema run has to accept SQLite's duplicate column error.
    EXPECT_TRUE(race->other->execute(sql));
    return 0;
}

TEST_F(SchemaTest, AColumnAddedMeanwhileByAnotherOpenIsNoFailure) {
    for (std::string_view racing_alter :
         {"ALTER TABLE projects ADD COLUMN persistence_version", "ALTER TABLE projects ADD COLUMN node_count"}) {
        // The text "ALTER TABLE projects ADD COLUMN " is 32 characters long, so the rest is the
        // column name and the files are persistence_version.db and node_count.db. With a file per
        // round, each starts from a table that lacks the column.
        const auto path = dir_ / (std::string(racing_alter.substr(32)) + ".db");
        auto db = sqlite::Database::open(path).value();
        auto other = sqlite::Database::open(path).value();
        // An existing table with eight columns makes setup go through ALTER TABLE; a table created
        // whole would leave nothing to race.
        ASSERT_TRUE(
            db.execute("CREATE TABLE projects (id TEXT PRIMARY KEY, name TEXT NOT NULL, created_at INTEGER NOT NULL, "
                       "updated_at INTEGER NOT NULL, nodes_json TEXT NOT NULL, edges_json TEXT NOT NULL, "
                       "viewport_json TEXT NOT NULL, history_json TEXT NOT NULL)"));
        ColumnRace race{&other, racing_alter};
        sqlite3_trace_v2(db.handle(), SQLITE_TRACE_STMT, race_on_alter, &race);
        auto result = init_project_database_schema(db);
        // Without this check the test would also pass if setup no longer sent an ALTER with this
        // exact start.
        EXPECT_TRUE(race.raced) << racing_alter;
        EXPECT_TRUE(result) << result.error();
        EXPECT_EQ(column_names(db, "projects").size(), 27u);
    }
}

TEST_F(SchemaTest, LayoutCheckSeesAnyMissingTableIndexOrColumn) {
    auto db = open();
    EXPECT_FALSE(project_database_layout_is_current(db));
    ASSERT_TRUE(init_project_database_schema(db));
    EXPECT_TRUE(project_database_layout_is_current(db));
    // Each round removes one thing from a complete layout and setup puts it back at the end, so a
    // false answer comes from that round's damage alone.
    for (std::string_view damage :
         {"DROP INDEX idx_projects_linked_ad_project_id", "ALTER TABLE asset_items DROP COLUMN mime_type",
          "DROP TABLE legacy_project_imports", "ALTER TABLE projects DROP COLUMN graph_backup_dirty",
          // The save's roll-up indexes, which an older version did not make.
          "DROP INDEX idx_project_image_ref_sources_path_project",
          "DROP INDEX idx_project_asset_ref_sources_asset_project"}) {
        ASSERT_TRUE(db.execute(damage)) << damage;
        EXPECT_FALSE(project_database_layout_is_current(db)) << damage;
        ASSERT_TRUE(init_project_database_schema(db));
        EXPECT_TRUE(project_database_layout_is_current(db)) << damage;
    }
}

// The first setup makes the tables, the second fills the rows inserted between. In b1, source_path
// fills image_path and preview_path fills preview_image_path, the reverse of item a1 in the
// upgrade test, and the blank media_type becomes audio from the voice category. In b2 both halves
// of each pair are empty and stay so, and its metadata is kept.
TEST_F(SchemaTest, AssetItemBackfillsFillEachPairBothWays) {
    auto db = open();
    ASSERT_TRUE(init_project_database_schema(db));
    ASSERT_TRUE(db.execute_batch(R"sql(
        INSERT INTO asset_items (id, library_id, category, media_type, name, source_path, image_path, preview_path,
          preview_image_path, metadata_json, created_at, updated_at)
        VALUES ('b1', 'l', 'voice', '   ', 'n', '/new.png', '', 'p.png', '', '  ', 1, 1),
               ('b2', 'l', 'scene', '', 'n', '', '', NULL, '', '{"k":1}', 1, 1);
    )sql"));
    ASSERT_TRUE(init_project_database_schema(db));
    EXPECT_EQ(query_texts(db,
                          "SELECT id || '|' || media_type || '|' || source_path || '|' || image_path || '|' || "
                          "IFNULL(preview_path, 'NULL') || '|' || preview_image_path || '|' || metadata_json "
                          "FROM asset_items ORDER BY id"),
              (std::vector<std::string>{"b1|audio|/new.png|/new.png|p.png|p.png|{}", "b2|image|||NULL||{\"k\":1}"}));
}

TEST_F(SchemaTest, EnsureTableColumnAddsOnceAndNamesTableAndColumnOnFailure) {
    auto db = open();
    ASSERT_TRUE(db.execute_batch("CREATE TABLE t (a TEXT); INSERT INTO t VALUES ('row');"));
    ASSERT_TRUE(ensure_table_column(db, "t", "b", "INTEGER NOT NULL DEFAULT 3"));
    // The identical second call must succeed; a bare ALTER TABLE would fail with a duplicate
    // column.
    ASSERT_TRUE(ensure_table_column(db, "t", "b", "INTEGER NOT NULL DEFAULT 3"));
    EXPECT_EQ(column_names(db, "t"), (std::vector<std::string>{"a", "b"}));

    // NOT NULL without a default cannot be added to a table that has rows.
    auto failed = ensure_table_column(db, "t", "c", "TEXT NOT NULL");
    ASSERT_FALSE(failed);
    // The text before the second half is the function's own, with table and column filled in; what
    // follows the colon is SQLite's message.
    EXPECT_EQ(failed.error(), "Failed to add t.c column: Cannot add a NOT NULL column with default value NULL");
}

TEST_F(SchemaTest, ScriptFailureIsReportedWithItsPrefixAndEarlierWorkStays) {
    auto db = open();
    // A view squatting on a table name makes CREATE TABLE IF NOT EXISTS fail.
    ASSERT_TRUE(db.execute("CREATE VIEW project_nodes AS SELECT 1 AS x"));
    auto result = init_project_database_schema(db);
    ASSERT_FALSE(result);
    // rfind from position 0 can match just at the start, so this is a prefix test. The prefix says
    // projects table although project_nodes is what failed.
    EXPECT_EQ(result.error().rfind("Failed to initialize projects table: ", 0), 0u) << result.error();
    // The projects table was made before the failure and is still there: a failed run is not
    // rolled back as a whole.
    EXPECT_EQ(query_texts(db, "SELECT name FROM sqlite_master WHERE name = 'projects'"),
              (std::vector<std::string>{"projects"}));
}

// The asset reference backfill has run (its mark is set) by the time the
// registered video-task step runs, and that step's failure is the run's.
TEST_F(SchemaTest, SchemaStepsRunLastInOrder) {
    std::vector<std::string> ran;
    // The step looks at the run from inside: it notes "asset refs" if the backfill's mark already
    // reads complete, then fails on purpose.
    set_video_task_schema_step([&](sqlite::Database& db) -> std::expected<void, std::string> {
        if (query_texts(db, "SELECT value FROM project_index_state WHERE key = 'project_asset_refs_v1'") ==
            std::vector<std::string>{"complete"})
            ran.push_back("asset refs");
        ran.push_back("video tasks");
        return std::unexpected(std::string("video schema failed"));
    });
    auto db = open();
    auto result = init_project_database_schema(db);
    // Cleared ahead of the ASSERT: the step holds a reference to ran, and an early return would
    // leave it registered after ran is gone.
    set_video_task_schema_step(nullptr);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "video schema failed");
    EXPECT_EQ(ran, (std::vector<std::string>{"asset refs", "video tasks"}));
}

}  // namespace
}  // namespace quorvane::project
