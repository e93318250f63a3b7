/*
 * Exercises the retry rule, the swap of a staged package into place and the recursive copy on real
 * temporary folders. FolderOps is the seam: its sleep records pauses instead of waiting, and its
 * rename can be replaced by one that returns an errno value, with 0 for success. The rotation
 * tests start from a staging folder with two new files, add an old installation where they need
 * one, rotate, and then compare names and contents on disk.
 */
#include "runtime_packages/folders.hpp"

#include <algorithm>
#include <cerrno>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "runtime_packages/folder_names.hpp"
#include "support/temp_dir.hpp"

namespace quorvane::runtime_packages {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// The operations from ops() hold a pointer to this object, so it must outlive them.
struct RecordingSleeper {
    std::vector<milliseconds> pauses;
    FolderOps ops() {
        FolderOps out;
        out.sleep = [this](milliseconds pause) { pauses.push_back(pause); };
        return out;
    }
};

TEST(RetryRule, TenAttemptsAndNinePausesThenTheLastError) {
    RecordingSleeper sleeper;
    int attempts = 0;
    // Attempts one to nine give EACCES and the tenth EBUSY, so the result shows that the last
    // error is returned and not the first.
    const int error = retry_with_pauses(sleeper.ops(), [&] { return ++attempts == 10 ? EBUSY : EACCES; });
    EXPECT_EQ(error, EBUSY);
    EXPECT_EQ(attempts, 10);
    EXPECT_EQ(sleeper.pauses, std::vector<milliseconds>(9, milliseconds(250)));
}

TEST(RetryRule, ALaterSuccessEndsAtOnce) {
    RecordingSleeper sleeper;
    int attempts = 0;
    // Three failures and then a 0 make four attempts with a pause between neighbours, so three
    // pauses and none after the success.
    EXPECT_EQ(retry_with_pauses(sleeper.ops(), [&] { return ++attempts < 4 ? EBUSY : 0; }), 0);
    EXPECT_EQ(attempts, 4);
    EXPECT_EQ(sleeper.pauses.size(), 3u);
}

class Rotation : public ::testing::Test {
protected:
    test::TempDir dir;
    fs::path package = dir / "ffmpeg";
    // Built from package, which is built from dir, so the three must stay declared in this order.
    fs::path staging = package / "staging-1";
    RecordingSleeper sleeper;

