// Restores, adoptions and the leftovers of killed writers, through the real
// executable: a restore installs the very copy it checked (a backup in WAL
// mode restores whole), a snapshot restores through the same check, a
// database carrying a trigger of its own is neither adopted nor restored,
// and what a killed writer left is never listed and gone after the next
// snapshot, backup or listing, while a live writer's temporary stays, even
// one of another pid namespace.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "codec/value.hpp"
#include "file/writer_temporary.hpp"
#include "process.hpp"
#include "restore_session.hpp"
#include "sqlite/sqlite.hpp"
#include "support/temp_dir.hpp"

namespace quorvane::app::restore_checks {
namespace {

namespace fs = std::filesystem;
using codec::Json;
using testing::Answer;
using testing::Child;
using testing::kPatience;
using testing::Session;

using RestoreChecks = testing::RestoreFixture;
using testing::exec;

std::vector<std::string> ids_from(std::string_view prefix, int count) {
    std::vector<std::string> ids;
    for (int i = 0; i < count; ++i) ids.push_back(std::string(prefix) + std::to_string(100 + i));
    return ids;
}

// A user's copy of a live database: one row in the file, fifty more in its
// write-ahead log, the log older than the five minutes after which stale
// side files are pruned. The restore brings back all of them; a log that is
// no regular file is refused and the projects stay as they were.
TEST_F(RestoreChecks, ABackupInWalModeRestoresWhole) {
    Session session(home("main"));
    const fs::path good = backup_of_one_project(session);
    const fs::path backups = good.parent_path();

    const fs::path source = root.path() / "live.db";
    fs::copy_file(good, source);
    auto db = sqlite::Database::open(source);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->execute_batch("PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;"));
    for (const std::string& id : ids_from("p-wal-", 50)) {
        ASSERT_TRUE(
            db->execute_batch("CREATE TEMP TABLE one AS SELECT * FROM projects WHERE id = 'p-main'; "
                              "UPDATE one SET id = '" +
                              id +
                              "'; INSERT INTO projects SELECT * FROM one; "
                              "DROP TABLE one;"));
    }
    // Copied while the connection holds the log open, so the rows are in
    // the log only.
    fs::copy_file(source, backups / "user-copy.db");
    fs::copy_file(fs::path(source.string() + "-wal"), backups / "user-copy.db-wal");
    db->close();
    const auto old = fs::file_time_type::clock::now() - std::chrono::minutes(10);
    fs::last_write_time(backups / "user-copy.db-wal", old);
    fs::last_write_time(backups / "user-copy.db", old);
    // A listing keeps the log beside its backup, however old.
    session.ok("list_database_backups");
    ASSERT_TRUE(fs::exists(backups / "user-copy.db-wal"));

    session.add_project("p-later");
    // Refused: the log is a FIFO; nothing changes.
    fs::copy_file(backups / "user-copy.db", backups / "fifo-copy.db");
    ASSERT_EQ(::mkfifo((backups / "fifo-copy.db-wal").c_str(), 0600), 0);
    const Answer refused = session.call("restore_database_backup", {{"backupId", "fifo-copy.db"}});
    EXPECT_FALSE(refused.ok);
    EXPECT_NE(refused.error.find("fifo-copy.db-wal: not a regular file"), std::string::npos) << refused.error;
    fs::remove(backups / "fifo-copy.db-wal");
    EXPECT_EQ(session.project_ids(), (std::vector<std::string>{"p-later", "p-main"}));

