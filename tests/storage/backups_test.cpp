/*
 * Drives the backup commands and the functions under them on a storage folder: creating, listing,
 * pruning, the daily backup, restoring and copying a database. Most tests plant files with chosen
 * names, ages and sizes, run a command, then look at which files are left. Age is the file's
 * modification time, not the number in its name, and listing prunes as well as creating does, so a
 * list call is often the step under test. Restore tests change the database after a backup and
 * compare contents through the sqlite command line. A subclass repeats the size rules under a
 * budget of 4096 bytes.
 */
#include "storage/backups.hpp"

#include <fnmatch.h>

#include "base/time.hpp"
#include "command_harness.hpp"
#include "sqlite_helpers.hpp"
#include "storage/session.hpp"
#include "storage/sqlite_maintenance.hpp"

namespace quorvane::storage {
namespace {

namespace fs = std::filesystem;
using testing::CommandTest;
using testing::make_projects_db;
using testing::sqlite_cli;

constexpr std::uint64_t kGiB = 1ULL << 30;

// Only the paths are given here: the storage folder and projects.db do not exist until a test
// makes them, which the tests of a missing database rely on.
class BackupTest : public CommandTest {
protected:
    fs::path db() const { return root() / "projects.db"; }
    fs::path backups() const { return root() / "backups" / "db"; }

