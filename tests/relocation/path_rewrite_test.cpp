/*
 * Seeds an old storage root with a database whose tables name files under it, moves it with
 * `rewrite_storage_paths_in_database`, and reads the results from the copy under the new root. The
 * fixture's constructor does the seeding, so each of its tests starts from the same rows and
 * differs only in what it breaks or removes before the move. The old database is reopened after a
 * successful move to show it kept its paths. The last test builds its own storages of two sizes
 * and compares how far the peak memory rises during each move.
 */
#include "relocation/path_rewrite.hpp"

#include <chrono>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "relocation_fixture.hpp"
#include "storage/path_text.hpp"

namespace quorvane::relocation::testing {
namespace {

namespace fs = std::filesystem;
using Rows = std::vector<std::vector<std::string>>;

class PathRewriteTest : public RelocationTest {
protected:
    // `old_root` and `new_root` have initializers in the class, which run before this body, so
    // both are ready here. The connection is local and closes when the body ends, leaving the
    // tests free to delete or copy the file.
    PathRewriteTest() {
        fs::create_directories(old_root);
        auto db = project::open_project_database_at(app, old_root / "projects.db");
        EXPECT_TRUE(db) << db.error();
        // The first open's pass runs on its own; the tests below remove and
        // copy the file it works on.
        EXPECT_TRUE(project::wait_for_stored_media_pass(old_root / "projects.db", std::chrono::seconds(30)));
        const std::string o = old_root.string();
        std::string shouted = o;
        // The whole root is upper-cased, so `imageUrl` matches the old root only if case is
        // ignored. The cast to unsigned char keeps `toupper` defined for bytes above 127.
        for (char& c : shouted) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        const std::string node = R"({"id":"n1","data":{"imageUrl":")" + shouted + R"(/images/a.png","modelPath":")" +
                                 o + R"(/models/m.glb","note":")" + o +
                                 R"(/images/n.png","sourceUrl":"sb://storage/images/s.png","previewPath":")" + o +
                                 R"(2/images/b.png"}})";
        // The old root is spliced unescaped into SQL and JSON, so it must hold no quote or
        // backslash. The asset row leaves `source_path` empty, `preview_path` NULL and
        // `preview_image_path` empty, to show what the move does with each kind of missing value.
        EXPECT_TRUE(db->execute_batch(
            "INSERT INTO projects (id, name, created_at, updated_at, nodes_json, edges_json, viewport_json, "
            "history_json, persistence_version, cover_preview_path) VALUES ('p2', 'p2', 1, 1, '[]', '[]', '{}', "
            "'{\"past\":[],\"future\":[]}', 2, '" +
            o +
            "/images/cover.png');"
            "INSERT INTO project_nodes (project_id, node_id, node_json, updated_at) VALUES ('p2', 'n1', '" +
            node +
            "', 1);"
            "INSERT INTO project_history_steps (project_id, timeline, step_index, snapshot_json, updated_at) VALUES "
            "('p2', 'past', 0, '{\"nodes\":[{\"data\":{\"imageUrl\":\"" +
            o +
            "/images/h.png\"}}]}', 1);"
            "INSERT INTO asset_items (id, library_id, category, name, source_path, image_path, preview_path, "
            "preview_image_path, created_at, updated_at) VALUES ('a1', 'l', 'c', 'n', '', '" +
            o +
            "/shared/x.png', NULL, '', 1, 1);"
            "CREATE TABLE generation_history_items (id TEXT PRIMARY KEY, source_path TEXT NOT NULL, preview_path "
            "TEXT, snapshot_json TEXT NOT NULL);"
            "INSERT INTO generation_history_items VALUES ('g1', '" +
            o + "/images/g.png', NULL, '{\"imageUrl\":\"" + o + "/images/g.png\"}');"));
        test::write_file(old_root / "images/a.png", "a");
    }

    // Use this only after the move has run, since the move is what puts a database under
    // `new_root`.
    sqlite::Database target_db() { return sqlite::Database::open(new_root / "projects.db").value(); }

    fs::path old_root = env.root() / "old";
    fs::path new_root = env.root() / "new";
};

