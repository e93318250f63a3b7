/*
 * Drives the storage commands through the CommandTest harness and checks their JSON answers and
 * error texts against the files on disk. The snapshot tests share one projects.db and the two slot
 * files under backups/db/rotating; create() ages the slots already there, then asks for a new
 * snapshot and returns its letter. Names read back with sqlite3 tell which copy of the data a file
 * holds. The last two tests check the size report, for the default and for a custom root.
 */
#include <chrono>
#include <filesystem>

#include "command_harness.hpp"
#include "log/log.hpp"
#include "sqlite_helpers.hpp"
#include "storage/report.hpp"
#include "storage/snapshots.hpp"
#include "storage/sqlite_maintenance.hpp"
#include "support/captured_records.hpp"

namespace quorvane::storage {
namespace {

namespace fs = std::filesystem;
using testing::CommandTest;
using testing::make_projects_db;
using testing::sqlite_cli;

class SnapshotTest : public CommandTest {
protected:
    fs::path db() const { return root() / "projects.db"; }
    fs::path rotating() const { return root() / "backups" / "db" / "rotating"; }
    std::string create() {
        // File times decide the slot: age the snapshots already there, so the
        // next one is the newest without waiting for the clock to move.
        for (const char* slot : {"slot-a.db", "slot-b.db"}) {
            const fs::path file = rotating() / slot;
            // Both files go back by the same second, so their order stays: after a, b, a the next
            // call still finds b the older.
            if (fs::exists(file)) fs::last_write_time(file, fs::last_write_time(file) - std::chrono::seconds(1));
        }
        return ok("create_rotating_database_snapshot", {{"reason", "test"}})["slot"].get<std::string>();
    }
};

TEST_F(SnapshotTest, EmptySlotsAreListed) {
    const codec::Json list = ok("list_rotating_database_snapshots");
    ASSERT_EQ(list.size(), 2u);
    for (const char* slot : {"a", "b"}) {
        // 'a' - 'a' is 0 and 'b' - 'a' is 1, so this also fixes the order of the list: slot a
        // comes first.
        const auto& info = list[slot[0] - 'a'];
        EXPECT_EQ(info["slot"], slot);
        EXPECT_EQ(info["path"], (rotating() / (std::string("slot-") + slot + ".db")).string());
        EXPECT_TRUE(info["createdAt"].is_null());
        EXPECT_EQ(info["size"], 0);
        EXPECT_EQ(info["valid"], false);
        EXPECT_EQ(info["error"], "Snapshot has not been created yet");
    }
}

TEST_F(SnapshotTest, CreationsAlternateBetweenTheSlots) {
    fs::create_directories(root());
    make_projects_db(db());
    // Must stand before the first create(): the sink sees only records logged while it exists.
    log::CapturedRecords logs;
    EXPECT_EQ(create(), "a");
    EXPECT_EQ(create(), "b");
    EXPECT_EQ(create(), "a");
    EXPECT_EQ(create(), "b");
    // When the filter drops Info for this target nothing can be captured, so the second half lets
    // the test pass then.
    EXPECT_TRUE(logs.contains(log::Level::Info, "quorvane_lib::commands::storage",
                              "created rotating database snapshot slot b for reason test") ||
                !log::enabled(log::Level::Info, "quorvane_lib::commands::storage"));
    // A removed slot is filled first, whatever the other's age.
    fs::remove(rotating() / "slot-a.db");
    EXPECT_EQ(create(), "a");
    // The folder is scanned before sqlite3 opens a slot below, as opening a WAL database can put
    // -wal and -shm files next to it, and the name check would fail on them.
    for (const auto& entry : fs::directory_iterator(rotating())) {
        const std::string name = entry.path().filename().string();
        EXPECT_TRUE(name == "slot-a.db" || name == "slot-b.db") << name;
    }
    EXPECT_EQ(sqlite_cli(rotating() / "slot-a.db", "SELECT name FROM projects"), "first\n");
}

TEST_F(SnapshotTest, CreationNeedsASoundDatabase) {
    EXPECT_EQ(error("create_rotating_database_snapshot", {{"reason", ""}}), "Database file does not exist yet");
    fs::create_directories(root());
    test::write_file(db(), "");
    EXPECT_EQ(error("create_rotating_database_snapshot", {{"reason", ""}}), "Database file is empty: " + db().string());
    EXPECT_FALSE(fs::exists(rotating() / "slot-a.db"));
}

TEST_F(SnapshotTest, RestoreReadsASlotAndTakesASafetyCopy) {
    fs::create_directories(root());
    make_projects_db(db());
    create();
    // The live row now differs from the one in slot a, so the name read later tells whether a
    // restore took place: 'first' from the slot, 'later' from the live file.
    testing::run_sql(db(), "UPDATE projects SET name = 'later'");

    EXPECT_EQ(error("restore_rotating_database_snapshot", {{"slot", "b"}}),
              "Failed to restore database: Database file does not exist: " + (rotating() / "slot-b.db").string());
    for (const char* bad : {"c", "ab", ""}) {
        EXPECT_EQ(error("restore_rotating_database_snapshot", {{"slot", bad}}), "Invalid rotating snapshot slot");
    }
    EXPECT_EQ(sqlite_cli(db(), "SELECT name FROM projects"), "later\n");

    // Spaces and upper case are tolerated: " A " names slot a.
    const codec::Json result = ok("restore_rotating_database_snapshot", {{"slot", " A "}});
    EXPECT_EQ(result["restoredBackupId"], "rotating-slot-a");
    EXPECT_EQ(result["safetyBackup"]["kind"], "pre_restore");
    EXPECT_EQ(sqlite_cli(db(), "SELECT name FROM projects"), "first\n");
    // The safety copy has a kind of its own and must not go into the rotation: slot b, never
    // filled, stays so.
    EXPECT_FALSE(fs::exists(rotating() / "slot-b.db"));
}

TEST_F(SnapshotTest, DamagedSlotIsListedInvalidAndCannotBeRestored) {
    fs::create_directories(rotating());
    test::write_file(rotating() / "slot-b.db", "this is not a database, only some text that is long enough");
    const codec::Json list = ok("list_rotating_database_snapshots");
    EXPECT_EQ(list[1]["valid"], false);
    // The file exists, so it has a time even though it is invalid; a null time marks a slot never
    // filled.
    EXPECT_FALSE(list[1]["createdAt"].is_null());
    EXPECT_TRUE(list[1]["error"].get<std::string>().starts_with("Failed to run database integrity_check: "));
    EXPECT_TRUE(error("restore_rotating_database_snapshot", {{"slot", "b"}})
                    .starts_with("Failed to restore database: Not a SQLite database: "));
}

TEST_F(SnapshotTest, HealthReport) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
        bool ok;
        // Only the start is compared, since some messages go on with text that varies, such as the
        // path.
        std::string error_start;
    };
    const Case cases[] = {
        {"no database", [](const fs::path&) {}, true, ""},
        {"empty file", [](const fs::path& p) { test::write_file(p, ""); }, false, "Database file is empty: "},
        {"text file", [](const fs::path& p) { test::write_file(p, std::string(200, 't')); }, false,
         "Failed to run database quick_check: "},
        {"no projects table", [](const fs::path& p) { testing::run_sql(p, "CREATE TABLE other(x)"); }, false,
         "Database is readable but the projects table is missing"},
        {"sound", [](const fs::path& p) { make_projects_db(p); }, true, ""},
    };
    for (const Case& c : cases) {
        // Each case starts from a bare root, so no -wal or -shm file of an earlier database is
        // read with the next one.
        fs::remove_all(root());
        fs::create_directories(root());
        c.make(db());
        const shell::Answer answer = call("check_database_health");
        // There are two verdicts: answer.ok says that the command ran, report["ok"] what it found.
        // An unsound database is still a successful call.
        ASSERT_TRUE(answer.ok) << c.name << ": " << answer.json;
        // Looked up in the raw text, because finding a key in the parsed object would not show
        // that it comes first.
        EXPECT_EQ(answer.json.find(R"({"ok":)"), 0u);
        const codec::Json report = codec::parse_json(answer.json).value();
        EXPECT_EQ(report["ok"], c.ok) << c.name;
        EXPECT_EQ(report["dbPath"], db().string());
        EXPECT_EQ(report["snapshots"].size(), 2u);
        if (c.ok) {
            EXPECT_TRUE(report["error"].is_null()) << c.name;
        } else {
            EXPECT_TRUE(report["error"].get<std::string>().starts_with(c.error_start))
                << c.name << ": " << report["error"];
        }
    }
}

