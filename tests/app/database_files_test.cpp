// Database files a person or a folder names, through the real executable:
// a FIFO or link among them, or a file that is no database, is refused at
// once, before anything is switched or replaced, and the next start still
// lists the projects. Every call is bounded; a call that blocks fails the
// test and its process is killed.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "codec/value.hpp"
#include "process.hpp"
#include "sqlite/sqlite.hpp"
#include "support/stdio_session.hpp"
#include "support/temp_dir.hpp"

namespace quorvane::app::database_files {
namespace {

namespace fs = std::filesystem;
using codec::Json;

// Far above any answer here, the 600 MiB file included (only its header is
// read); a call blocked on a FIFO never reaches it.
constexpr auto kPatience = std::chrono::seconds(20);

using Answer = test::StdioAnswer;

class DatabaseFiles : public ::testing::Test {
protected:
    // A private home of its own for each name: a storage with one project.
    fs::path home(const std::string& name, const std::string& project_id) {
        const fs::path path = root.path() / name;
        testing::make_child_home(path);
        const std::string record =
            R"({"record":{"id":")" + project_id +
            R"(","name":"P","projectType":"storyboard","createdAt":1,"updatedAt":1,"nodeCount":0,)"
            R"("nodesJson":"[]","edgesJson":"[]","viewportJson":"{}","historyJson":"{}","colorLabelsJson":"{}"}})";
        EXPECT_TRUE(call(path, "upsert_project_record", *codec::parse_json(record)).ok);
        return path;
    }

    // One command in a fresh --stdio session of the executable.
    Answer call(const fs::path& home, const std::string& command, const Json& args = Json::object()) {
        test::StdioSession session(QUORVANE_BINARY, testing::checked_child_home_env(home), kPatience);
        auto answer = session.calls({{command, args}}).front();
        if (!answer) {
            ADD_FAILURE() << command << ": no answer within " << kPatience.count() << " s";
            return {};
        }
        EXPECT_EQ(session.end(), 0);
        return *answer;
    }

    std::string storage_root(const fs::path& home) {
        const Answer info = call(home, "get_storage_info");
        EXPECT_TRUE(info.ok) << info.error;
        return info.ok ? info.value.value("currentPath", std::string()) : std::string();
    }

    // The storage root of a home whose instance has stopped, ready to be
    // adopted: its session record goes, as each home has a machine id of its
    // own and a fresh record of another machine's blocks an adoption.
    std::string left_storage_root(const fs::path& home) {
        const std::string storage = storage_root(home);
        if (!storage.empty()) fs::remove(fs::path(storage) / "storage-session.json");
        return storage;
    }

    std::vector<std::string> project_ids(const fs::path& home) {
        const Answer listed = call(home, "list_project_summaries");
        EXPECT_TRUE(listed.ok) << listed.error;
        std::vector<std::string> ids;
        if (listed.ok && listed.value.is_array())
            for (const auto& summary : listed.value) ids.push_back(summary.value("id", std::string()));
        return ids;
    }

    test::TempDir root;
};

void make_fifo(const fs::path& at) {
    fs::remove(at);
    ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0) << at;
}

TEST_F(DatabaseFiles, AdoptionOfABrokenStorageIsRefusedBeforeTheSwitch) {
    const fs::path main = home("main", "p-main");
    const std::string old_root = storage_root(main);
    ASSERT_FALSE(old_root.empty());

    struct Case {
        std::string name;
        // Makes the folder to adopt from a storage that works; answers it.
        std::function<fs::path(const fs::path& storage)> plant;
        std::string error_part;
    };
    const std::vector<Case> cases{
        {"FIFO leftover journal",
         [](const fs::path& storage) {
             make_fifo(storage / "projects.db-journal");
             return storage;
         },
         "projects.db-journal: not a regular file"},
        {"FIFO shared-memory index",
         [](const fs::path& storage) {
             make_fifo(storage / "projects.db-shm");
             return storage;
         },
         "projects.db-shm: not a regular file"},
        {"link as projects.db",
         [this](const fs::path& storage) {
             const fs::path folder = root.path() / "linked-storage";
             fs::create_directories(folder);
             fs::create_symlink(storage / "projects.db", folder / "projects.db");
             return folder;
         },
         "projects.db: not a regular file"},
        {"600 MiB that is no database",
         [this](const fs::path&) {
             const fs::path folder = root.path() / "garbage-storage";
             fs::create_directories(folder);
             const fs::path file = folder / "projects.db";
             test::write_file(file, "this is no database, only a large file");
             fs::resize_file(file, std::uintmax_t{600} << 20);
             return folder;
         },
         "Not a SQLite database: "},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path other = home("other-" + std::to_string(++n), "p-other");
        const std::string other_root = left_storage_root(other);
        ASSERT_FALSE(other_root.empty());
        const fs::path target = c.plant(other_root);

        const Answer adopted = call(main, "adopt_existing_storage_path", {{"newPath", target.string()}});
        EXPECT_FALSE(adopted.ok);
        EXPECT_TRUE(adopted.error.starts_with("The selected storage directory's projects.db cannot be adopted: "))
            << adopted.error;
        EXPECT_NE(adopted.error.find(c.error_part), std::string::npos) << adopted.error;
        EXPECT_EQ(storage_root(main), old_root);
    }
    EXPECT_EQ(project_ids(main), std::vector<std::string>{"p-main"});

    // A storage that another start left as it stopped (its -wal and -shm in
    // place) is adopted, and the next start lists its projects.
    const fs::path clean = home("clean", "p-clean");
    const std::string clean_root = left_storage_root(clean);
    const Answer adopted = call(main, "adopt_existing_storage_path", {{"newPath", clean_root}});
    ASSERT_TRUE(adopted.ok) << adopted.error;
    EXPECT_EQ(storage_root(main), clean_root);
    EXPECT_EQ(project_ids(main), std::vector<std::string>{"p-clean"});
}

