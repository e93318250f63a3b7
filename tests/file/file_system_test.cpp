// The file-system operations every library reaches the disk through: each
// says it may block, so a touch where nothing may block fails at once; a
// listing tells what each entry is without following links; the system
// calls fail with their errno and never wait on what a name holds.
#include "file/file_system.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <map>
#include <string>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/blocking.hpp"
#include "support/temp_dir.hpp"

namespace quorvane::file {
namespace {

namespace fs = std::filesystem;

// Runs each operation in a death-test child that has blocking disallowed, and passes only if the
// child dies with the blocking message. The arguments need not be usable (folder/x does not exist,
// the lock descriptor is -1), because the expected death comes from the blocking check and not
// from the operation's own result.
TEST(FileSystemCalls, EachIsDeclaredBlocking) {
    // The threadsafe style starts the test binary afresh for each death test instead of only
    // forking, so the child runs this body again from the top, with the setup below, until it
    // reaches its own EXPECT_DEATH.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    test::TempDir dir;
    fs::create_directories(dir / "folder");
    // The lambdas capture this by reference, so it has to outlive the map of calls.
    const fs::path folder = dir / "folder";
    // Qualified, as callers write them: unqualified, a path's namespace would
    // find the standard library's own.
    const std::map<std::string, std::function<void()>> calls = {
        {"exists",
         [&] {
             std::error_code ec;
             (void)file::exists(folder, ec);
         }},
        {"symlink_status",
         [&] {
             std::error_code ec;
             (void)file::symlink_status(folder, ec);
         }},
        {"create_directories",
         [&] {
             std::error_code ec;
             (void)file::create_directories(folder / "a", ec);
         }},
        {"remove_all",
         [&] {
             std::error_code ec;
             (void)file::remove_all(folder / "a", ec);
         }},
        {"list_folder_entries", [&] { (void)file::list_folder_entries(folder); }},
        {"make_folder", [&] { (void)file::make_folder(folder / "b", 0700); }},
        {"stat_path", [&] { (void)file::stat_path(folder, false); }},
        {"stat_at", [&] { (void)file::stat_at(AT_FDCWD, folder.c_str(), false); }},
        {"open_folder", [&] { (void)file::open_folder(folder); }},
        {"rename_replacing", [&] { (void)file::rename_replacing(folder / "x", folder / "y"); }},
        {"create_temporary_file", [&] { (void)file::create_temporary_file((folder / "t-XXXXXX").string()); }},
        {"try_lock_file", [&] { (void)file::try_lock_file(-1, true); }},
    };
    for (const auto& [name, call] : calls) {
        SCOPED_TRACE(name);
        // The guard is created inside the statement, so it exists only in the child and the parent
        // may still block when it cleans up. The last argument is a pattern searched for in the
        // child's stderr, so dying for another reason does not pass.
        EXPECT_DEATH(
            {
                const base::ScopedDisallowBlocking nothing_may_block;
                call();
            },
            "blocking call where nothing may block: a file-system operation");
    }
}

// Builds one entry of each kind and checks two separate answers: the type the listing recorded for
// the entry itself, and what the entry says once a link is followed.
TEST(FileSystemCalls, AListingTellsEachEntryWithoutFollowingLinks) {
    test::TempDir dir;
    fs::create_directories(dir / "folder");
    test::write_file(dir / "file", "x");
    fs::create_directory_symlink(dir / "folder", dir / "to-folder");
    fs::create_symlink(dir / "nowhere", dir / "dangling");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);

    const FolderListing listing = list_folder_entries(dir.path());
    ASSERT_FALSE(listing.error());
    // Holds pointers into listing.entries, which stay valid because the listing is const and
    // outlives the map. Keying by name makes the checks independent of listing order.
    std::map<std::string, const FolderEntry*> by_name;
    for (const FolderEntry& entry : listing.entries) by_name[entry.path.filename().string()] = &entry;
    // Five are made above, so "." and ".." must not be listed. Stopping here also protects the
    // lookups by name below.
    ASSERT_EQ(by_name.size(), 5u);

