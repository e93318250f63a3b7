/*
 * Checks what opening the project database does to the file and to the process around it. An open
 * creates or upgrades the schema, runs the legacy import step and starts a stored media pass on
 * another thread, which tests must wait for before they read its results. Tests replace the import
 * and media steps with their own functions to count, fail or block them, and teardown puts them
 * back. The later tests cover the idle connection that stays behind after an open, and how it
 * copes with restores and replaced files.
 */
#include "project/database.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/time.hpp"
#include "desktop/headless_shell.hpp"
#include "log/log.hpp"
#include "project/file_connection.hpp"
#include "project_test_util.hpp"
#include "storage/backups.hpp"
#include "storage/path_text.hpp"
#include "storage/session.hpp"
#include "storage/sqlite_maintenance.hpp"
#include "support/captured_records.hpp"
#include "support/temp_dir.hpp"

namespace quorvane::project {
namespace {

using test_util::column_names;
using test_util::query_texts;

// Far beyond what a pass over an empty storage takes on a loaded machine.
constexpr std::chrono::seconds kPassLimit{30};

// Gives each test an isolated data folder and a headless shell, and restores the process-wide log
// filter and steps afterwards.
class OpenDatabaseTest : public ::testing::Test {
protected:
    // The start-up filter keeps only warnings for this target.
    void SetUp() override { log::set_filter(log::Filter::parse("info")); }
    void TearDown() override {
        // A pass runs on the shell's threads: it ends before the shell goes.
        EXPECT_TRUE(wait_for_every_stored_media_pass(kPassLimit));
        log::set_filter(log::Filter::parse(log::kStartupFilter));
        // The installed steps may capture this fixture or a test's locals, so they are cleared
        // once no pass can still be using them.
        set_legacy_project_import_step(nullptr);
        set_stored_media_normalization_step(nullptr);
    }
    std::filesystem::path db_path() const { return env.app_data() / "projects.db"; }

    // Counts normalisation passes and answers success (or `failure`).
    void count_normalizations(std::optional<std::string> failure = {}) {
        // The lambda holds a pointer to the fixture, which must therefore outlive the pass; the
        // failure text is copied into it.
        set_stored_media_normalization_step(
            [this, failure](const shell::AppHandle&, sqlite::Database&) -> base::Status {
                // Counted before the failure is returned, so a failed pass counts as a run too.
                normalizations.fetch_add(1);
                if (failure) return std::unexpected(*failure);
                return {};
            });
    }