TEST_F(PathRewriteTest, EveryTableFollowsTheMoveInTheCopyOnly) {
    auto validation = rewrite_storage_paths_in_database(old_root, new_root);
    ASSERT_TRUE(validation) << validation.error();
    EXPECT_EQ(validation->target_project_count, 1);

    const std::string n = new_root.string();
    const std::string o = old_root.string();
    auto db = target_db();
    const std::string node = scalar(db, "SELECT node_json FROM project_nodes");
    // The upper-cased root is replaced whole, so the result has the new root in its own spelling.
    EXPECT_NE(node.find(R"("imageUrl":")" + n + R"(/images/a.png")"), std::string::npos) << node;
    EXPECT_NE(node.find(R"("modelPath":")" + n + R"(/models/m.glb")"), std::string::npos) << node;
    // The note begins with the old root and still stays: the text alone does not make a field a
    // path to rewrite.
    EXPECT_NE(node.find(R"("note":")" + o + R"(/images/n.png")"), std::string::npos) << node;
    // A plain prefix replacement would turn `old2` into `new2` here; the match has to end at a
    // folder boundary.
    EXPECT_NE(node.find(R"("previewPath":")" + o + R"(2/images/b.png")"), std::string::npos) << node;
    EXPECT_NE(node.find("sb://storage/images/s.png"), std::string::npos) << node;
    EXPECT_NE(scalar(db, "SELECT snapshot_json FROM project_history_steps").find(n + "/images/h.png"),
              std::string::npos);
    EXPECT_EQ(scalar(db, "SELECT cover_preview_path FROM projects"), n + "/images/cover.png");
    // The empty `source_path` comes back filled with the rewritten `image_path`, while NULL stays
    // NULL and the empty `preview_image_path` stays empty.
    EXPECT_EQ(rows(db, "SELECT source_path, image_path, preview_path, preview_image_path FROM asset_items"),
              (Rows{{n + "/shared/x.png", n + "/shared/x.png", "NULL", ""}}));
    EXPECT_EQ(rows(db, "SELECT source_path, snapshot_json FROM generation_history_items"),
              (Rows{{n + "/images/g.png", R"({"imageUrl":")" + n + R"(/images/g.png"})"}}));
    // The references hold the keys of the new local paths.
    const auto refs = rows(db, "SELECT path FROM project_image_refs WHERE project_id = 'p2' ORDER BY path");
    // The keys are lower-cased, so the expected path is lowered too. Other references of the
    // project may be in the list, hence a search and not a comparison of the whole list.
    EXPECT_NE(std::find(refs.begin(), refs.end(), std::vector<std::string>{base::ascii_lower(n + "/images/a.png")}),
              refs.end());

    auto old_db = sqlite::Database::open(old_root / "projects.db").value();
    EXPECT_EQ(scalar(old_db, "SELECT cover_preview_path FROM projects"), o + "/images/cover.png");
    EXPECT_EQ(test::read_file(new_root / "images/a.png"), "a");
}

TEST_F(PathRewriteTest, AFailureRollsBackEveryRewriteOfTheCopy) {
    {
        // The block closes this connection before the move starts. The edge's text `{bad` is not
        // JSON, so the rewrite fails when it parses it.
        auto db = sqlite::Database::open(old_root / "projects.db").value();
        ASSERT_TRUE(db.execute(
            "INSERT INTO project_edges (project_id, edge_id, edge_json, updated_at) VALUES ('p2', 'e1', '{bad', 1)"));
    }
    auto failed = rewrite_storage_paths_in_database(old_root, new_root);
    ASSERT_FALSE(failed);
    // Only the prefix is compared, because the parser's own message follows it.
    EXPECT_TRUE(failed.error().starts_with("Failed to parse migration graph: ")) << failed.error();
    auto db = target_db();
    // The copied file remains after the failure, but two separate tables still hold the old root.
    // Committing table by table could leave one of them rewritten.
    EXPECT_EQ(scalar(db, "SELECT cover_preview_path FROM projects"), old_root.string() + "/images/cover.png");
    EXPECT_EQ(scalar(db, "SELECT image_path FROM asset_items"), old_root.string() + "/shared/x.png");
}