    // A backup-named file with the given modification time (ms ago), sparse
    // when large.
    fs::path fake_backup(const std::string& name, std::int64_t age_ms, std::uint64_t size = 16) {
        fs::create_directories(backups());
        const fs::path path = backups() / name;
        test::write_file(path, "");
        fs::resize_file(path, size);
        // Comes last, since writing and resizing the file set its modification time to now.
        set_age(path, age_ms);
        return path;
    }
    // A negative age puts the file in the future, which makes it newer than a backup taken now.
    static void set_age(const fs::path& path, std::int64_t age_ms) {
        const auto when = std::chrono::system_clock::now() - std::chrono::milliseconds(age_ms);
        // The file clock may count from another epoch than the system clock, so the time is
        // converted and not just cast.
        fs::last_write_time(path, std::chrono::file_clock::from_sys(when));
    }
    // Keeps the order the command answers in. The command prunes first, so calling this can itself
    // delete files.
    std::vector<std::string> backup_names() {
        std::vector<std::string> names;
        for (const auto& entry : ok("list_database_backups")) names.push_back(entry["id"].get<std::string>());
        return names;
    }
    // Reads the folder directly, so counting prunes nothing, unlike backup_names(). The folder
    // must exist, or the iterator throws.
    std::size_t count_kind(std::string_view kind) {
        std::size_t n = 0;
        for (const auto& entry : fs::directory_iterator(backups())) {
            const std::string name = entry.path().filename().string();
            // Adds 1 when both ends match. For "auto", auto__1.db counts, while auto.db,
            // auto__1.txt and a companion such as auto__1.db-wal do not.
            n += name.starts_with(std::string(kind) + "__") && name.ends_with(".db");
        }
        return n;
    }
};

TEST_F(BackupTest, CreateNeedsANonEmptyDatabase) {
    EXPECT_EQ(error("create_database_backup"), "Database file does not exist yet");
    fs::create_directories(root());
    test::write_file(db(), "");
    EXPECT_EQ(error("create_database_backup"), "Database file is empty and cannot be backed up yet");
    // A refusal may leave the folder behind but no file in it.
    EXPECT_TRUE(!fs::exists(backups()) || fs::is_empty(backups()));
}

TEST_F(BackupTest, ManualBackupIsACompleteDatabase) {
    fs::create_directories(root());
    make_projects_db(db());
    // Taken before the call, so the time in the new id cannot be smaller.
    const std::int64_t before = base::current_time_millis();
    const shell::Answer answer = call("create_database_backup");
    ASSERT_TRUE(answer.ok) << answer.json;
    // Looked for in the raw text, because it is the position of the id as first key that matters
    // and parsing may not keep it.
    EXPECT_EQ(answer.json.find(R"({"id":")"), 0u) << answer.json;
    const codec::Json entry = codec::parse_json(answer.json).value();
    const std::string id = entry["id"].get<std::string>();
    ASSERT_EQ(fnmatch("manual__[0-9]*.db", id.c_str(), 0), 0) << id;
    // "manual__" is 8 characters long, so from there on the first character that is no digit must
    // be the dot of ".db". In manual__1700.db that is position 12, and the size 15 less 3 is 12
    // too.
    ASSERT_EQ(id.find_first_not_of("0123456789", 8), id.size() - 3) << id;
    // stoll stops at the dot, so only the number is compared.
    EXPECT_GE(std::stoll(id.substr(8)), before);
    EXPECT_EQ(entry["kind"], "manual");
    EXPECT_EQ(entry["path"], (backups() / id).string());
    EXPECT_EQ(entry["size"], fs::file_size(backups() / id));

    EXPECT_EQ(sqlite_cli(backups() / id, ".tables"), sqlite_cli(db(), ".tables"));
    EXPECT_EQ(sqlite_cli(backups() / id, "SELECT name FROM projects"), "first\n");
    // A leftover side file would mean that the backup is not complete in its one file.
    for (const char* suffix : {"-wal", "-shm", "-journal"}) EXPECT_FALSE(fs::exists(backups() / (id + suffix)));
    EXPECT_EQ(backup_names().front(), id);
}

TEST_F(BackupTest, BackupsInTheSameMillisecondGetDistinctNames) {
    fs::create_directories(root());
    make_projects_db(db());
    std::set<std::string> ids;
    // The set drops repeats, so two backups sharing a name would leave fewer than five ids.
    for (int i = 0; i < 5; ++i) ids.insert(backup_database_file(app, "manual").value().id);
    EXPECT_EQ(ids.size(), 5u);
    // The kind becomes the start of the file name, so one that could lead out of the folder is
    // refused.
    EXPECT_FALSE(backup_database_file(app, "../escape"));
}

TEST_F(BackupTest, PruningKeepsTheNewestOfEachKind) {
    fs::create_directories(root());
    make_projects_db(db());
    struct Kind {
        const char* kind;
        int made;
        std::size_t kept;
    };
    // Each entry gives the files made and the files that stay. Manual backups have no limit here:
    // all 20 stay.
    const Kind kinds[] = {{"auto", 9, 7}, {"pre_restore", 3, 2}, {"pre_persist", 9, 8}, {"manual", 20, 20}};
    for (const Kind& k : kinds) {
        for (int i = 0; i < k.made; ++i) {
            // Ages rise with the number: 1000000 is one minute old, 1000008 nine minutes. Pruning
            // by the number instead of the time would keep the wrong files, which the checks below
            // would show.
            fake_backup(std::string(k.kind) + "__" + std::to_string(1'000'000 + i) + ".db", (i + 1) * 60'000);
        }
    }
    // Not backups: never listed nor pruned.
    for (const char* name : {"auto__1.txt", "auto.db", "Auto__5.db", "notes.db"}) fake_backup(name, 999'000'000);
    fs::create_directories(backups() / "rotating");

    ok("create_database_backup");  // every new backup prunes
    EXPECT_EQ(count_kind("auto"), 7u);
    EXPECT_EQ(count_kind("pre_restore"), 2u);
    EXPECT_EQ(count_kind("pre_persist"), 8u);
    // The 20 planted ones and the one just created.
    EXPECT_EQ(count_kind("manual"), 21u);
    // The newest of each kind stay: the youngest fake is number 1000000.
    EXPECT_TRUE(fs::exists(backups() / "auto__1000000.db"));
    // Nine auto files against a limit of seven: the two oldest, 1000007 and 1000008, go.
    EXPECT_FALSE(fs::exists(backups() / "auto__1000008.db"));
    for (const char* name : {"auto__1.txt", "auto.db", "Auto__5.db", "notes.db", "rotating"}) {
        EXPECT_TRUE(fs::exists(backups() / name)) << name;
    }
    const auto names = backup_names();
    EXPECT_EQ(names.size(), 7u + 2u + 8u + 21u);
    // The backup just created is younger than the planted ones, so it heads the list.
    EXPECT_TRUE(names.front().starts_with("manual__"));
}

TEST_F(BackupTest, EqualTimesListInDescendingNameOrder) {
    fake_backup("auto__5.db", 10'000);
    fake_backup("pre_restore__5.db", 10'000);
    const std::vector<std::string> expected{"pre_restore__5.db", "auto__5.db"};
    // The two calls above read the clock separately and may differ by a little; copying the time
    // makes them truly equal, so that only the names decide.
    fs::last_write_time(backups() / "auto__5.db", fs::last_write_time(backups() / "pre_restore__5.db"));
    EXPECT_EQ(backup_names(), expected);
}

TEST_F(BackupTest, SizeBudgetDeletesOldestAutomaticBackups) {
    fake_backup("auto__1.db", 40'000, kGiB);
    fake_backup("auto__2.db", 30'000, kGiB);
    fake_backup("pre_persist__3.db", 20'000, kGiB);
    fake_backup("manual__4.db", 10'000, 3 * kGiB);
    // The automatic files hold 3 GiB together. Dropping the oldest leaves 2 GiB, and the deleting
    // stops there.
    ok("list_database_backups");
    // Exactly 2 GiB of automatic backups is allowed; manual ones do not count.
    EXPECT_FALSE(fs::exists(backups() / "auto__1.db"));
    EXPECT_TRUE(fs::exists(backups() / "auto__2.db"));
    EXPECT_TRUE(fs::exists(backups() / "pre_persist__3.db"));
    EXPECT_TRUE(fs::exists(backups() / "manual__4.db"));

    // The newest daily backup alone over the budget stays; the older
    // automatic ones go.
    fake_backup("auto__9.db", 5'000, 3 * kGiB);
    ok("list_database_backups");
    EXPECT_TRUE(fs::exists(backups() / "auto__9.db"));
    EXPECT_FALSE(fs::exists(backups() / "auto__2.db"));
    EXPECT_FALSE(fs::exists(backups() / "pre_persist__3.db"));
    EXPECT_TRUE(fs::exists(backups() / "manual__4.db"));
}

// A storage larger than the budget (a small budget here) still has its
// daily backup: the call's entry names a file that is there and stays
// listed, and each new day's backup pushes out the older ones.
class SmallBudgetBackupTest : public BackupTest {
protected:
    void SetUp() override {
        BackupTest::SetUp();
        ::setenv("QUORVANE_BACKUP_SIZE_BUDGET_BYTES", "4096", 1);
        fs::create_directories(root());
        make_projects_db(db());
        // The tests below rest on this: a database that fitted into 4096 bytes would not put its
        // backup over the budget.
        ASSERT_GT(fs::file_size(db()), 4096u);
    }
    // The environment belongs to the whole process, so a budget left set would also govern tests
    // that run later in it.
    void TearDown() override {
        ::unsetenv("QUORVANE_BACKUP_SIZE_BUDGET_BYTES");
        BackupTest::TearDown();
    }
};

TEST_F(SmallBudgetBackupTest, TheNewestDailyBackupIsKeptWhateverItsSize) {
    // These two hold 200 bytes, well within the budget, so it is the new backup's size that pushes
    // them out. At three days old this one also leaves a daily backup due.
    fake_backup("auto__1.db", 3 * 86'400'000, 100);
    fake_backup("pre_persist__2.db", 2 * 86'400'000, 100);
    const codec::Json made = ok("ensure_daily_database_backup");
    ASSERT_EQ(made["kind"], "auto");
    const std::string first = made["id"].get<std::string>();
    EXPECT_TRUE(fs::exists(made["path"].get<std::string>()));
    // The entry must describe the file as it lies in the folder after the pruning.
    EXPECT_EQ(fs::file_size(made["path"].get<std::string>()), made["size"].get<std::uint64_t>());
    EXPECT_EQ(backup_names(), std::vector<std::string>{first});  // the older ones went first

    // A manual backup's pruning leaves it too; the next day's replaces it.
    ok("create_database_backup");
    EXPECT_TRUE(fs::exists(backups() / first));
    // Exactly one day old, the age at which the next daily backup is due.
    set_age(backups() / first, 86'400'000);
    const codec::Json next = ok("ensure_daily_database_backup");
    ASSERT_EQ(next["kind"], "auto");
    EXPECT_TRUE(fs::exists(next["path"].get<std::string>()));
    // The exception covers the newest daily backup alone; once there is a newer one, this file
    // counts against the budget again.
    EXPECT_FALSE(fs::exists(backups() / first));
    EXPECT_EQ(count_kind("auto"), 1u);
}

// A safety copy stays out of the budget as before, beside the daily one.
TEST_F(SmallBudgetBackupTest, ASafetyCopyAndTheDailyBackupBothStay) {
    const codec::Json daily = ok("ensure_daily_database_backup");
    // The daily backup is over the budget already, so this copy stays only if it is left out of
    // the sum, and taking it must not cost the daily one.
    auto safety = backup_database_file(app, kBackupKindPrePersist);
    ASSERT_TRUE(safety) << safety.error();
    EXPECT_TRUE(fs::exists(safety->path));
    EXPECT_TRUE(fs::exists(daily["path"].get<std::string>()));
}

// A new backup that the pruning removes all the same (here seven daily
// backups dated later keep the count) is an error, never an entry.
TEST_F(SmallBudgetBackupTest, ABackupRemovedByThePruningIsAnErrorNotAnEntry) {
    // Negative ages date these an hour ahead. Seven is the limit for auto, and at 10 bytes each
    // they stay far below the budget, so it is the count that decides.
    for (int i = 0; i < 7; ++i) fake_backup("auto__" + std::to_string(i) + ".db", -3'600'000 - i, 10);
    // Dated now, this is the eighth auto backup and the oldest of them, so its own pruning removes
    // it.
    auto made = backup_database_file(app, kBackupKindAuto);
    ASSERT_FALSE(made);
    EXPECT_NE(made.error().find("could not be kept"), std::string::npos) << made.error();
    EXPECT_EQ(count_kind("auto"), 7u);
}

TEST_F(BackupTest, SafetyCopyJustTakenIsOutOfTheBudget) {
    fake_backup("auto__1.db", 40'000, kGiB);
    fake_backup("pre_restore__2.db", 1'000, 3 * kGiB);
    // The named file is neither deleted nor counted: 1 GiB remains, within the 2 GiB.
    ASSERT_TRUE(prune_database_backups(app, std::string_view("pre_restore__2.db")));
    EXPECT_TRUE(fs::exists(backups() / "pre_restore__2.db"));
    EXPECT_TRUE(fs::exists(backups() / "auto__1.db"));
    // Without the name its 3 GiB count again and break the budget, so it goes although it is the
    // newer file.
    ASSERT_TRUE(prune_database_backups(app));
    EXPECT_FALSE(fs::exists(backups() / "pre_restore__2.db"));
}

TEST_F(BackupTest, StaleCompanionFilesAreRemoved) {
    // There is no gone.db beside it and it is six minutes old; both are needed for the removal.
    const fs::path old_wal = fake_backup("gone.db-wal", 6 * 60'000);
    // Its database is missing too, so only its age of two minutes spares it.
    const fs::path young_shm = fake_backup("auto__1.db-shm", 2 * 60'000);
    // Old enough, but its name is not that of a companion file.
    const fs::path other = fake_backup("keep.txt", 6 * 60'000);
    // Beside its backup a companion may hold part of it: it stays.
    fake_backup("auto__2.db", 6 * 60'000);
    const fs::path kept_journal = fake_backup("auto__2.db-journal", 6 * 60'000);
    ok("list_database_backups");
    EXPECT_FALSE(fs::exists(old_wal));
    EXPECT_TRUE(fs::exists(young_shm));
    EXPECT_TRUE(fs::exists(other));
    EXPECT_TRUE(fs::exists(kept_journal));
}

TEST_F(BackupTest, DailyBackupOncePerDay) {
    EXPECT_TRUE(ok("ensure_daily_database_backup").is_null());  // no database: nothing, no error
    fs::create_directories(root());
    make_projects_db(db());
    const codec::Json made = ok("ensure_daily_database_backup");
    EXPECT_EQ(made["kind"], "auto");
    // The backup made a moment ago is recent, so the second call answers null instead of an entry.
    EXPECT_TRUE(ok("ensure_daily_database_backup").is_null());

    // The edge: 86,399,999 ms old is recent, 86,400,000 ms is due. The margin
    // covers the time the call itself takes.
    const fs::path path = backups() / made["id"].get<std::string>();
    set_age(path, 86'399'999 - 5'000);
    EXPECT_TRUE(ok("ensure_daily_database_backup").is_null());
    // No margin is needed on this side: the time the call takes only makes the file older.
    set_age(path, 86'400'000);
    EXPECT_EQ(ok("ensure_daily_database_backup")["kind"], "auto");
}

TEST_F(BackupTest, RestoreIdMustBeAPlainNameInTheFolder) {
    struct Case {
        const char* id;
        const char* error;
    };
    // The last case shows the order of the checks: the spaces are trimmed, the plain name passes,
    // and only then is the file looked for. The error names the trimmed id.
    const Case cases[] = {
        {"", "Invalid backup id"},
        {"   ", "Invalid backup id"},
        {".", "Invalid backup id"},
        {"..", "Invalid backup id"},
        {"../projects.db", "Invalid backup id"},
        {"a\\b.db", "Invalid backup id"},
        {" missing.db ", "Backup file not found: missing.db"},
    };
    for (const Case& c : cases) EXPECT_EQ(error("restore_database_backup", {{"backupId", c.id}}), c.error) << c.id;
}

TEST_F(BackupTest, RestoreWhileAnotherConnectionHoldsTheDatabase) {
    fs::create_directories(root());
    make_projects_db(db());
    const std::string id = ok("create_database_backup")["id"].get<std::string>();
    // Changes one row and adds another after the backup, so a restore that merely merged the
    // backup in would leave b.png behind.
    testing::run_sql(db(), "UPDATE projects SET name = 'changed'; INSERT INTO assets(path) VALUES('b.png');");

    auto other = sqlite::Database::open(db());
    ASSERT_TRUE(other);
    // Running a query makes this connection really open the file and read it before the restore
    // replaces the content.
    ASSERT_TRUE(other->execute("SELECT count(*) FROM assets"));

    // The spaces around the id must not stop the restore, yet the answer gives the id back just as
    // it was sent.
    const codec::Json result = ok("restore_database_backup", {{"backupId", "  " + id + " "}});
    EXPECT_EQ(result["restoredBackupId"], "  " + id + " ");
    EXPECT_EQ(result["safetyBackup"]["kind"], "pre_restore");

    // Comparing whole dumps covers the schema and every table, not just the changed row.
    EXPECT_EQ(sqlite_cli(db(), ".dump"), sqlite_cli(backups() / id, ".dump"));
    EXPECT_TRUE(run_database_quick_check(db()));
    // The connection that stayed open reads the restored content.
    EXPECT_EQ(sqlite::first_text(*other, "SELECT name FROM projects").value_or("<no row>"), "first");
    other->close();
    // Checked once the other connection is closed: a log that still held data would mean content
    // outside the main file.
    EXPECT_FALSE(fs::exists(root() / "projects.db-wal") && fs::file_size(root() / "projects.db-wal") > 0);

    // The safety copy holds what was there before the restore.
    const std::string safety = result["safetyBackup"]["id"].get<std::string>();
    EXPECT_EQ(sqlite_cli(backups() / safety, "SELECT name FROM projects"), "changed\n");
}

TEST_F(BackupTest, RestoringTheOlderSafetyCopyKeepsItUntilItIsRead) {
    fs::create_directories(root());
    make_projects_db(db(), "oldest");
    // Two pre_restore backups are the limit, so this one and the next fill it before the restore
    // starts.
    const std::string first = backup_database_file(app, "pre_restore").value().id;
    testing::run_sql(db(), "UPDATE projects SET name = 'middle'");
    backup_database_file(app, "pre_restore").value();
    // Makes this clearly the older of the two, and so the first to go when a third is added.
    set_age(backups() / first, 60'000);
    testing::run_sql(db(), "UPDATE projects SET name = 'latest'");

    // The restore's own safety copy makes a third pre_restore backup.
    ok("restore_database_backup", {{"backupId", first}});
    // Only the chosen backup holds "oldest", so it was still there when the restore read it,
    // although the new safety copy had put the count over the limit.
    EXPECT_EQ(sqlite_cli(db(), "SELECT name FROM projects"), "oldest\n");
    EXPECT_EQ(count_kind("pre_restore"), 2u);
}

TEST_F(BackupTest, RestoreIntoAMissingDatabaseTakesNoSafetyCopy) {
    fs::create_directories(root());
    make_projects_db(db());
    const std::string id = ok("create_database_backup")["id"].get<std::string>();
    fs::remove(db());
    // The side files go with the database, so nothing of the old one is left to be saved or read.
    // Removing a file that is absent is no error.
    fs::remove(root() / "projects.db-wal");
    fs::remove(root() / "projects.db-shm");
    const codec::Json result = ok("restore_database_backup", {{"backupId", id}});
    EXPECT_TRUE(result["safetyBackup"].is_null());
    EXPECT_EQ(sqlite_cli(db(), "SELECT name FROM projects"), "first\n");
}

TEST_F(BackupTest, ForeignInstanceBlocksBackupCommands) {
    fs::create_directories(root());
    make_projects_db(db());
    const std::int64_t now = base::current_time_millis();
    // A session under another machine id, with both times set to now, so that it stands for an
    // instance that is running at this moment.
    test::write_file(root() / "storage-session.json", R"({"machineId":"elsewhere","startedAt":)" + std::to_string(now) +
                                                          R"(,"updatedAt":)" + std::to_string(now) + "}");
    // Commands that only seem to read are held back as well; listing, for one, would prune the
    // other instance's backups.
    for (const char* name : {"create_database_backup", "list_database_backups", "ensure_daily_database_backup",
                             "get_storage_info", "check_database_health"}) {
        EXPECT_TRUE(error(name).starts_with("Storage is active in another app instance (elsewhere)")) << name;
    }
}

}  // namespace
}  // namespace quorvane::storage

namespace quorvane::storage {
namespace {

TEST_F(BackupTest, CopyClearsTheDestinationByDeletingOrByTrash) {
    fs::create_directories(root());
    make_projects_db(db());
    const fs::path target = env.data_home() / "moved" / "projects.db";
    EXPECT_TRUE(copy_sqlite_database(root() / "absent.db", target, true));  // nothing to copy
    EXPECT_FALSE(fs::exists(target));

    fs::create_directories(target.parent_path());
    test::write_file(target, "old content");
    // With false as the last argument the file in the way is moved to the trash, with true it is
    // deleted for good.
    ASSERT_TRUE(copy_sqlite_database(db(), target, false));
    EXPECT_EQ(sqlite_cli(target, "SELECT name FROM projects"), "first\n");
    EXPECT_EQ(test::read_file(env.data_home() / "Trash" / "files" / "projects.db"), "old content");

    testing::run_sql(db(), "UPDATE projects SET name = 'second'");
    ASSERT_TRUE(copy_sqlite_database(db(), target, true));
    EXPECT_EQ(sqlite_cli(target, "SELECT name FROM projects"), "second\n");
    // The first run left projects.db in the trash, so a second file put there would need another
    // name; its absence shows that the old copy was deleted.
    EXPECT_FALSE(fs::exists(env.data_home() / "Trash" / "files" / "projects.db.2"));
}

}  // namespace
}  // namespace quorvane::storage