    // Members are destroyed in reverse order: the app handle goes before the shell it was built
    // from, and the environment goes last of the three.
    test::IsolatedEnvironment env;
    desktop::HeadlessShell shell;
    shell::AppHandle app{shell};
    // Counted on the pass's own thread.
    std::atomic<int> normalizations = 0;
};

TEST_F(OpenDatabaseTest, EmptyRootGetsAWalDatabaseWithTheWholeSchema) {
    auto db = open_project_database(app);
    ASSERT_TRUE(db) << db.error();
    EXPECT_TRUE(std::filesystem::exists(db_path()));
    EXPECT_EQ(query_texts(*db, "PRAGMA journal_mode"), (std::vector<std::string>{"wal"}));
    EXPECT_EQ(column_names(*db, "projects").size(), 27u);
    EXPECT_EQ(query_texts(*db, "SELECT name FROM sqlite_master WHERE type = 'table'").size(), 17u);
    // The connection settings that live on the connection, not in the file.
    auto synchronous = db->prepare("PRAGMA synchronous");
    ASSERT_TRUE(synchronous && synchronous->step_row());
    EXPECT_EQ(synchronous->integer(0).value(), 1);  // NORMAL
    synchronous->reset();
    auto temp_store = db->prepare("PRAGMA temp_store");
    ASSERT_TRUE(temp_store && temp_store->step_row());
    EXPECT_EQ(temp_store->integer(0).value(), 1);  // FILE
    temp_store->reset();
    auto busy = db->prepare("PRAGMA busy_timeout");
    ASSERT_TRUE(busy && busy->step_row());
    // SQLite takes this in milliseconds: a connection that meets a lock keeps trying for about
    // three seconds before it reports busy.
    EXPECT_EQ(busy->integer(0).value(), 3000);
}

// A projects table from before the graph columns, with one row.
void write_old_layout(const std::filesystem::path& path) {
    // A failed ASSERT returns from this helper alone, and the calling test goes on. The table has
    // 8 columns against 27 after an upgrade, and the tests tell the two layouts apart by that
    // count.
    std::filesystem::create_directories(path.parent_path());
    auto old = sqlite::Database::open(path);
    ASSERT_TRUE(old);
    ASSERT_TRUE(old->execute_batch(R"sql(
        CREATE TABLE projects (id TEXT PRIMARY KEY, name TEXT NOT NULL, created_at INTEGER NOT NULL,
          updated_at INTEGER NOT NULL, nodes_json TEXT NOT NULL, edges_json TEXT NOT NULL,
          viewport_json TEXT NOT NULL, history_json TEXT NOT NULL);
        INSERT INTO projects VALUES ('p1', 'Old', 1, 2, '[]', '[]', '{}', '{"past":[],"future":[]}');
    )sql"));
}

// Expects exactly one row, the one from write_old_layout: its name survives, and the added
// graph_revision column reads 0, hence "Old|0".
void expect_upgraded(sqlite::Database& db) {
    EXPECT_EQ(column_names(db, "projects").size(), 27u);
    EXPECT_EQ(query_texts(db, "SELECT name || '|' || graph_revision FROM projects"),
              (std::vector<std::string>{"Old|0"}));
}

TEST_F(OpenDatabaseTest, OlderLayoutIsUpgradedByTheFirstOpenAndLeftAloneByTheNext) {
    write_old_layout(db_path());
    {
        auto db = open_project_database(app);
        ASSERT_TRUE(db) << db.error();
        EXPECT_EQ(column_names(*db, "projects").size(), 27u);
        EXPECT_EQ(
            query_texts(*db, "SELECT project_type || '|' || node_count || '|' || persistence_version FROM projects"),
            (std::vector<std::string>{"storyboard|0|1"}));
    }
    // Taken after the first connection has gone out of scope. The schema text and the full dump
    // must both match after the second open, so neither the layout nor a row may change.
    const std::string schema = test_util::sqlite_cli(db_path(), ".schema");
    const std::string dump = test_util::sqlite_cli(db_path(), ".dump");
    ASSERT_TRUE(open_project_database(app));
    EXPECT_EQ(test_util::sqlite_cli(db_path(), ".schema"), schema);
    EXPECT_EQ(test_util::sqlite_cli(db_path(), ".dump"), dump);
}

TEST_F(OpenDatabaseTest, LaterOpensOfAnUnchangedFileSkipTheSetup) {
    ASSERT_TRUE(open_project_database(app));
    {
        auto side = sqlite::Database::open(db_path());
        // The index is dropped through a separate connection, so the opener can learn of the
        // change from the file alone.
        ASSERT_TRUE(side && side->execute("DROP INDEX idx_asset_items_library_id"));
    }
    // Dropping the index changed the schema cookie: this open sets up again.
    ASSERT_TRUE(open_project_database(app));
    const std::string schema = test_util::sqlite_cli(db_path(), ".schema");
    EXPECT_NE(schema.find("idx_asset_items_library_id"), std::string::npos);
    ASSERT_TRUE(open_project_database(app));
    EXPECT_EQ(test_util::sqlite_cli(db_path(), ".schema"), schema);
}

TEST_F(OpenDatabaseTest, RestoredBackupFromBeforeAColumnIsUpgradedByTheNextOpen) {
    write_old_layout(db_path());
    ASSERT_TRUE(storage::claim_storage_session(app));
    // The backup is made before the first open here, so it holds the 8-column layout that the
    // restore later brings back.
    auto backup = storage::backup_database_file(app, storage::kBackupKindManual);
    ASSERT_TRUE(backup) << backup.error();
    {
        auto db = open_project_database(app);
        ASSERT_TRUE(db) << db.error();
        expect_upgraded(*db);
        // Held open across the restore, as other commands may.
        auto restored = storage::restore_database_backup_file(app, backup->id);
        ASSERT_TRUE(restored) << restored.error();
        // The connection opened before the restore reads the restored content: 8 columns again,
        // although it saw 27 a moment earlier. The upgrade comes with the next open, not with the
        // restore.
        EXPECT_EQ(column_names(*db, "projects").size(), 8u);
    }
    auto db = open_project_database(app);
    ASSERT_TRUE(db) << db.error();
    expect_upgraded(*db);
}

// Each way an older file can take the place of a set-up one.
TEST_F(OpenDatabaseTest, AnOlderFilePutInPlaceIsUpgradedByTheNextOpen) {
    using Replace = std::function<void(const std::filesystem::path& old_file, const std::filesystem::path& live)>;
    // The cases differ in what happens to the file itself: a rename puts another file at the path,
    // a copy changes the content of the existing one, and the last deletes the file and creates a
    // new one.
    const std::vector<std::pair<std::string, Replace>> cases = {
        {"renamed over",
         [](const auto& old_file, const auto& live) {
             // The log files belong to the database being replaced and must not be left beside a
             // different main file.
             for (const char* suffix : {"-wal", "-shm"}) std::filesystem::remove(live.string() + suffix);
             std::filesystem::rename(old_file, live);
         }},
        {"copied onto", [](const auto& old_file,
                           const auto& live) { ASSERT_TRUE(storage::copy_sqlite_database(old_file, live, true)); }},
        {"deleted and written again",
         [](const auto&, const auto& live) {
             for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(live.string() + suffix);
             write_old_layout(live);
         }},
    };
    for (const auto& [name, replace] : cases) {
        SCOPED_TRACE(name);
        test::TempDir dir;
        const auto live = dir / "projects.db";
        // This open sets the path up first, so the opener has already dealt with it when the older
        // file arrives and must notice the swap.
        ASSERT_TRUE(open_project_database_at(app, live));
        // Written for every case, though the last one ignores it and writes the old layout
        // straight to the live path.
        write_old_layout(dir / "old.db");
        replace(dir / "old.db", live);
        auto db = open_project_database_at(app, live);
        ASSERT_TRUE(db) << db.error();
        expect_upgraded(*db);
    }
}

TEST_F(OpenDatabaseTest, ConcurrentFirstOpensOfAnOldFileAllSucceedOnTheUpgradedLayout) {
    write_old_layout(db_path());
    std::vector<std::future<std::string>> opens;
    for (int i = 0; i < 8; ++i) {
        // Each open gets a thread of its own. A failure is returned as its error text, so the
        // comparison with "27" prints the cause.
        opens.push_back(std::async(std::launch::async, [this]() -> std::string {
            auto db = open_project_database(app);
            if (!db) return db.error();
            return std::to_string(column_names(*db, "projects").size());
        }));
    }
    for (auto& open : opens) EXPECT_EQ(open.get(), "27");
}

// What the pass rewrote is logged by the pass itself (relocation's tests).
TEST_F(OpenDatabaseTest, NormalizationRunsOncePerPath) {
    // Installed before the first open, because that open starts the pass.
    count_normalizations();
    ASSERT_TRUE(open_project_database(app));
    ASSERT_TRUE(open_project_database(app));
    // The second open may come while the pass runs, the third comes after it has ended; neither
    // may start another, so the count stays 1.
    ASSERT_TRUE(wait_for_stored_media_pass(db_path(), kPassLimit));
    ASSERT_TRUE(open_project_database(app));
    ASSERT_TRUE(wait_for_stored_media_pass(db_path(), kPassLimit));
    EXPECT_EQ(normalizations.load(), 1);
}

TEST_F(OpenDatabaseTest, SpellingsOfOnePathShareOnePass) {
    test::TempDir dir;
    std::filesystem::create_directory(dir / "Store");
    std::filesystem::create_directory(dir / "store");
    count_normalizations();
    // Lowercased, this path and the next both end in /store/projects.db, so the second open finds
    // the pass already started under that key. Waiting on the first spelling is then enough.
    ASSERT_TRUE(open_project_database_at(app, dir / "Store" / "projects.db"));
    // Another spelling (on this file system another file) with the same key.
    ASSERT_TRUE(open_project_database_at(app, dir / "store" / "PROJECTS.db"));
    ASSERT_TRUE(wait_for_stored_media_pass(dir / "Store" / "projects.db", kPassLimit));
    EXPECT_EQ(normalizations.load(), 1);
}

TEST_F(OpenDatabaseTest, FailedPassIsLoggedLeavesEveryOpenWorkingAndIsNotRetried) {
    // Capturing starts before the open, so a warning logged from the pass's thread cannot slip by.
    const log::CapturedRecords records;
    count_normalizations(std::string("Failed to normalize: boom"));
    auto first = open_project_database(app);
    EXPECT_TRUE(first) << first.error();
    // The wait reports that the pass ended, not that it succeeded, so it is true here as well.
    ASSERT_TRUE(wait_for_stored_media_pass(db_path(), kPassLimit));
    auto second = open_project_database(app);
    EXPECT_TRUE(second) << second.error();
    ASSERT_TRUE(wait_for_stored_media_pass(db_path(), kPassLimit));
    EXPECT_EQ(normalizations.load(), 1);
    EXPECT_TRUE(records.contains(log::Level::Warn, kProjectLogTarget, "Failed to normalize: boom"));
}

// A pass that throws ends as one that failed: its waiters go at once.
TEST_F(OpenDatabaseTest, APassThatThrowsEndsAsAFailedOne) {
    const log::CapturedRecords records;
    set_stored_media_normalization_step(
        [](const shell::AppHandle&, sqlite::Database&) -> base::Status { throw std::runtime_error("the pass broke"); });
    ASSERT_TRUE(open_project_database(app));
    // The exception must end the pass as a returned error would. If it left the pass marked as
    // running, this wait would last until its limit.
    EXPECT_TRUE(wait_for_stored_media_pass(db_path(), kPassLimit));
    EXPECT_FALSE(stored_media_pass_running(db_path()));
    EXPECT_TRUE(records.contains(log::Level::Warn, kProjectLogTarget, "the pass broke"));
    auto again = open_project_database(app);
    EXPECT_TRUE(again) << again.error();
}

// The pass runs on its own: neither the open that started it nor any other
// waits for it, and the calls that read what it derives wait until it ends,
// or are told it still runs once their bound passes.
TEST_F(OpenDatabaseTest, ThePassRunsBesideEveryOpenAndOnlyItsWaitersWaitForIt) {
    std::promise<void> pass_started;
    std::promise<void> finish_pass;
    // A shared future can be copied into the step, which then blocks on it until the test sets
    // finish_pass.
    auto finish = finish_pass.get_future().share();
    set_stored_media_normalization_step(
        [&pass_started, finish](const shell::AppHandle&, sqlite::Database& db) -> base::Status {
            // A promise can be set once only; a second run of the step would throw here.
            pass_started.set_value();
            finish.wait();
            // Its connection is a working one of its own.
            if (auto read = db.execute("SELECT count(*) FROM projects"); !read)
                return std::unexpected(read.error().text());
            return {};
        });
    auto first = open_project_database(app);
    ASSERT_TRUE(first) << first.error();
    // From here the pass is known to be inside the step and stays there until finish_pass is set,
    // so the next open returns while it is held.
    pass_started.get_future().wait();
    auto second = open_project_database(app);
    EXPECT_TRUE(second) << second.error();
    EXPECT_TRUE(stored_media_pass_running(db_path()));
    // With a bound of zero the call gives up at once and returns the message meant for the user.
    auto refused = wait_for_stored_media_pass(app, std::chrono::milliseconds(0));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "The stored media of " + storage::path_text(env.app_data()) +
                                   " are still being brought up to date after this version's first start; please "
                                   "try again in a moment.");
    // The waiter may start before or after the pass is let go; it succeeds either way.
    auto waiter = std::async(std::launch::async, [this] { return wait_for_stored_media_pass(app, kPassLimit); });
    finish_pass.set_value();
    EXPECT_TRUE(waiter.get());
    EXPECT_FALSE(stored_media_pass_running(db_path()));
}

TEST_F(OpenDatabaseTest, LegacyImportRunsOnEveryOpenAndItsFailureEndsTheOpen) {
    int imports = 0;
    set_legacy_project_import_step([&](sqlite::Database&, const shell::AppHandle&) -> std::expected<void, std::string> {
        // The first import succeeds and the second fails. That the second open fails shows the
        // step runs again on a file already set up, unlike the media pass.
        if (++imports == 2) return std::unexpected(std::string("Failed to import legacy project: x"));
        return {};
    });
    ASSERT_TRUE(open_project_database(app));
    auto second = open_project_database(app);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), "Failed to import legacy project: x");
}