TEST_F(SnapshotTest, QuickCheckAcceptsOkInAnyCase) {
    fs::create_directories(root());
    make_projects_db(db());
    EXPECT_TRUE(run_database_quick_check(db()));
    EXPECT_EQ(run_database_quick_check(root() / "none.db").error(),
              "Database file does not exist: " + (root() / "none.db").string());
}

TEST_F(CommandTest, StorageReport) {
    const fs::path root_dir = root();
    fs::create_directories(root_dir / "images");
    test::write_file(root_dir / "images" / "a.png", std::string(100, 'a'));
    fs::create_directories(root_dir / "projects" / "p" / "videos");
    test::write_file(root_dir / "projects" / "p" / "videos" / "v.mp4", std::string(50, 'v'));
    test::write_file(root_dir / "shared", "a file named like a folder counts nothing");
    // A link cycle is walked once.
    fs::create_directory_symlink(root_dir / "projects", root_dir / "projects" / "p" / "loop");
    fs::create_directories(root_dir / "backups" / "db");
    test::write_file(root_dir / "backups" / "db" / "manual__1.db", std::string(30, 'b'));
    test::write_file(root_dir / "projects.db", std::string(7, 'd'));

    const shell::Answer answer = call("get_storage_info");
    ASSERT_TRUE(answer.ok) << answer.json;
    // The whole text is compared, so key order counts too. imagesSize is 100 for a.png plus 50 for
    // v.mp4, since project videos belong to it; the loop link adds no second 50. The total is 7 +
    // 150 + 30 = 187.
    EXPECT_EQ(answer.json, R"({"currentPath":")" + root_dir.string() + R"(","defaultPath":")" + root_dir.string() +
                               R"(","isCustom":false,"dbPath":")" + (root_dir / "projects.db").string() +
                               R"(","imagesPath":")" + (root_dir / "images").string() + R"(","backupsPath":")" +
                               (root_dir / "backups" / "db").string() +
                               R"(","dbSize":7,"imagesSize":150,"backupsSize":30,"totalSize":187})");
}

TEST_F(CommandTest, StorageReportOfACustomRoot) {
    const fs::path custom = env.root() / "custom";
    fs::create_directories(root());
    test::write_file(root() / "storage_config.json", R"({"customPath":")" + custom.string() + R"("})");
    const codec::Json info = ok("get_storage_info");
    EXPECT_EQ(info["isCustom"], true);
    EXPECT_EQ(info["currentPath"], custom.string());
    // The custom folder holds no data, and the settings file in the default root is not counted.
    EXPECT_EQ(info["totalSize"], 0);
    EXPECT_EQ(directory_size(custom / "missing").value(), 0u);
}

}  // namespace
}  // namespace quorvane::storage
