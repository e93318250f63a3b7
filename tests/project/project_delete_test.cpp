// Deleting a project: its rows in every table, then its media folder to the
// trash unless something stored still points into it.
#include "project/project_delete.hpp"

#include <sqlite3.h>

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "codec/codec.hpp"
#include "graph_fixture.hpp"
#include "project/commands.hpp"
#include "project/records_codec.hpp"
#include "support/command_host.hpp"

namespace quorvane::project {
namespace {

using test_util::basic_record;
using test_util::query_texts;

// The fixture drives the delete command as the window "main" would send it, then looks at the
// database and at the disk. Each test gets its own fixture object, so neither rows nor folders
// pass from one test to the next.
class ProjectDeleteTest : public ::testing::Test {
protected:
    void SetUp() override {
        register_project_commands(host.registry);
        test_util::open_windows(host.shell, {"main"});
    }
    shell::Answer call(std::string command, std::string_view args) {
        return host.client().call(std::move(command), args, "main");
    }
    // A failed ASSERT_TRUE returns from this helper alone: the failure is recorded, but the
    // calling test runs on.
    void save(const ProjectRecord& record) {
        const auto answer = call("upsert_project_record", R"({"record":)" + codec::to_text(record) + "}");
        ASSERT_TRUE(answer.ok) << answer.json;
    }
    std::filesystem::path folder(std::string_view id) const { return env.app_data() / "projects" / id; }
    // The three bytes are no real image; the tests ask just whether the file is still there.
    void make_media(std::string_view id) {
        std::filesystem::create_directories(folder(id));
        test::write_file(folder(id) / "a.png", "png");
    }
    // The freedesktop trash layout: a moved item lies under files/, and a .trashinfo entry of the
    // same name under info/.
    std::filesystem::path trash() const { return env.data_home() / "Trash"; }
    std::vector<std::string> texts(std::string_view sql) { return test_util::query_project_texts(host.app(), sql); }
    // The most SQLite itself held beyond what it held before, while a project
    // with `rows` generation history rows (2 KB each, with a delete trigger,
    // as the history table has) was deleted. The page cache is bounded by its
    // own setting; a statement's scratch (its journal) must not stay in
    // memory as it grows with the rows.
    std::int64_t delete_peak_bytes(const std::string& id, int rows) {
        save(basic_record(id));
        // n counts from 1 and adds a row while x < rows, so rows = 100 gives ids small-1 to
        // small-100. hex() doubles the 1024 random bytes to 2048 characters. The id is pasted into
        // the SQL as it stands, so it must hold no quote.
        test_util::exec_project_sql(host.app(),
                                    "INSERT INTO generation_history_items (id, project_id, snapshot_json) "
                                    "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < " +
                                        std::to_string(rows) + ") SELECT '" + id + "-' || x, '" + id +
                                        "', hex(randomblob(1024)) FROM n");
        // The baseline is read after the inserts, so what they left allocated is not charged to
        // the delete.
        const sqlite3_int64 before = sqlite3_memory_used();
        // The argument 1 resets the high-water mark to the memory in use now. Without it the peak
        // of the large insert above could hide that of the delete. The old mark it returns is not
        // needed.
        sqlite3_memory_highwater(1);
        const auto answer = call("delete_project_record", R"({"projectId":")" + id + R"("})");
        const sqlite3_int64 peak = sqlite3_memory_highwater(0);
        // An EXPECT, because ASSERT macros need a function that returns void.
        EXPECT_EQ(answer.json, "null");
        return peak - before;
    }
    // A history table of the shape the history library makes: rows the
    // delete removes, and a trigger that keeps a count beside them.
    void make_history_table() {
        // No row is put in history_counts here, so the trigger's UPDATE matches nothing; what
        // matters is that the trigger runs for each history row deleted.
        test_util::exec_project_sql(
            host.app(),
            "CREATE TABLE generation_history_items (id TEXT PRIMARY KEY, project_id TEXT NOT NULL, "
            "snapshot_json TEXT NOT NULL);"
            "CREATE TABLE history_counts (project_id TEXT PRIMARY KEY, n INTEGER NOT NULL);"
            "CREATE TRIGGER history_count_delete AFTER DELETE ON generation_history_items BEGIN "
            "UPDATE history_counts SET n = n - 1 WHERE project_id = OLD.project_id; END;");
    }