TEST_F(OpenDatabaseTest, AnotherLiveInstanceBlocksTheOpenBeforeTheFileIsTouched) {
    std::filesystem::create_directories(env.app_data());
    test::write_foreign_storage_session(env.app_data());
    auto db = open_project_database(app);
    ASSERT_FALSE(db);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test;
    // the text that follows the prefix is left open.
    EXPECT_EQ(
        db.error().rfind("Storage is active in another app instance (process id 4242). Writes are blocked for ", 0), 0u)
        << db.error();
    EXPECT_FALSE(std::filesystem::exists(db_path()));
}

TEST_F(OpenDatabaseTest, UnopenablePathNamesTheCause) {
    // SQLite creates a missing database file but not a missing folder, so the open fails with
    // SQLite's own reason after the prefix.
    auto db = open_project_database_at(app, env.root() / "missing-folder" / "projects.db");
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error(), "Failed to open SQLite DB: unable to open database file");
}

TEST_F(OpenDatabaseTest, TableExistsIsExactAndCountsOnlyTables) {
    auto db = open_project_database(app);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->execute_batch("CREATE VIEW project_view AS SELECT id FROM projects;"));
    struct Case {
        std::string_view name;
        bool exists;
    };
    // SQLite matches table names without regard to case, yet "Projects" must not be found here.
    // The view and the index exist, but are not tables.
    for (const Case& c : {Case{"projects", true}, Case{"Projects", false}, Case{"project_view", false},
                          Case{"idx_projects_updated_at", false}, Case{"nowhere", false}}) {
        auto exists = sqlite_table_exists(*db, c.name);
        ASSERT_TRUE(exists) << exists.error();
        EXPECT_EQ(*exists, c.exists) << c.name;
    }
}