TEST_F(PathRewriteTest, WithoutADatabaseOnlyTheFoldersAreCopied) {
    fs::remove(old_root / "projects.db");
    // The journal files may already be gone; `fs::remove` then returns false and does not throw.
    fs::remove(old_root / "projects.db-wal");
    fs::remove(old_root / "projects.db-shm");
    auto validation = rewrite_storage_paths_in_database(old_root, new_root);
    ASSERT_TRUE(validation) << validation.error();
    // The move must not leave an empty database behind when there was none to copy.
    EXPECT_FALSE(fs::exists(new_root / "projects.db"));
    EXPECT_TRUE(fs::exists(new_root / "images/a.png"));
}

// The process's resident memory in KiB: its peak (VmHWM) and now (VmRSS).
std::int64_t status_kib(std::string_view field) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        // For `VmRSS:` the rest of the line is blanks, a number and a unit; `stoll` skips the
        // blanks and stops after the digits.
        if (line.starts_with(field)) return std::stoll(line.substr(field.size()));
    }
    // Also reached when the status file cannot be opened, since the loop then never runs.
    return -1;
}

// A storage of `rows` history rows whose paths all lie under it, moved; the
// peak resident memory the move added, in KiB.
std::int64_t move_peak_growth_kib(const shell::AppHandle& app, const fs::path& base, int rows) {
    const fs::path old_root = base / "old";
    const fs::path new_root = base / "new";
    fs::create_directories(old_root);
    {
        auto db = project::open_project_database_at(app, old_root / "projects.db");
        EXPECT_TRUE(db) << db.error();
        EXPECT_TRUE(project::wait_for_stored_media_pass(old_root / "projects.db", std::chrono::seconds(30)));
        const std::string o = old_root.string();
        // SQLite generates the rows itself, so the test never holds them as strings. Row 255 gets
        // a file name of 30 zeros and `ff`, the path appears in both the column and the snapshot,
        // and the 200-digit note adds bulk.
        EXPECT_TRUE(db->execute_batch(
            "CREATE TABLE generation_history_items (id TEXT PRIMARY KEY, source_path TEXT NOT NULL, preview_path "
            "TEXT, snapshot_json TEXT NOT NULL);"
            "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < " +
            std::to_string(rows) +
            ") INSERT INTO generation_history_items SELECT printf('%08x-0000-4000-8000-%012x', x, x), '" + o +
            "/images/originals/' || printf('%032x', x) || '.png', NULL, '{\"mediaType\":\"image\",\"sourcePath\":\"" +
            o +
            "/images/originals/' || printf('%032x', x) || '.png\",\"note\":\"' || printf('%0200d', x) || '\"}' FROM "
            "n;"));
    }
    // Writing 5 resets the peak to what is resident now.
    std::ofstream("/proc/self/clear_refs") << "5";
    // Taken after the reset and after the seeding connection has closed, so neither the setup's
    // peak nor that connection counts towards the move.
    const std::int64_t before = status_kib("VmRSS:");
    auto moved = rewrite_storage_paths_in_database(old_root, new_root);
    // Read before the check below opens the copy, whose query could raise the peak.
    const std::int64_t peak = status_kib("VmHWM:");
    EXPECT_TRUE(moved) << moved.error();
    auto db = sqlite::Database::open(new_root / "projects.db").value();
    // Counting the rows with the new root in both places proves that a low peak did not come from
    // skipped rows.
    EXPECT_EQ(
        scalar(db, "SELECT COUNT(*) FROM generation_history_items WHERE source_path LIKE '" + new_root.string() +
                       "/images/originals/%' AND snapshot_json LIKE '%" + new_root.string() + "/images/originals/%'"),
        std::to_string(rows));
    return peak - before;
}

// A move reads and rewrites its rows a batch at a time: ten times the
// history rows cost it no more memory than the smaller storage, give or
// take SQLite's caches.
TEST_F(RelocationTest, AMoveHoldsABatchOfRowsWhateverTheStorageHolds) {
    const std::int64_t small = move_peak_growth_kib(app, env.root() / "small", 15'000);
    // The allowance is 24 * 1024 = 24576 KiB: if the small move added 10000 KiB, the large one
    // must add less than 34576.
    const std::int64_t large = move_peak_growth_kib(app, env.root() / "large", 150'000);
    // Whole, the large storage's rows are over 60 MiB.
    EXPECT_LT(large, small + 24 * 1024) << "small " << small << " KiB, large " << large << " KiB";
}

}  // namespace
}  // namespace quorvane::relocation::testing