    // For to-folder the type is symlink while is_directory is true; for dangling both flags are
    // false, as following it reaches nothing.
    struct Case {
        const char* name;
        fs::file_type type;
        bool is_directory;  // a link followed
        bool is_regular_file;
    };
    for (const Case& c :
         {Case{"folder", fs::file_type::directory, true, false}, Case{"file", fs::file_type::regular, false, true},
          Case{"to-folder", fs::file_type::symlink, true, false},
          Case{"dangling", fs::file_type::symlink, false, false}, Case{"fifo", fs::file_type::fifo, false, false}}) {
        SCOPED_TRACE(c.name);
        const FolderEntry& entry = *by_name.at(c.name);
        EXPECT_EQ(entry.path, dir / c.name);
        EXPECT_EQ(entry.type, c.type);
        std::error_code ec;
        EXPECT_EQ(entry.is_directory(ec), c.is_directory);
        EXPECT_EQ(entry.is_regular_file(ec), c.is_regular_file);
    }
}

TEST(FileSystemCalls, AFolderThatCannotBeListedSaysWhy) {
    test::TempDir dir;
    test::write_file(dir / "file", "x");
    const FolderListing missing = list_folder_entries(dir / "missing");
    EXPECT_EQ(missing.open_error, std::errc::no_such_file_or_directory);
    // When the folder could not be opened, error() hands on the open error.
    EXPECT_EQ(missing.error(), missing.open_error);
    EXPECT_TRUE(missing.entries.empty());
    EXPECT_EQ(list_folder_entries(dir / "file").open_error, std::errc::not_a_directory);
}

TEST(FileSystemCalls, SystemCallsFailWithTheirStepAndErrno) {
    test::TempDir dir;
    fs::create_directories(dir / "folder");
    test::write_file(dir / "file", "x");
    fs::create_directory_symlink(dir / "folder", dir / "link");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);

    const auto taken = make_folder(dir / "folder", 0700);
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error().step, FileStep::CreateFolder);
    EXPECT_EQ(taken.error().error_number, EEXIST);

    // A FIFO is refused by the open itself: nothing waits for a writer.
    const auto fifo = open_folder(dir / "fifo");
    ASSERT_FALSE(fifo);
    EXPECT_EQ(fifo.error().step, FileStep::Open);
    EXPECT_EQ(fifo.error().error_number, ENOTDIR);
    // Links are followed by default; the extra O_NOFOLLOW flag on the next line makes the same
    // link fail.
    EXPECT_TRUE(open_folder(dir / "link"));
    EXPECT_FALSE(open_folder(dir / "link", O_NOFOLLOW));

    // The path is absolute, so AT_FDCWD has no bearing on the lookup.
    const auto link = stat_at(AT_FDCWD, (dir / "link").c_str(), /*follow_link=*/false);
    ASSERT_TRUE(link);
    EXPECT_TRUE(S_ISLNK(link->st_mode));
    const auto followed = stat_path(dir / "link", /*follow_link=*/true);
    ASSERT_TRUE(followed);
    EXPECT_TRUE(S_ISDIR(followed->st_mode));
    EXPECT_EQ(stat_path(dir / "missing", true).error().error_number, ENOENT);

    ASSERT_TRUE(rename_replacing(dir / "file", dir / "folder-file"));
    EXPECT_FALSE(fs::exists(dir / "file"));
    // The first rename took the source away, so this one fails for want of it.
    EXPECT_EQ(rename_replacing(dir / "file", dir / "again").error().step, FileStep::Rename);

    // Works because the folder is still empty: the rename above put folder-file beside it, not in
    // it.
    ASSERT_TRUE(remove_at(AT_FDCWD, (dir / "folder").c_str(), /*folder=*/true));
    EXPECT_FALSE(fs::exists(dir / "folder"));
    EXPECT_EQ(remove_at(AT_FDCWD, (dir / "folder").c_str()).error().error_number, ENOENT);

    auto made = create_temporary_file((dir / "t-XXXXXX").string());
    ASSERT_TRUE(made);
    EXPECT_TRUE(made->path.filename().string().starts_with("t-"));
    // The X's are a template that must be replaced in the returned path.
    EXPECT_NE(made->path.filename().string(), "t-XXXXXX");
    EXPECT_TRUE(fs::is_regular_file(made->path));
    EXPECT_GE(made->fd.get(), 0);
}

TEST(FileSystemCalls, ALockHeldElsewhereIsRefusedAtOnce) {
    test::TempDir dir;
    test::write_file(dir / "lock", "");
    // Two opens are two holders to flock, even in one process.
    const FileDescriptor first(::open((dir / "lock").c_str(), O_RDONLY | O_CLOEXEC));
    const FileDescriptor second(::open((dir / "lock").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_GE(first.get(), 0);
    ASSERT_GE(second.get(), 0);
    ASSERT_TRUE(try_lock_file(first.get(), /*exclusive=*/false));
    EXPECT_TRUE(try_lock_file(second.get(), /*exclusive=*/false));  // shared with shared
    // Asks to turn the second holder's shared lock into an exclusive one, which conflicts with the
    // shared lock the first still holds.
    const auto refused = try_lock_file(second.get(), /*exclusive=*/true);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().error_number, EWOULDBLOCK);
}

}  // namespace
}  // namespace quorvane::file