// The opener keeps an idle connection on the file it opened last, so that a
// command's close does not fold the log into the file every time.
class KeptConnectionTest : public OpenDatabaseTest {
protected:
    void TearDown() override {
        // Released while the isolated environment still exists, because the connection is on a
        // file inside it.
        release_kept_database_connection();
        OpenDatabaseTest::TearDown();
    }
    // Names the columns it fills and leaves the rest to their defaults. The id goes into the SQL
    // unescaped, so it must not contain a quote.
    void insert_project(sqlite::Database& db, std::string_view id) {
        ASSERT_TRUE(
            db.execute(fmt::format("INSERT INTO projects (id, name, created_at, updated_at, nodes_json, "
                                   "edges_json, viewport_json, history_json) VALUES ('{}', 'P', 1, 1, "
                                   "'[]', '[]', '{{}}', '{{}}')",
                                   id)));
    }
    // The main file alone, as a copy of it taken after a quit would read.
    std::string names_in_main_file_alone() {
        test::TempDir copy;
        // Rows that are still only in the -wal file are missing from this copy, which is how the
        // tests see whether the log was folded in.
        std::filesystem::copy_file(db_path(), copy / "projects.db");
        return test_util::sqlite_cli(copy / "projects.db", "SELECT group_concat(id) FROM projects");
    }
};

