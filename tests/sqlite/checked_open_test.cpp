// Every file SQLite opens goes through our checked open, judged on the
// descriptor it opened: a FIFO or device that turns up as a database or a
// side file after every check of the path is refused at once with an error
// naming it, while what SQLite opens by design (regular files, a journal's
// folder, the random device, the null device on a free low descriptor)
// still opens. A regression blocks, so each use is bounded and ends the
// binary instead of hanging the suite.
#include "sqlite/checked_open.hpp"

#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>

#include "bounded.hpp"
#include "sqlite/sqlite.hpp"
#include "support/hot_journal.hpp"
#include "support/temp_dir.hpp"

namespace quorvane::sqlite {
namespace {

namespace fs = std::filesystem;

using testing::bounded;

void make_database(const fs::path& path, const char* journal_mode) {
    auto db = Database::open(path);
    ASSERT_TRUE(db) << db.error().text();
    ASSERT_TRUE(db->execute_batch(std::string("PRAGMA journal_mode=") + journal_mode +
                                  "; CREATE TABLE t (a); INSERT INTO t VALUES (0);"));
}

TEST(CheckedOpen, WhatTurnsUpAfterTheChecksIsJudgedOnTheOpenedDescriptor) {
    struct Case {
        std::string name;
        const char* journal_mode;
        std::string planted_at;  // suffix of the database path
        enum { Fifo, LinkToDevZero, DeviceNode } what;
    };
    const Case cases[] = {
        {"FIFO leftover journal", "DELETE", "-journal", Case::Fifo},
        {"FIFO write-ahead log", "WAL", "-wal", Case::Fifo},
        {"FIFO shared-memory index", "WAL", "-shm", Case::Fifo},
        {"link to a device as the journal", "DELETE", "-journal", Case::LinkToDevZero},
        {"device node as the journal", "DELETE", "-journal", Case::DeviceNode},
        {"device node as the write-ahead log", "WAL", "-wal", Case::DeviceNode},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        const fs::path folder = fs::canonical(dir.path());
        const fs::path db = folder / "projects.db";
        make_database(db, c.journal_mode);
        fs::path planted = db;
        planted += c.planted_at;
        // The file turns up once the connection is open, as it could after
        // any check of the path: SQLite opens the side files on first use.
        auto connection = Database::open(db);
        ASSERT_TRUE(connection) << connection.error().text();
        fs::remove(planted);
        switch (c.what) {
            case Case::Fifo: ASSERT_EQ(::mkfifo(planted.c_str(), 0600), 0); break;
            case Case::LinkToDevZero: fs::create_symlink("/dev/zero", planted); break;
            case Case::DeviceNode:
                // A node of the zero device; making one needs CAP_MKNOD.
                if (::mknod(planted.c_str(), S_IFCHR | 0600, ::makedev(1, 5)) != 0) {
                    std::printf("[ skipped ] %s: mknod refused (%s)\n", c.name.c_str(), std::strerror(errno));
                    continue;
                }
                break;
        }
        auto used = bounded([&] { return connection->execute_batch("INSERT INTO t VALUES (1);"); }, planted.string());
        fs::remove(planted);
        ASSERT_FALSE(used);
        EXPECT_EQ(used.error().code & 0xff, SQLITE_CANTOPEN) << used.error().code;
        EXPECT_EQ(used.error().text(), planted.string() + ": not a regular file");
    }
}

TEST(CheckedOpen, AFifoAsTheDatabaseForAPlainOpenIsRefused) {
    test::TempDir dir;
    const fs::path db = fs::canonical(dir.path()) / "fifo.db";
    ASSERT_EQ(::mkfifo(db.c_str(), 0600), 0);
    auto opened = bounded(
        [&]() -> DbResult<void> {
            auto connection = Database::open(db);
            RETURN_IF_ERROR(connection);
            return connection->execute("SELECT COUNT(*) FROM sqlite_master");
        },
        db.string());
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().code & 0xff, SQLITE_CANTOPEN);
    EXPECT_EQ(opened.error().text(), db.string() + ": not a regular file");
}

// Rollback journals (their folder synced after each is made), the
// write-ahead log and its index, temporary files and randomness: all still
// work, and a refusal SQLite got over on its own blames no later failure.
TEST(CheckedOpen, WhatSqliteOpensByDesignStillOpens) {
    test::TempDir dir;
    for (const char* mode : {"DELETE", "TRUNCATE", "PERSIST", "WAL"}) {
        SCOPED_TRACE(mode);
        const fs::path db = dir.path() / (std::string(mode) + ".db");
        make_database(db, mode);
        auto connection = Database::open(db);
        ASSERT_TRUE(connection);
        ASSERT_TRUE(connection->execute_batch(
            "PRAGMA synchronous=FULL; PRAGMA temp_store=FILE; PRAGMA cache_size=10;"
            "BEGIN; INSERT INTO t SELECT randomblob(500) FROM (WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 "
            "FROM n WHERE i < 2000) SELECT i FROM n); COMMIT;"
            "CREATE TEMP TABLE s AS SELECT a FROM t ORDER BY a; VACUUM;"));
        EXPECT_EQ(first_integer(*connection, "SELECT COUNT(*) FROM t").value(), 2001);
    }
    EXPECT_FALSE(take_refused_open());
}

// A leftover journal may name a "super-journal", which SQLite reads and then
// deletes once the rollback is done: it may delete only a database's own
// side files, so a file of the user's named there stays, and the read fails
// naming it. The journal's own rollback is unharmed when nothing is named.
TEST(CheckedOpen, AJournalNamingAnotherFileDeletesNothingOfTheUsers) {
    test::TempDir dir;
    const fs::path db = dir.path() / "source.db";
    make_database(db, "DELETE");
    const fs::path victim = dir.path() / "thesis.txt";
    test::write_file(victim, "my thesis");

    const fs::path plain = dir.path() / "plain.db";
    test::copy_with_hot_journal(db, plain, "t");
    const fs::path named = dir.path() / "named.db";
    test::copy_with_hot_journal(db, named, "t");
    test::name_super_journal(named.string() + "-journal", victim.string());

    auto rolled_back = Database::open(plain);
    ASSERT_TRUE(rolled_back);
    EXPECT_EQ(first_integer(*rolled_back, "SELECT COUNT(*) FROM t").value(), 1);
    EXPECT_FALSE(fs::exists(plain.string() + "-journal"));

    auto attacked = Database::open(named);
    ASSERT_TRUE(attacked);
    auto read = first_integer(*attacked, "SELECT COUNT(*) FROM t");
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().text(), victim.string() + ": SQLite may delete only a database's own side files");
    EXPECT_EQ(test::read_file(victim), "my thesis");
}

// With descriptors 0 to 2 closed, SQLite parks the null device on each one
// it is handed there, so that no stray write lands in a database.
TEST(CheckedOpen, ADatabaseOpensWithTheStandardDescriptorsClosed) {
    test::TempDir dir;
    const fs::path db = dir.path() / "low.db";
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(0);
        ::close(1);
        ::close(2);
        auto connection = Database::open(db);
        const bool ok = connection && connection->execute_batch("CREATE TABLE t (a); INSERT INTO t VALUES (1);");
        std::_Exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    auto connection = Database::open(db);
    ASSERT_TRUE(connection);
    EXPECT_EQ(first_integer(*connection, "SELECT COUNT(*) FROM t").value(), 1);
}

}  // namespace
}  // namespace quorvane::sqlite
