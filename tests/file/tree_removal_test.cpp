#include "file/tree_removal.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/temp_dir.hpp"

namespace quorvane::file::tree_removal_test {
namespace {

namespace fs = std::filesystem;

FileDescriptor open_folder(const fs::path& path) {
    return FileDescriptor(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

EntryIdentity identity(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return {st.st_dev, st.st_ino};
}

// A tree with files, nested folders and links leading out of it: the tree
// goes, and what its links lead to stays with every byte.
TEST(RemoveTreeAt, RemovesTheTreeAndNothingItsLinksLeadTo) {
    test::TempDir dir;
    test::write_file(dir / "outside/keep.txt", "keep");
    test::write_file(dir / "made/a.txt", "a");
    test::write_file(dir / "made/sub/deeper/b.txt", "b");
    fs::create_directories(dir / "made/empty");
    fs::create_directory_symlink(dir / "outside", dir / "made/sub/to-outside");
    fs::create_symlink(dir / "outside/keep.txt", dir / "made/link.txt");
    const FileDescriptor parent = open_folder(dir.path());
    ASSERT_TRUE(remove_tree_at(parent.get(), "made", identity(dir / "made")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "made")));
    EXPECT_EQ(test::read_file(dir / "outside/keep.txt"), "keep");
    // A name that is gone is no error.
    EXPECT_TRUE(remove_tree_at(parent.get(), "made", identity(dir / "outside")));
}

// A name that holds another entry than the one that was made (a folder put
// in its place, a link to a folder) is left with everything below it.
TEST(RemoveTreeAt, LeavesANameThatHoldsAnotherEntry) {
    test::TempDir dir;
    test::write_file(dir / "made/a.txt", "a");
    const EntryIdentity made = identity(dir / "made");
    fs::rename(dir / "made", dir / "moved");
    test::write_file(dir / "made/other.txt", "other");
    const FileDescriptor parent = open_folder(dir.path());
    auto refused = remove_tree_at(parent.get(), "made", made);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().error_number, EEXIST);
    EXPECT_EQ(test::read_file(dir / "made/other.txt"), "other");

    fs::remove_all(dir / "made");
    fs::create_directory_symlink(dir / "moved", dir / "made");
    refused = remove_tree_at(parent.get(), "made", made);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().error_number, EEXIST);
    EXPECT_EQ(test::read_file(dir / "moved/a.txt"), "a");
}

TEST(RemoveFileAt, RemovesOnlyTheFileThatWasMade) {
    test::TempDir dir;
    test::write_file(dir / "made.txt", "made");
    test::write_file(dir / "other.txt", "other");
    const FileDescriptor parent = open_folder(dir.path());
    const EntryIdentity made = identity(dir / "made.txt");
    auto refused = remove_file_at(parent.get(), "other.txt", made);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().error_number, EEXIST);
    EXPECT_TRUE(remove_file_at(parent.get(), "made.txt", made));
    EXPECT_FALSE(fs::exists(dir / "made.txt"));
    EXPECT_TRUE(remove_file_at(parent.get(), "made.txt", made));
    EXPECT_EQ(test::read_file(dir / "other.txt"), "other");
}

}  // namespace
}  // namespace quorvane::file::tree_removal_test
