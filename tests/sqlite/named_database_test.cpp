// A database whose path someone else named is opened only when it and its
// side files are absent or regular files: a FIFO there would hold SQLite's
// own blocking open for ever, a link would send the writes elsewhere. Every
// refusal must come at once, so a regression ends the binary instead of
// hanging the suite.
#include "sqlite/named_database.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "bounded.hpp"
#include "support/temp_dir.hpp"

namespace quorvane::sqlite {
namespace {

namespace fs = std::filesystem;

using testing::bounded;

// Opens, reads the schema (which is when SQLite opens the side files) and
// writes one row.
DbResult<void> open_and_use(const fs::path& path, int flags) {
    auto db = bounded([&] { return open_named_database(path, flags); }, path);
    RETURN_IF_ERROR(db);
    return bounded([&] { return db->execute_batch("CREATE TABLE IF NOT EXISTS t (a); INSERT INTO t VALUES (1);"); },
                   path);
}

void make_database(const fs::path& path) {
    auto db = Database::open(path);
    ASSERT_TRUE(db) << db.error().text();
    ASSERT_TRUE(db->execute_batch("CREATE TABLE t (a); INSERT INTO t VALUES (0);"));
}

constexpr int kReadWrite = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
constexpr int kReadOnly = SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX;

TEST(NamedDatabase, AFifoDeviceOrLinkAsTheDatabaseOrASideFileIsRefusedAtOnce) {
    struct Case {
        std::string name;
        std::string planted_at;  // suffix of the database path
        enum { Fifo, LinkToDevZero, LinkToDatabase, Folder } what;
        int flags;
    };
    const Case cases[] = {
        {"FIFO database", "", Case::Fifo, kReadWrite},
        {"FIFO leftover journal, read-only", "-journal", Case::Fifo, kReadOnly},
        {"FIFO journal", "-journal", Case::Fifo, kReadWrite},
        {"FIFO write-ahead log", "-wal", Case::Fifo, kReadWrite},
        {"FIFO shared-memory index", "-shm", Case::Fifo, kReadWrite},
        {"link to a device as the journal", "-journal", Case::LinkToDevZero, kReadWrite},
        {"link to a real database", "", Case::LinkToDatabase, kReadWrite},
        {"link to a real database, read-only", "", Case::LinkToDatabase, kReadOnly},
        {"folder as the write-ahead log", "-wal", Case::Folder, kReadWrite},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        // The error names the path with its folder resolved.
        const fs::path folder = fs::canonical(dir.path());
        const fs::path db = folder / "projects.db";
        const fs::path real = folder / "elsewhere.db";
        if (c.planted_at != "") make_database(db);
        make_database(real);
        fs::path planted = db;
        planted += c.planted_at;
        fs::remove(planted);
        switch (c.what) {
            case Case::Fifo: ASSERT_EQ(::mkfifo(planted.c_str(), 0600), 0); break;
            case Case::LinkToDevZero: fs::create_symlink("/dev/zero", planted); break;
            case Case::LinkToDatabase: fs::create_symlink(real, planted); break;
            case Case::Folder: fs::create_directory(planted); break;
        }
        auto opened = open_and_use(db, c.flags);
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error().code, SQLITE_CANTOPEN);
        EXPECT_EQ(opened.error().text(), planted.string() + ": not a regular file");
        // Nothing was written through the link.
        auto untouched = Database::open(real);
        EXPECT_EQ(first_integer(*untouched, "SELECT COUNT(*) FROM t").value(), 1);
    }
}

TEST(NamedDatabase, AbsentOrRegularFilesOpenAndALinkedFolderIsTheUsersChoice) {
    test::TempDir dir;
    const fs::path real_folder = fs::canonical(dir.path()) / "real";
    fs::create_directories(real_folder);
    fs::create_directory_symlink(real_folder, dir.path() / "linked");

    // Created when absent; then with its -wal and -shm present as regular
    // files from a connection still open.
    ASSERT_TRUE(open_and_use(real_folder / "a.db", kReadWrite));
    auto wal = open_named_database(real_folder / "a.db", kReadWrite);
    ASSERT_TRUE(wal);
    ASSERT_TRUE(wal->execute_batch("PRAGMA journal_mode=WAL; INSERT INTO t VALUES (2);"));
    ASSERT_TRUE(fs::exists(real_folder / "a.db-wal"));
    ASSERT_TRUE(open_and_use(real_folder / "a.db", kReadWrite));

    // A folder on the way is resolved; only the files must be no links.
    ASSERT_TRUE(open_and_use(dir.path() / "linked" / "a.db", kReadWrite));
    auto count = first_integer(*wal, "SELECT COUNT(*) FROM t");
    EXPECT_EQ(count.value(), 4);
}

TEST(NamedDatabase, APathWithANulByteIsRefused) {
    const fs::path path(std::string("/tmp/a\0b.db", 11));
    auto opened = open_named_database(path);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().code, SQLITE_CANTOPEN);
}

// A database opened through a folder held open stays in that folder, its
// write-ahead log and index beside it, while the folder's path is moved away
// and taken by a link to another folder; a link or FIFO as the database in
// the held folder is refused.
TEST(DatabaseInFolder, WritesLandInTheHeldFolderWhateverItsPathLeadsTo) {
    test::TempDir dir;
    fs::create_directories(dir / "held");
    fs::create_directories(dir / "elsewhere");
    const int folder = ::open((dir / "held").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    {
        auto db = open_database_in_folder(folder, "a.db", kReadWrite);
        ASSERT_TRUE(db) << db.error().text();
        fs::rename(dir / "held", dir / "moved");
        fs::create_directory_symlink(dir / "elsewhere", dir / "held");
        ASSERT_TRUE(db->execute_batch("PRAGMA journal_mode=WAL; CREATE TABLE t (a); INSERT INTO t VALUES (1);"));
        EXPECT_TRUE(fs::exists(dir / "moved/a.db-wal"));
    }
    EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));
    auto reopened = Database::open(dir / "moved/a.db");
    ASSERT_TRUE(reopened);
    EXPECT_EQ(first_integer(*reopened, "SELECT COUNT(*) FROM t").value(), 1);

    fs::create_symlink(dir / "moved/a.db", dir / "moved/link.db");
    ASSERT_EQ(::mkfifo((dir / "moved/fifo.db").c_str(), 0600), 0);
    for (const char* name : {"link.db", "fifo.db", "../moved/a.db"}) {
        SCOPED_TRACE(name);
        auto refused = bounded([&] { return open_database_in_folder(folder, name, kReadWrite); }, dir / name);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().code, SQLITE_CANTOPEN);
    }
    ::close(folder);
}

}  // namespace
}  // namespace quorvane::sqlite