TEST_F(DatabaseFiles, RestoreOfABackupThatIsNoDatabaseReplacesNothing) {
    const fs::path main = home("main", "p-main");
    const Answer made = call(main, "create_database_backup");
    ASSERT_TRUE(made.ok) << made.error;
    const fs::path good = made.value.value("path", std::string());
    const fs::path backups = good.parent_path();

    struct Case {
        std::string name;
        std::function<void(const fs::path& at)> plant;
        std::string error_part;
    };
    const std::vector<Case> cases{
        {"empty file", [](const fs::path& at) { test::write_file(at, ""); }, "Database file is empty: "},
        {"garbage", [](const fs::path& at) { test::write_file(at, std::string(4096, 'x')); },
         "Not a SQLite database: "},
        {"SQLite header, then garbage",
         [](const fs::path& at) {
             std::string bytes(std::string_view("SQLite format 3\0", 16));
             bytes.resize(8192, '\x7f');
             test::write_file(at, bytes);
         },
         ""},
        {"a database without projects",
         [](const fs::path& at) {
             auto db = sqlite::Database::open(at);
             ASSERT_TRUE(db && db->execute_batch("CREATE TABLE notes (a); INSERT INTO notes VALUES (1);"));
         },
         "The database holds no projects table: "},
        {"FIFO", [](const fs::path& at) { make_fifo(at); }, ": not a regular file"},
        {"link to a good backup", [&good](const fs::path& at) { fs::create_symlink(good, at); },
         ": not a regular file"},
        {"FIFO journal beside a good copy",
         [&good](const fs::path& at) {
             fs::copy_file(good, at);
             fs::path journal = at;
             journal += "-journal";
             make_fifo(journal);
         },
         "-journal: not a regular file"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A name of no backup kind: no listing or pruning touches it.
        const std::string id = "broken-" + std::to_string(++n) + ".db";
        c.plant(backups / id);
        const Answer restored = call(main, "restore_database_backup", {{"backupId", id}});
        EXPECT_FALSE(restored.ok);
        EXPECT_TRUE(restored.error.starts_with("Failed to restore database: ")) << restored.error;
        EXPECT_NE(restored.error.find(c.error_part), std::string::npos) << restored.error;
        EXPECT_EQ(project_ids(main), std::vector<std::string>{"p-main"});
        fs::path journal = backups / id;
        journal += "-journal";
        fs::remove(journal);  // a FIFO left there would hold a later listing of the folder's sizes
    }
    // No safety copy was made for a restore that could not happen.
    const Answer listed = call(main, "list_database_backups");
    ASSERT_TRUE(listed.ok) << listed.error;
    for (const auto& entry : listed.value) EXPECT_NE(entry.value("kind", std::string()), "pre_restore");
}

TEST_F(DatabaseFiles, AFifoAsALegacyProjectDatabaseLeavesTheListingAnswering) {
    const fs::path main = home("main", "p-main");
    const fs::path legacy = fs::path(storage_root(main)) / "projects" / "old-project";
    fs::create_directories(legacy);
    make_fifo(legacy / "project.db");
    EXPECT_EQ(project_ids(main), std::vector<std::string>{"p-main"});
}

}  // namespace
}  // namespace quorvane::app::database_files
