#include "file/file_ops.hpp"

#include <fcntl.h>

#include <cerrno>
#include <stdexcept>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/os_error.hpp"
#include "file/exclusive_file.hpp"
#include "file/regular_file_read.hpp"
#include "support/temp_dir.hpp"

namespace quorvane::file {
namespace {

namespace fs = std::filesystem;

// Every operation reports the step it stopped at and the errno behind it.
TEST(FileErrors, NameTheStepAndTheErrno) {
    test::TempDir dir;
    test::write_file(dir / "taken", "x");
    fs::create_directories(dir / "folder" / "inside");

    auto missing = read_file_bytes(dir / "missing", 64);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().step, FileStep::Open);
    EXPECT_EQ(missing.error().error_number, ENOENT);

    auto folder = read_file_bytes(dir / "folder", 64);
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error().step, FileStep::Open);
    EXPECT_EQ(folder.error().error_number, EISDIR);

    auto taken = create_exclusive_file(dir / "taken", 0644);
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error().step, FileStep::Create);
    EXPECT_EQ(taken.error().error_number, EEXIST);

    EXPECT_TRUE(remove_file_if_exists(dir / "missing"));
    auto removed = remove_file_if_exists(dir / "folder");
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error().step, FileStep::Remove);
    EXPECT_EQ(
        describe_remove_failure(removed.error(), dir / "folder"),
        "Failed to remove " + (dir / "folder").string() + ": " + base::os_error_text(removed.error().error_number));

    auto no_parent = replace_file_durably("bare-name", "x");
    ASSERT_FALSE(no_parent);
    EXPECT_EQ(no_parent.error().step, FileStep::NoParentFolder);
    EXPECT_EQ(no_parent.error().text(), "");

    auto under_a_file = replace_file_durably(dir / "taken" / "below" / "target", "x");
    ASSERT_FALSE(under_a_file);
    EXPECT_EQ(under_a_file.error().step, FileStep::CreateFolder);
    EXPECT_NE(under_a_file.error().error_number, 0);
}

// The texts callers show for a failed replacement, one per step.
TEST(FileErrors, ReplaceFailureTexts) {
    const fs::path target = "/data/session.json";
    const std::string no_space = base::os_error_text(ENOSPC);
    const struct {
        FileError error;
        std::string text;
    } cases[] = {
        {{FileStep::NoParentFolder}, "storage session target has no parent directory: /data/session.json"},
        {{FileStep::CreateFolder, ENOSPC}, "Failed to create storage session dir: " + no_space},
        {{FileStep::NoFileName}, "Storage session target has no valid file name: /data/session.json"},
        {{FileStep::Create, ENOSPC}, "Failed to create temp storage session file: " + no_space},
        {{FileStep::NoFreeName}, "Failed to allocate temp storage session file after multiple attempts"},
        {{FileStep::Write, ENOSPC}, "Failed to write temp storage session file: " + no_space},
        {{FileStep::Close, ENOSPC}, "Failed to write temp storage session file: " + no_space},
        {{FileStep::Sync, ENOSPC}, "Failed to sync temp storage session file: " + no_space},
        {{FileStep::Rename, ENOSPC}, "Failed to finalize storage session file: " + no_space},
        {{FileStep::NotRegularFile, ENXIO}, "Failed to write storage session file: not a regular file"},
    };
    for (const auto& row : cases) {
        EXPECT_EQ(describe_replace_failure(row.error, "storage session", target), row.text);
    }
}

