/*
 * Checks that old project folders, each with its own project.db, are taken over into the project
 * database. Tests either write the folders first and let open_db import them, or open first and
 * call import_legacy_projects by hand, whose bool tells whether anything was imported. Finished
 * imports are recorded in legacy_project_imports, so that later and parallel opens do not repeat
 * them.
 */
#include "relocation/legacy_import.hpp"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "relocation_fixture.hpp"
#include "storage_helpers.hpp"

namespace quorvane::relocation::testing {
namespace {

namespace fs = std::filesystem;
using Rows = std::vector<std::vector<std::string>>;

class LegacyImportTest : public RelocationTest {
protected:
    // A legacy project folder under <app data>/projects with one project_data row.
    fs::path make_legacy(const std::string& folder, const std::string& id, const std::string& nodes_json) {
        // The arguments are pasted into the SQL unescaped, so id and nodes_json must not contain a
        // single quote.
        const fs::path dir = root() / "projects" / folder;
        make_raw_db(dir / "project.db",
                    "CREATE TABLE project_data(id TEXT, nodes_json TEXT, edges_json TEXT, viewport_json TEXT, "
                    "history_json TEXT);"
                    "INSERT INTO project_data VALUES ('" +
                        id + "', '" + nodes_json + R"(', '[]', '{"x":0}', '{"past":[],"future":[]}');)");
        return dir;
    }

    // The comparison of the two times comes out as "1" or "0", which checks them without knowing
    // their values.
    Rows projects(sqlite::Database& db) {
        return rows(db,
                    "SELECT id, name, project_type, persistence_version, color_labels_json, node_count, "
                    "created_at = updated_at FROM projects ORDER BY id");
    }
};

// The new name takes the first eight characters of the id: 0123456789abcdef becomes Recovered
// 01234567.
TEST_F(LegacyImportTest, ALegacyFolderOpensAsARecoveredProjectOnce) {
    const fs::path dir = make_legacy("old-1", "0123456789abcdef", R"([{"id":"n1","data":{"imageUrl":"/m/a.png"}}])");
    {
        auto db = open_db();
        // Imported on version 1; the first open's reference rebuild then
        // moves it onto the graph tables.
        EXPECT_EQ(projects(db), (Rows{{"0123456789abcdef", "Recovered 01234567", "storyboard", "2", "{}", "1", "1"}}));
        EXPECT_EQ(scalar(db, "SELECT node_id FROM project_nodes"), "n1");
        EXPECT_EQ(rows(db, "SELECT legacy_id, project_id, source_dir FROM legacy_project_imports"),
                  (Rows{{"0123456789abcdef", "0123456789abcdef", dir.string()}}));
        EXPECT_EQ(rows(db, "SELECT path FROM project_image_refs"), (Rows{{"/m/a.png"}}));
    }
    // The folder is still on disk at this second open; the import record keeps it from coming in
    // again.
    auto db = open_db();
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM projects"), "1");
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM legacy_project_imports"), "1");
    EXPECT_EQ(import_legacy_projects(db, app).value(), false);
}

TEST_F(LegacyImportTest, TakenIdsGetRecoveredIdsAndEmptyRowsAreFilled) {
    // Opened before the legacy folders exist, so the explicit call below does the importing.
    auto db = open_db();
    insert_project(db, "busy-legacy-id", R"([{"id":"x"}])");
    insert_project(db, "recovered-busy-leg", R"([{"id":"y"}])");
    insert_project(db, "empty-one", "[]");
    // A project with nodes holds this id, and recovered-busy-leg is taken too, so the import lands
    // on recovered-busy-leg-2.
    make_legacy("a", "busy-legacy-id", R"([{"id":"n"}])");
    // The empty project of this id is filled in place and keeps its name. Nodes may also come
    // wrapped in an object; the two here give node_count 2.
    make_legacy("b", "empty-one", R"({"nodes":[{"id":"n"},{"id":"m"}]})");
    make_legacy("c", "\xE6\xBE\x9C\xE9\x95\x9C", "[]");
    ASSERT_EQ(import_legacy_projects(db, app).value(), true);
    EXPECT_EQ(rows(db, "SELECT id, name, node_count FROM projects ORDER BY id"),
              (Rows{{"busy-legacy-id", "busy-legacy-id", "0"},
                    {"empty-one", "empty-one", "2"},
                    {"recovered-busy-leg", "recovered-busy-leg", "0"},
                    {"recovered-busy-leg-2", "Recovered busy-leg", "1"},
                    {"\xE6\xBE\x9C\xE9\x95\x9C", "Recovered \xE6\xBE\x9C\xE9\x95\x9C", "0"}}));
}

// The two bad folders fail at different points: one is a readable database whose nodes are not
// JSON, the other is no database at all. Neither makes the open fail.
TEST_F(LegacyImportTest, AnUnreadableLegacyFileIsSkippedAndTheOthersStillImport) {
    make_legacy("bad-json", "bad", "not json");
    test::write_file(root() / "projects/garbage/project.db", "this is not a database file at all");
    make_legacy("good", "good-id", "[]");
    auto db = open_db();
    EXPECT_EQ(rows(db, "SELECT id FROM projects"), (Rows{{"good-id"}}));
    // The legacy files are only read.
    EXPECT_EQ(test::read_file(root() / "projects/garbage/project.db"), "this is not a database file at all");
}

TEST_F(LegacyImportTest, TheSameIdInTwoFoldersImportsOnlyTheFirstListed) {
    make_legacy("one", "same", "[]");
    make_legacy("two", "same", "[]");
    auto db = open_db();
    // Counts are checked, not which folder won, since the order of a directory listing is up to
    // the file system.
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM projects"), "1");
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM legacy_project_imports"), "1");
}

// Four opens at once meet the same six folders; a count above 6 would mean that two of them
// imported the same one.
TEST_F(LegacyImportTest, OpensOnSeveralThreadsImportEachProjectOnce) {
    for (int i = 0; i < 6; ++i) make_legacy("f" + std::to_string(i), "legacy-" + std::to_string(i), "[]");
    std::vector<std::thread> threads;
    std::atomic<int> failures = 0;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            if (auto opened = project::open_project_database(app); !opened) {
                ++failures;
                ADD_FAILURE() << opened.error();
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures, 0);
    auto db = open_db();
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM projects"), "6");
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM legacy_project_imports"), "6");
}

}  // namespace
}  // namespace quorvane::relocation::testing