    void SetUp() override {
        test::write_file(staging / "bin/ffmpeg", "new");
        test::write_file(staging / "bin/extra", "new only");
    }
};

TEST_F(Rotation, WithoutCurrentTheStagingFolderBecomesCurrent) {
    ASSERT_TRUE(rotate_runtime_package(package, staging, sleeper.ops()));
    // The staging name is gone because the folder was renamed, not copied.
    EXPECT_EQ(names_in(package), std::vector<std::string>{"current"});
    EXPECT_EQ(test::read_file(package / "current/bin/ffmpeg"), "new");
}

TEST_F(Rotation, TheOldInstallationPassesThroughPreviousAndIsRemoved) {
    test::write_file(package / "current/bin/ffmpeg", "old");
    test::write_file(package / "current/old-only", "old");
    ASSERT_TRUE(rotate_runtime_package(package, staging, sleeper.ops()));
    EXPECT_EQ(names_in(package), std::vector<std::string>{"current"});
    EXPECT_EQ(test::read_file(package / "current/bin/ffmpeg"), "new");
    // A file found in the old installation alone must vanish: the folder is replaced as a whole,
    // not merged.
    EXPECT_FALSE(fs::exists(package / "current/old-only"));
}

TEST_F(Rotation, AFailedRenameOfTheStagingFolderFallsBackToCopying) {
    test::write_file(package / "current/bin/ffmpeg", "old");
    test::write_file(package / "current/old-only", "old");
    FolderOps ops = sleeper.ops();
    ops.rename = [&](const fs::path& from, const fs::path& to) {
        // Only moves out of staging fail, so moving "current" aside and back again still works.
        if (from == staging) return EACCES;
        return std::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
    };
    ASSERT_TRUE(rotate_runtime_package(package, staging, ops));
    // The old installation came back and the new files lie over it.
    EXPECT_EQ(test::read_file(package / "current/bin/ffmpeg"), "new");
    EXPECT_EQ(test::read_file(package / "current/bin/extra"), "new only");
    EXPECT_EQ(test::read_file(package / "current/old-only"), "old");
    // Copying leaves its source behind, so staging-1 remains, while the previous- folder has been
    // renamed back.
    EXPECT_EQ(names_in(package), (std::vector<std::string>{"current", "staging-1"}));
    // Ten failed attempts at the staging rename account for these nine pauses; the renames that
    // succeed add none.
    EXPECT_EQ(sleeper.pauses.size(), 9u);
}

TEST_F(Rotation, FailingToMoveTheOldInstallationAsideLeavesItInPlace) {
    test::write_file(package / "current/bin/ffmpeg", "old");
    FolderOps ops = sleeper.ops();
    // With no rename working, the first step already fails, before anything has moved.
    ops.rename = [](const fs::path&, const fs::path&) { return EBUSY; };
    auto rotated = rotate_runtime_package(package, staging, ops);
    ASSERT_FALSE(rotated);
    // The name after "previous-" varies from run to run, so the text is checked at its start and
    // its end.
    EXPECT_TRUE(rotated.error().starts_with("failed to rotate existing runtime package: failed to rename " +
                                            (package / "current").string() + " to " + (package / "previous-").string()))
        << rotated.error();
    EXPECT_TRUE(rotated.error().ends_with(": Device or resource busy (os error 16)")) << rotated.error();
    EXPECT_EQ(test::read_file(package / "current/bin/ffmpeg"), "old");
}

TEST(CopyDirRecursive, LeavesLinksOut) {
    test::TempDir dir;
    test::write_file(dir / "src/a/file", "data");
    test::write_file(dir / "secret", "outside");
    fs::create_symlink(dir / "secret", dir / "src/a/link");
    // This link leads back to the folder holding src, so a copy that followed it would descend
    // into itself.
    fs::create_directory_symlink(dir.path(), dir / "src/loop");
    ASSERT_TRUE(copy_dir_recursive(dir / "src", dir / "dst"));
    EXPECT_EQ(test::read_file(dir / "dst/a/file"), "data");
    // symlink_status looks at the link itself, so a copied link would be noticed even if its
    // target were missing.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "dst/a/link")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "dst/loop")));
}

// The copy keeps each file's permission bits (a runtime's programs stay
// executable), and a FIFO in the tree fails the copy at once instead of
// holding it on an open that waits for a writer.
TEST(CopyDirRecursive, KeepsModesAndRefusesAFifo) {
    test::TempDir dir;
    test::write_file(dir / "src/bin/tool", "#!/bin/sh\n");
    fs::permissions(dir / "src/bin/tool", fs::perms(0755));
    // An older file already lies at the destination, so the copy has to replace both its contents
    // and its mode.
    test::write_file(dir / "dst/bin/tool", "old");
    ASSERT_TRUE(copy_dir_recursive(dir / "src", dir / "dst"));
    EXPECT_EQ(test::read_file(dir / "dst/bin/tool"), "#!/bin/sh\n");
    EXPECT_EQ(fs::status(dir / "dst/bin/tool").permissions(), fs::perms(0755));

    ASSERT_EQ(::mkfifo((dir / "src/bin/pipe").c_str(), 0600), 0);
    RecordingSleeper sleeper;
    auto copied = copy_dir_recursive(dir / "src", dir / "dst", sleeper.ops());
    ASSERT_FALSE(copied);
    EXPECT_EQ(copied.error(), "failed to copy " + (dir / "src/bin/pipe").string() + " to " +
                                  (dir / "dst/bin/pipe").string() + ": not a regular file");
    // The refusal comes before anything is made under the pipe's name.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "dst/bin/pipe")));
}

TEST(FolderOps, RemovingAMissingFolderSucceedsAtOnce) {
    test::TempDir dir;
    RecordingSleeper sleeper;
    EXPECT_TRUE(remove_dir_all_with_retry(dir / "missing", sleeper.ops()));
    // A missing folder counts as removed, not as an error worth retrying.
    EXPECT_TRUE(sleeper.pauses.empty());
}

TEST(FolderOps, CreatingOverAFileFailsWithThePath) {
    test::TempDir dir;
    test::write_file(dir / "file", "x");
    RecordingSleeper sleeper;
    auto made = create_dir_all_with_retry(dir / "file/sub", sleeper.ops());
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error(),
              "failed to create directory " + (dir / "file/sub").string() + ": Not a directory (os error 20)");
}

}  // namespace
}  // namespace quorvane::runtime_packages