TEST_F(KeptConnectionTest, ReleasingItLeavesOneSelfContainedFile) {
    {
        auto db = open_project_database(app);
        ASSERT_TRUE(db) << db.error();
        insert_project(*db, "p1");
    }
    // The test's own connection is closed by now, so this closes the last one; SQLite then folds
    // the log into the main file and deletes it.
    release_kept_database_connection();
    EXPECT_FALSE(std::filesystem::exists(db_path().string() + "-wal"));
    EXPECT_EQ(names_in_main_file_alone(), "p1\n");
}

TEST_F(KeptConnectionTest, ARestoreUnderItIsWhatTheNextOpenAndTheFileHold) {
    ASSERT_TRUE(storage::claim_storage_session(app));
    {
        auto db = open_project_database(app);
        ASSERT_TRUE(db) << db.error();
        insert_project(*db, "before");
    }
    auto backup = storage::backup_database_file(app, storage::kBackupKindManual);
    ASSERT_TRUE(backup) << backup.error();
    {
        auto db = open_project_database(app);
        ASSERT_TRUE(db) << db.error();
        insert_project(*db, "after");
    }
    // The backup holds "before" alone, so the restore drops "after". With "later" added by the
    // next open, the main file must end up with "before,later".
    ASSERT_TRUE(storage::restore_database_backup_file(app, backup->id));
    {
        auto db = open_project_database(app);
        ASSERT_TRUE(db) << db.error();
        EXPECT_EQ(query_texts(*db, "SELECT id FROM projects"), (std::vector<std::string>{"before"}));
        insert_project(*db, "later");
    }
    release_kept_database_connection();
    EXPECT_EQ(names_in_main_file_alone(), "before,later\n");
    EXPECT_TRUE(storage::run_database_quick_check(db_path()));
}