    const Answer restored = session.call("restore_database_backup", {{"backupId", "user-copy.db"}});
    ASSERT_TRUE(restored.ok) << restored.error;
    std::vector<std::string> expected = ids_from("p-wal-", 50);
    expected.push_back("p-main");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(session.project_ids(), expected);
    // The restore's own pruning and the next listing leave the log too.
    EXPECT_TRUE(fs::exists(backups / "user-copy.db-wal"));
    session.ok("list_database_backups");
    EXPECT_TRUE(fs::exists(backups / "user-copy.db-wal"));
    // No private copy of the restore is left behind.
    for (const auto& entry : fs::directory_iterator(backups))
        EXPECT_FALSE(file::is_writer_temporary_name(entry.path().filename().string(), "")) << entry.path();
}

// A copy taken in the middle of a transaction, its rollback journal beside
// it: the restore brings back the last committed state, not the half-written
// pages.
TEST_F(RestoreChecks, ABackupWithAHotJournalRestoresItsCommittedState) {
    Session session(home("main"));
    const fs::path good = backup_of_one_project(session);
    const fs::path backups = good.parent_path();

    const fs::path source = root.path() / "busy.db";
    fs::copy_file(good, source);
    auto db = sqlite::Database::open(source);
    ASSERT_TRUE(db);
    // A tiny cache spills the transaction's pages into the file before it ends.
    ASSERT_TRUE(
        db->execute_batch("PRAGMA journal_mode=DELETE; PRAGMA cache_size=2; BEGIN; "
                          "UPDATE projects SET name = 'half-written'; CREATE TABLE junk (b); "
                          "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 300) "
                          "INSERT INTO junk SELECT randomblob(4000) FROM n;"));
    ASSERT_TRUE(fs::exists(source.string() + "-journal"));
    fs::copy_file(source, backups / "busy.db");
    fs::copy_file(source.string() + "-journal", backups / "busy.db-journal");
    ASSERT_TRUE(db->execute_batch("ROLLBACK"));
    db->close();
    const auto old = fs::file_time_type::clock::now() - std::chrono::minutes(10);
    fs::last_write_time(backups / "busy.db-journal", old);
    fs::last_write_time(backups / "busy.db", old);
    session.ok("list_database_backups");
    ASSERT_TRUE(fs::exists(backups / "busy.db-journal"));

    session.add_project("p-later");
    const Answer restored = session.call("restore_database_backup", {{"backupId", "busy.db"}});
    ASSERT_TRUE(restored.ok) << restored.error;
    EXPECT_TRUE(fs::exists(backups / "busy.db-journal"));
    const Json listed = session.ok("list_project_summaries");
    ASSERT_EQ(listed.size(), 1u) << codec::write_json(listed);
    EXPECT_EQ(listed[0].value("id", std::string()), "p-main");
    EXPECT_EQ(listed[0].value("name", std::string()), "P");
}

// A snapshot slot replaced by a sound database without the projects table is
// refused as a backup restore refuses it; the project list stays.
TEST_F(RestoreChecks, ASnapshotRestoresThroughTheBackupsCheck) {
    Session session(home("main"));
    session.add_project("p-main");
    const Json snapshot = session.ok("create_rotating_database_snapshot", {{"reason", "test"}});
    const fs::path slot = snapshot.value("path", std::string());
    ASSERT_TRUE(fs::exists(slot));
    session.add_project("p-later");

    fs::remove(slot);
    exec(slot, "CREATE TABLE notes (a); INSERT INTO notes VALUES (1);");
    const Answer refused = session.call("restore_rotating_database_snapshot", {{"slot", "a"}});
    EXPECT_FALSE(refused.ok);
    EXPECT_NE(refused.error.find("The database holds no projects table: "), std::string::npos) << refused.error;
    EXPECT_EQ(session.project_ids(), (std::vector<std::string>{"p-later", "p-main"}));

    // A sound snapshot restores.
    const Json again = session.ok("create_rotating_database_snapshot", {{"reason", "test"}});
    session.add_project("p-after");
    const Answer restored = session.call("restore_rotating_database_snapshot", {{"slot", again.value("slot", "")}});
    ASSERT_TRUE(restored.ok) << restored.error;
    EXPECT_EQ(session.project_ids(), (std::vector<std::string>{"p-later", "p-main"}));
}

// A storage folder or backup whose database carries a trigger or view of its
// own is neither adopted nor restored, with an error naming it; the root and
// the projects stay. The history's own triggers pass.
TEST_F(RestoreChecks, ForeignTriggersAndViewsAreRefused) {
    Session session(home("main"));
    const fs::path good = backup_of_one_project(session);
    const fs::path backups = good.parent_path();
    const fs::path old_root = session.storage_root();

    struct Case {
        std::string name;
        std::string sql;
        std::string named;
    };
    const std::vector<Case> cases{
        {"trigger on projects",
         "CREATE TRIGGER keep_one AFTER INSERT ON projects BEGIN DELETE FROM projects WHERE id <> NEW.id; END;",
         "trigger the app never creates (keep_one on projects)"},
        {"history trigger of the same name doing more",
         "DROP TRIGGER generation_history_summary_insert; CREATE TRIGGER generation_history_summary_insert AFTER "
         "INSERT ON generation_history_items BEGIN DELETE FROM projects; END;",
         "(generation_history_summary_insert on generation_history_items)"},
        {"view in place of a table",
         "DROP TABLE mvdance_video_tasks; CREATE VIEW mvdance_video_tasks AS SELECT * FROM projects;",
         "view the app never creates (mvdance_video_tasks"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path folder = root.path() / ("foreign-" + std::to_string(++n));
        fs::create_directories(folder);
        fs::copy_file(good, folder / "projects.db");
        exec(folder / "projects.db", c.sql);

        const Answer adopted = session.call("adopt_existing_storage_path", {{"newPath", folder.string()}});
        EXPECT_FALSE(adopted.ok);
        EXPECT_NE(adopted.error.find(c.named), std::string::npos) << adopted.error;
        EXPECT_EQ(session.storage_root(), old_root);

        const std::string id = "foreign-" + std::to_string(n) + ".db";
        fs::copy_file(folder / "projects.db", backups / id);
        const Answer restored = session.call("restore_database_backup", {{"backupId", id}});
        EXPECT_FALSE(restored.ok);
        EXPECT_NE(restored.error.find(c.named), std::string::npos) << restored.error;
        EXPECT_EQ(session.project_ids(), std::vector<std::string>{"p-main"});
    }

    // The unchanged backup, history triggers and all, restores.
    session.add_project("p-later");
    const Answer restored = session.call("restore_database_backup", {{"backupId", good.filename().string()}});
    ASSERT_TRUE(restored.ok) << restored.error;
    EXPECT_EQ(session.project_ids(), std::vector<std::string>{"p-main"});
}

// A companion whose database is gone goes once it is five minutes old, in
// the backups folder and in the snapshots' folder; one beside any file of
// its database's name stays, however old.
TEST_F(RestoreChecks, AListingClearsOnlyCompanionsWhoseDatabaseIsGone) {
    Session session(home("main"));
    const fs::path good = backup_of_one_project(session);
    const fs::path backups = good.parent_path();
    const fs::path rotating = backups / "rotating";
    session.ok("list_rotating_database_snapshots");  // makes the snapshots' folder
    fs::copy_file(good, backups / "manual__5.db");

    struct Case {
        fs::path companion;
        bool old;
        bool stays;
    };
    const std::vector<Case> cases{
        {backups / "manual__1.db-wal", true, false},
        {backups / "manual__2.db-journal", true, false},
        {backups / "manual__3.db-shm", true, false},
        {backups / "manual__4.db-wal", false, true},
        {backups / "manual__5.db-wal", true, true},
        {backups / "manual__5.db-journal", true, true},
        {rotating / "slot-c.db-journal", true, false},
        {rotating / "slot-d.db-wal", false, true},
        {backups / (good.filename().string() + "-shm"), true, true},
    };
    const auto ten_minutes_ago = fs::file_time_type::clock::now() - std::chrono::minutes(10);
    for (const Case& c : cases) {
        test::write_file(c.companion, "side");
        if (c.old) fs::last_write_time(c.companion, ten_minutes_ago);
    }
    session.ok("list_database_backups");
    for (const Case& c : cases) EXPECT_EQ(fs::exists(c.companion), c.stays) << c.companion;
    // Once its backup is gone, an old companion goes at the next listing.
    fs::remove(backups / "manual__5.db");
    session.ok("list_database_backups");
    EXPECT_FALSE(fs::exists(backups / "manual__5.db-wal"));
    EXPECT_FALSE(fs::exists(backups / "manual__5.db-journal"));
}

// A FIFO in a snapshot slot is never opened: the listing names it, a
// restore of it is refused, and the next snapshot replaces it; snapshots go
// on working.
TEST_F(RestoreChecks, ASnapshotSlotThatIsNoRegularFileIsReplaced) {
    Session session(home("main"));
    session.add_project("p-main");
    session.ok("list_rotating_database_snapshots");
    const fs::path rotating = session.storage_root() / "backups" / "db" / "rotating";
    ASSERT_EQ(::mkfifo((rotating / "slot-a.db").c_str(), 0600), 0);

    const Json listed = session.ok("list_rotating_database_snapshots");
    ASSERT_TRUE(listed.is_array() && listed.size() == 2) << codec::write_json(listed);
    EXPECT_FALSE(listed[0].value("valid", true));
    EXPECT_EQ(listed[0].value("error", std::string()),
              "Snapshot slot is not a regular file: " + (rotating / "slot-a.db").string());
    const Answer refused = session.call("restore_rotating_database_snapshot", {{"slot", "a"}});
    EXPECT_FALSE(refused.ok);
    EXPECT_NE(refused.error.find("not a regular file"), std::string::npos) << refused.error;
    EXPECT_EQ(session.project_ids(), std::vector<std::string>{"p-main"});

    const Json first = session.ok("create_rotating_database_snapshot", {{"reason", "test"}});
    EXPECT_EQ(first.value("slot", std::string()), "a");
    EXPECT_TRUE(first.value("valid", false)) << codec::write_json(first);
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(rotating / "slot-a.db")));
    const Json second = session.ok("create_rotating_database_snapshot", {{"reason", "test"}});
    EXPECT_EQ(second.value("slot", std::string()), "b");
    EXPECT_TRUE(second.value("valid", false)) << codec::write_json(second);