    // Declared before the host, so it is destroyed after it: the host never outlives the
    // directories it works in.
    test::IsolatedEnvironment env;
    ipc::CommandHost host;
};

TEST_F(ProjectDeleteTest, RowsGoEverywhereAndTheFolderGoesToTheTrash) {
    make_media("p1");
    // Node a names a file in the project's own folder and also an asset, which gives the reference
    // tables rows to lose. The folder must still go, so a project's own references do not hold it
    // back.
    save(basic_record("p1",
                      R"([{"id":"a","data":{"imageUrl":)" + codec::to_text((folder("p1") / "a.png").string()) +
                          R"(,"assetId":"A"}},{"id":"b"}])",
                      R"([{"id":"e","source":"a","target":"b"}])", R"({"past":[{"n":1}],"future":[]})"));
    // The second project shows that the deletes are bound to one project id.
    save(basic_record("other"));
    EXPECT_EQ(call("delete_project_record", R"({"projectId":"p1"})").json, "null");
    for (std::string_view table : {"project_nodes", "project_edges", "project_history_steps", "project_image_refs",
                                   "project_asset_refs", "project_image_ref_sources", "project_asset_ref_sources"}) {
        // Appending '' turns the count into text, since the query helper fails on an integer
        // column.
        EXPECT_EQ(texts("SELECT count(*) || '' FROM " + std::string(table) + " WHERE project_id = 'p1'"),
                  (std::vector<std::string>{"0"}))
            << table;
    }
    EXPECT_EQ(texts("SELECT id FROM projects"), (std::vector<std::string>{"other"}));
    EXPECT_FALSE(std::filesystem::exists(folder("p1")));
    EXPECT_TRUE(std::filesystem::exists(trash() / "files" / "p1" / "a.png"));
    EXPECT_TRUE(std::filesystem::exists(trash() / "info" / "p1.trashinfo"));
    // A project that does not exist is no error.
    EXPECT_EQ(call("delete_project_record", R"({"projectId":"ghost"})").json, "null");
}

TEST_F(ProjectDeleteTest, TheDeletesScratchDoesNotGrowWithTheProjectsRows) {
    make_history_table();
    // The small delete is the yardstick for the large one: 100 times the rows must not need a
    // matching share of memory.
    const std::int64_t small = delete_peak_bytes("small", 100);
    const std::int64_t large = delete_peak_bytes("large", 10'000);
    // SQLite built or set without memory statistics reports 0 for both readings, and the bound
    // below would then hold whatever the delete used.
    ASSERT_GT(small, 0);
    // Held in memory, the statement's journal took over 4 KB a row: 44 MB here.
    EXPECT_LT(large, std::max<std::int64_t>(2 * small, std::int64_t{16} << 20))
        << "bytes at the peak of the large delete; the small one's: " << small;
    EXPECT_TRUE(texts("SELECT id FROM generation_history_items").empty());
}

TEST_F(ProjectDeleteTest, AReferenceFromAnotherProjectKeepsTheFolder) {
    make_media("p1");
    save(basic_record("p1"));
    // The id is in capitals here while the folder is p1: the match ignores case in the id, so this
    // still holds the folder.
    save(basic_record("keeper", R"([{"id":"k","data":{"imageUrl":"sb://storage/projects/P1/a.png"}}])"));
    EXPECT_EQ(call("delete_project_record", R"({"projectId":"p1"})").json, "null");
    EXPECT_TRUE(std::filesystem::exists(folder("p1") / "a.png"));
    EXPECT_TRUE(texts("SELECT id FROM projects WHERE id = 'p1'").empty());
}

TEST_F(ProjectDeleteTest, WhatCountsAsAReferenceIntoTheFolder) {
    // The root, the project's folder, and the folder with a closing slash. The slash tells
    // neighbours apart: /store/projects/p10/a.png begins with the second value but not with the
    // third.
    const ProjectMediaFolder context{"/store", "/store/projects/p1", "/store/projects/p1/"};
    // The value counts at any depth shown, with backslashes, in other capitals, and when it is the
    // folder itself. The key decides too: imagePool may hold a list of paths while a key such as
    // list may not, and ImageUrl is not imageUrl.
    const struct {
        std::string_view json;
        bool referenced;
    } cases[] = {
        {R"({"imageUrl":"sb://storage/projects/p1/a.png"})", true},
        {R"({"data":{"deep":[{"playbackUrl":"\\STORE\\Projects\\P1"}]}})", true},
        {R"({"imageUrl":"/store/projects/p10/a.png"})", false},
        {R"({"list":["/store/projects/p1/a.png"]})", false},
        {R"({"imagePool":["/store/projects/p1/a.png"]})", true},
        {R"({"ImageUrl":"/store/projects/p1/a.png"})", false},
        {R"({"posePath":"/store/projects/p1/x/y.json"})", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(json_references_project_folder(codec::parse_json(c.json).value(), context), c.referenced) << c.json;
}

TEST_F(ProjectDeleteTest, InvalidSnapshotsAndLinkedFoldersAreLeftAlone) {
    make_media("p1");
    auto app = host.app();
    auto db = open_project_database(app);
    ASSERT_TRUE(db);
    // The broken node belongs to x, not to p1. It still stops the move, because a snapshot that
    // cannot be parsed might name the folder.
    ASSERT_TRUE(db->execute("INSERT INTO project_nodes VALUES ('x', 'n', NULL, 0, 'not json', 1)"));
    auto refused = recycle_deleted_project_media(*db, env.app_data(), folder("p1"));
    EXPECT_EQ(refused.error(), "Cannot safely recycle media: a reference snapshot is invalid");
    // With the broken row gone, the calls below get as far as their checks on the folder itself.
    ASSERT_TRUE(db->execute("DELETE FROM project_nodes"));

    // A folder that is a link, or one outside root/projects, is never moved.
    test::TempDir elsewhere;
    test::write_file(elsewhere / "keep.png", "png");
    std::filesystem::create_directory_symlink(elsewhere.path(), folder("linked"));
    // False means that nothing was moved; it is an answer, not an error. The link has a fitting
    // name and place, so only its being a link rules it out.
    EXPECT_EQ(recycle_deleted_project_media(*db, env.app_data(), folder("linked")).value(), false);
    EXPECT_EQ(recycle_deleted_project_media(*db, env.app_data(), elsewhere.path()).value(), false);
    EXPECT_TRUE(std::filesystem::exists(elsewhere / "keep.png"));
    EXPECT_EQ(recycle_deleted_project_media(*db, env.app_data(), folder("missing")).value(), false);
    // The counterpart to the three refusals: with the same database, a plain existing folder is
    // moved, so those came from the folders and not from the rows.
    EXPECT_EQ(recycle_deleted_project_media(*db, env.app_data(), folder("p1")).value(), true);
}

// The history's rows are read only when their texts name the folder or may
// spell it in escapes; each way a row names it still keeps the folder.
TEST_F(ProjectDeleteTest, HistoryRowsThatNameTheFolderKeepIt) {
    const std::string marked = R"("source":"generationOutputRecord")";
    const struct {
        std::string_view name;
        std::string source_path;
        std::string preview_path;
        std::string snapshot;
        bool kept;
    } cases[] = {
        {"source path", (folder("p1") / "a.png").string(), "", "{" + marked + "}", true},
        {"capitals", "SB://storage/Projects/P1/a.png", "", "{" + marked + "}", false},
        {"storage uri", "sb://storage/projects/P1/a.png", "", "{" + marked + "}", true},
        {"percent escape", "sb://storage/projects/%70%31/a.png", "", "{" + marked + "}", true},
        {"preview path", "/elsewhere/a.png", (folder("p1") / "b.png").string(), "{" + marked + "}", true},
        {"snapshot", "/elsewhere/a.png", "",
         "{" + marked + R"(,"imageUrl":)" + codec::to_text((folder("p1") / "a.png").string()) + "}", true},
        {"json escape", "/elsewhere/a.png", "",
         "{" + marked + R"(,"imageUrl":"sb://storage/projects/\u0070\u0031/a.png"})", true},
        {"another folder", (folder("p10") / "a.png").string(), "", "{" + marked + "}", false},
        // A row that cannot name the folder is not parsed: its broken
        // snapshot no longer stops the delete.
        {"broken snapshot elsewhere", "/elsewhere/a.png", "", "{" + marked + ",", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The round before deleted p1 and its folder, so both are made again for each case.
        make_media("p1");
        save(basic_record("p1"));
        save(basic_record("other"));
        {
            // The block ends the statement and closes this connection before the command opens the
            // database for its own work.
            auto app = host.app();
            auto db = open_project_database(app);
            ASSERT_TRUE(db);
            // The history library makes the table where it is linked in.
            ASSERT_TRUE(db->execute(
                "CREATE TABLE IF NOT EXISTS generation_history_items (id TEXT PRIMARY KEY, project_id TEXT, "
                "source_path TEXT, preview_path TEXT, snapshot_json TEXT)"));
            // The row belongs to other, so deleting p1 does not take it away first and its texts
            // are still there to be checked. NULLIF stores an empty preview path as NULL.
            auto inserted = db->prepare(
                "INSERT INTO generation_history_items (id, project_id, source_path, preview_path, snapshot_json) "
                "VALUES ('h', 'other', ?1, NULLIF(?2, ''), ?3)");
            ASSERT_TRUE(inserted);
            ASSERT_TRUE(inserted->bind(c.source_path, c.preview_path, c.snapshot));
            ASSERT_TRUE(inserted->run());
        }
        EXPECT_EQ(call("delete_project_record", R"({"projectId":"p1"})").json, "null");
        EXPECT_EQ(std::filesystem::exists(folder("p1") / "a.png"), c.kept);
        std::filesystem::remove_all(folder("p1"));
        // Otherwise the next p1 to be moved would meet the last one's name in the trash.
        std::filesystem::remove_all(trash());
        auto app = host.app();
        auto db = open_project_database(app);
        ASSERT_TRUE(db);
        // Each round inserts the same id h, which is the primary key.
        ASSERT_TRUE(db->execute("DELETE FROM generation_history_items"));
    }
}

TEST_F(ProjectDeleteTest, AFailedCascadeLeavesEveryRow) {
    save(basic_record("p1", R"([{"id":"a"}])"));
    auto app = host.app();
    auto db = open_project_database(app);
    ASSERT_TRUE(db);
    // RAISE(ABORT) on the first node row makes the delete fail from inside the cascade, as a
    // database error would.
    ASSERT_TRUE(
        db->execute_batch("CREATE TRIGGER stop BEFORE DELETE ON project_nodes BEGIN "
                          "SELECT RAISE(ABORT, 'stopped'); END;"));
    // Called directly, so that the error can be read as the cascade words it: the step that
    // failed, then SQLite's own message.
    EXPECT_EQ(delete_project_cascade(*db, "p1").error(), "Failed to delete project graph nodes: stopped");
    // The project row and its node are both still there, so a failed step undoes the cascade as a
    // whole.
    EXPECT_EQ(query_texts(*db, "SELECT id FROM projects"), (std::vector<std::string>{"p1"}));
    EXPECT_EQ(query_texts(*db, "SELECT node_id FROM project_nodes"), (std::vector<std::string>{"a"}));
}

}  // namespace
}  // namespace quorvane::project