// The plain form replaces a link itself and makes the new file 0644; the
// options keep the link (replacing what it leads to) and the file's mode.
TEST(ReplaceFileDurably, OptionsKeepALinkAndTheMode) {
    quorvane::test::TempDir dir;
    const fs::path real = dir / "real.json";
    const fs::path link = dir / "link.json";
    quorvane::test::write_file(real, "old");
    ASSERT_EQ(::chmod(real.c_str(), 0600), 0);
    fs::create_symlink("real.json", link);

    ASSERT_TRUE(
        replace_file_durably(link, "new", ReplaceOptions{.follow_target_link = true, .keep_target_mode = true}));
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(quorvane::test::read_file(real), "new");
    EXPECT_EQ(fs::status(real).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

    ASSERT_TRUE(replace_file_durably(link, "plain"));
    EXPECT_FALSE(fs::is_symlink(link));
    EXPECT_EQ(quorvane::test::read_file(link), "plain");
    EXPECT_EQ(quorvane::test::read_file(real), "new");

    // A new file takes the default mode; a dangling link's target is created.
    const fs::path dangling = dir / "dangling.json";
    fs::create_symlink("made.json", dangling);
    ASSERT_TRUE(
        replace_file_durably(dangling, "made", ReplaceOptions{.follow_target_link = true, .keep_target_mode = true}));
    EXPECT_TRUE(fs::is_symlink(dangling));
    EXPECT_EQ(quorvane::test::read_file(dir / "made.json"), "made");
    EXPECT_EQ(fs::status(dir / "made.json").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
}

// A target whose last part names no file is refused before any missing
// folder on the way is made.
TEST(ReplaceFileDurably, APathNamingAFolderCreatesNothing) {
    quorvane::test::TempDir dir;
    for (const std::string rest : {"new/x.txt/", "new/sub/..", "new/sub/."}) {
        const auto replaced = replace_file_durably(dir / rest, "x");
        ASSERT_FALSE(replaced) << rest;
        EXPECT_EQ(replaced.error().step, FileStep::NoFileName) << rest;
        EXPECT_FALSE(fs::exists(dir / "new")) << rest;
    }
}

// Two links that point at each other end with ELOOP, not a hang.
TEST(ReplaceFileDurably, ALinkLoopFails) {
    quorvane::test::TempDir dir;
    fs::create_symlink("b", dir / "a");
    fs::create_symlink("a", dir / "b");
    const auto replaced = replace_file_durably(dir / "a", "x", ReplaceOptions{.follow_target_link = true});
    ASSERT_FALSE(replaced);
    EXPECT_EQ(replaced.error().error_number, ELOOP);
}

// The streamed form writes the pieces as they come and replaces the target
// only when the producer finishes; one that gives up leaves the old file.
TEST(ReplaceFileDurably, StreamedContentReplacesOnlyWhenComplete) {
    quorvane::test::TempDir dir;
    const fs::path target = dir / "body.bin";
    quorvane::test::write_file(target, "old");
    const auto no_temp_left = [&] {
        for (const auto& entry : fs::directory_iterator(dir.path()))
            if (entry.path().filename().string().find(".tmp-") != std::string::npos) return false;
        return true;
    };

    const std::string big(3 << 20, 'x');
    ASSERT_TRUE(replace_file_durably(
        target, ReplaceOptions{}, [&](const ByteSink& sink) { return sink("head-") && sink(big) && sink("-tail"); }));
    EXPECT_EQ(quorvane::test::read_file(target), "head-" + big + "-tail");

    quorvane::test::write_file(target, "old");
    const auto abandoned =
        replace_file_durably(target, ReplaceOptions{}, [](const ByteSink& sink) { return sink("half") && false; });
    ASSERT_FALSE(abandoned);
    EXPECT_EQ(abandoned.error().step, FileStep::Abandoned);
    EXPECT_EQ(quorvane::test::read_file(target), "old");
    EXPECT_TRUE(no_temp_left());

    // A producer that throws (a download cut by an exception) goes the same way.
    EXPECT_THROW((void)replace_file_durably(target, ReplaceOptions{},
                                            [](const ByteSink& sink) -> bool {
                                                (void)sink("half");
                                                throw std::runtime_error("connection reset");
                                            }),
                 std::runtime_error);
    EXPECT_EQ(quorvane::test::read_file(target), "old");
    EXPECT_TRUE(no_temp_left());
}

// Inside an open folder a link by the target's name is replaced itself:
// the file it leads to is never written.
TEST(ReplaceFileDurably, TheFolderFormNeverFollowsALink) {
    quorvane::test::TempDir dir;
    quorvane::test::write_file(dir / "elsewhere.txt", "keep");
    fs::create_symlink(dir / "elsewhere.txt", dir / "link.txt");
    FileDescriptor folder(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_GE(folder.get(), 0);
    const ReplaceOptions options{.follow_target_link = true, .keep_target_mode = true};
    ASSERT_TRUE(
        replace_file_durably_at(folder.get(), "link.txt", options, [](const ByteSink& sink) { return sink("new"); }));
    EXPECT_FALSE(fs::is_symlink(dir / "link.txt"));
    EXPECT_EQ(quorvane::test::read_file(dir / "link.txt"), "new");
    EXPECT_EQ(quorvane::test::read_file(dir / "elsewhere.txt"), "keep");
    for (const char* bad : {"", ".", "..", "a/b"}) {
        const auto refused =
            replace_file_durably_at(folder.get(), bad, options, [](const ByteSink& sink) { return sink("x"); });
        ASSERT_FALSE(refused) << bad;
        EXPECT_EQ(refused.error().step, FileStep::NoFileName) << bad;
    }
}

}  // namespace
}  // namespace quorvane::file