    session.add_project("p-later");
    const Answer restored = session.call("restore_rotating_database_snapshot", {{"slot", "a"}});
    ASSERT_TRUE(restored.ok) << restored.error;
    EXPECT_EQ(session.project_ids(), std::vector<std::string>{"p-main"});
}

// Two cores started together on one storage root, each sent its first
// write at once: exactly one is accepted, the other told the storage is in
// use, every time.
TEST_F(RestoreChecks, OfTwoCoresStartedTogetherExactlyOneWrites) {
    for (int trial = 0; trial < 5; ++trial) {
        SCOPED_TRACE("trial " + std::to_string(trial));
        const fs::path shared = home("shared-" + std::to_string(trial));
        Session first(shared);
        Session second(shared);
        const int first_id = first.send("upsert_project_record", Session::project_record("p-first"));
        const int second_id = second.send("upsert_project_record", Session::project_record("p-second"));
        const Answer a = first.receive("upsert_project_record", first_id);
        const Answer b = second.receive("upsert_project_record", second_id);
        ASSERT_NE(a.ok, b.ok) << a.error << " / " << b.error;
        const Answer& refused = a.ok ? b : a;
        EXPECT_NE(refused.error.find("Storage is active in another app instance"), std::string::npos) << refused.error;
        Session& writer = a.ok ? first : second;
        EXPECT_EQ(writer.project_ids(), std::vector<std::string>{a.ok ? "p-first" : "p-second"});
    }
}