// A file put in place of the kept one has its own log; closing the kept
// connection must neither fold into the old file nor delete the new log.
TEST_F(KeptConnectionTest, AFileReplacedUnderItKeepsItsOwnLog) {
    ASSERT_TRUE(open_project_database(app));
    // The kept connection still has the removed files open, while the path is about to lead to a
    // different database.
    for (const char* suffix : {"-wal", "-shm"}) std::filesystem::remove(db_path().string() + suffix);
    write_old_layout(env.app_data() / "old.db");
    std::filesystem::rename(env.app_data() / "old.db", db_path());
    // Another connection writes into the new file's log and stays open.
    auto other = sqlite::Database::open(db_path());
    // The old-layout file was not created in WAL mode; the switch gives it the log this test is
    // about.
    ASSERT_TRUE(other && other->execute("PRAGMA journal_mode=WAL"));
    // Gives 8 values without column names, so it has to run before the open below widens the
    // table.
    ASSERT_TRUE(other->execute("INSERT INTO projects VALUES ('p2', 'New', 1, 2, '[]', '[]', '{}', '{}')"));
    {
        auto db = open_project_database(app);
        ASSERT_TRUE(db) << db.error();
        EXPECT_EQ(query_texts(*db, "SELECT id FROM projects ORDER BY id"), (std::vector<std::string>{"p1", "p2"}));
    }
    // Closed before the release, so that no connection is left afterwards and p2 has to be in the
    // main file.
    other->close();
    release_kept_database_connection();
    EXPECT_EQ(names_in_main_file_alone(), "p1,p2\n");
}

TEST(PathCompareKey, LowersAsciiAndTurnsBackslashesOnly) {
    struct Case {
        std::string_view path;
        std::string_view key;
    };
    // Dot segments and the trailing space stay as they are, and Ä and Ö are not lowered because
    // they lie outside ASCII. The byte ff is not valid UTF-8 and becomes the replacement
    // character, ef bf bd.
    for (const Case& c : {Case{"/Data/Store/projects.DB", "/data/store/projects.db"},
                          Case{"C:\\Users\\Me\\projects.db", "c:/users/me/projects.db"},
                          Case{"/a/./b/../projects.db ", "/a/./b/../projects.db "}, Case{"/Ä/Ö", "/Ä/Ö"},
                          Case{"/bad\xff", "/bad\xef\xbf\xbd"}}) {
        EXPECT_EQ(storage::lower_path_key_keep_trailing_slash(std::filesystem::path(std::string(c.path))), c.key)
            << c.path;
    }
}

}  // namespace
}  // namespace quorvane::project