std::string temporary(const std::string& name, const std::string& digits) {
    return name + std::string(file::kWriterTemporaryMarker) + digits;
}

// What a snapshot or backup killed mid-copy leaves (its temporary, SQLite's
// journal beside it) is never listed or counted, and gone after the next
// snapshot or listing.
TEST_F(RestoreChecks, KilledWritersLeaveNothingThatSurvives) {
    Session session(home("main"));
    session.add_project("p-main");
    const fs::path slot = session.ok("create_rotating_database_snapshot", {{"reason", "test"}}).value("path", "");
    const fs::path rotating = slot.parent_path();
    const fs::path backups = rotating.parent_path();

    const std::string snapshot_temp = temporary("slot-b.db", "0123456789abcdef");
    test::write_file(rotating / snapshot_temp, std::string(4096, 'x'));
    test::write_file(rotating / (snapshot_temp + "-journal"), std::string(512, 'j'));
    const std::string backup_temp = temporary("manual.db", "0123456789abcdef");
    test::write_file(backups / backup_temp, "SQLite format 3");

    const Json listed = session.ok("list_database_backups");
    ASSERT_TRUE(listed.is_array());
    for (const auto& entry : listed)
        EXPECT_EQ(entry.value("id", std::string()).find(file::kWriterTemporaryMarker), std::string::npos);
    EXPECT_FALSE(fs::exists(backups / backup_temp));

    session.ok("create_rotating_database_snapshot", {{"reason", "test"}});
    for (const auto& entry : fs::directory_iterator(rotating))
        EXPECT_FALSE(file::is_writer_temporary_name(entry.path().filename().string(), "")) << entry.path();
    const Json snapshots = session.ok("list_rotating_database_snapshots");
    ASSERT_TRUE(snapshots.is_array());
    for (const auto& info : snapshots) EXPECT_TRUE(info.value("valid", false)) << codec::write_json(info);
}

bool lock_is_held(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
    ::close(fd);
    return held;
}

// A writer of another pid namespace holds the lock on its temporary beside
// the file a save replaces: its process id means nothing here, and its
// temporary stays; once it is gone, the next save clears it.
TEST_F(RestoreChecks, ALiveWritersTemporaryInAnotherPidNamespaceSurvivesASave) {
    if (std::system("unshare --pid --fork true >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "no new pid namespace here (unshare --pid --fork is refused)";
    const fs::path folder = root.path() / "saves";
    fs::create_directories(folder);
    const fs::path temp = folder / temporary("doc.txt", "0123456789abcdef");
    test::write_file(temp, "half");

    const pid_t writer = ::fork();
    if (writer == 0) {
        ::setpgid(0, 0);
        ::execlp("unshare", "unshare", "--pid", "--fork", "--kill-child", "flock", temp.c_str(), "sleep", "600",
                 nullptr);
        ::_exit(127);
    }
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (!lock_is_held(temp) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(lock_is_held(temp));

    Session session(home("main"));
    const fs::path target = folder / "doc.txt";
    session.ok("save_text_file", {{"path", target.string()}, {"content", "whole"}});
    EXPECT_EQ(test::read_file(target), "whole");
    EXPECT_TRUE(fs::exists(temp));

    ::kill(-writer, SIGKILL);
    ::waitpid(writer, nullptr, 0);
    // Its namespace's processes go after unshare itself.
    const auto gone = std::chrono::steady_clock::now() + kPatience;
    while (lock_is_held(temp) && std::chrono::steady_clock::now() < gone)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_FALSE(lock_is_held(temp));
    session.ok("save_text_file", {{"path", target.string()}, {"content", "again"}});
    EXPECT_FALSE(fs::exists(temp));
}

}  // namespace
}  // namespace quorvane::app::restore_checks
