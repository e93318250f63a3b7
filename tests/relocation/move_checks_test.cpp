/*
 * Exercises the steps a storage move is built from: judging the target path, copying the tree,
 * wording the warnings for links left out, and comparing counts afterwards. The functions are
 * called directly, on plain path text or on small trees and databases built below a TempDir. A
 * copy reports its skipped links through a vector the caller owns, and skipped_link_warnings turns
 * such a list into text. Failures come back as error text, which the tests compare word for word.
 */
#include "relocation/move_checks.hpp"

#include <algorithm>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "storage_helpers.hpp"
#include "support/temp_dir.hpp"

namespace quorvane::relocation {
namespace {

namespace fs = std::filesystem;

TEST(CheckStorageTargetPath, RefusesTheRootItsInsideAndItsParents) {
    struct Case {
        const char* current;
        const char* target;
        const char* error;  // empty: accepted
    };
    // The comparison ignores case and a trailing slash and resolves "..":
    // /data/other/../Store/images is judged as /data/Store/images. It goes by whole folder names,
    // so /data/Store2 is accepted although its text begins with /data/Store. The messages quote
    // both paths as they were passed in.
    const Case cases[] = {
        {"/data/Store", "/data/store/",
         "Target storage path cannot be the current storage path or inside it. "
         "Current: /data/Store Target: /data/store/"},
        {"/data/Store", "/DATA/Store/images/x",
         "Target storage path cannot be the current storage path or inside it. "
         "Current: /data/Store Target: /DATA/Store/images/x"},
        {"/data/Store", "/data",
         "Target storage path cannot contain the current storage path. "
         "Current: /data/Store Target: /data"},
        {"/data/Store", "/data/other/../Store/images",
         "Target storage path cannot be the current storage path or "
         "inside it. Current: /data/Store Target: "
         "/data/other/../Store/images"},
        {"/data/Store", "/data/Store2", ""},
        {"/data/Store", "/elsewhere/new", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        auto checked = check_storage_target_path(c.current, c.target);
        if (*c.error == '\0') {
            EXPECT_TRUE(checked) << checked.error();
        } else {
            ASSERT_FALSE(checked);
            EXPECT_EQ(checked.error(), c.error);
        }
    }
}

// Paths that reach the root or a folder around it through links, or by
// another spelling, are judged by the folders they reach.
TEST(CheckStorageTargetPath, JudgesWhatTheTargetReachesThroughLinks) {
    test::TempDir dir;
    const fs::path root = dir / "data/store";
    fs::create_directories(root / "images");
    fs::create_directories(dir / "elsewhere");
    fs::create_directory_symlink(root, dir / "alias");
    fs::create_directory_symlink(root / "images", dir / "into");
    fs::create_directory_symlink(dir / "data", dir / "above");
    fs::create_directory_symlink(dir / "elsewhere", root / "out");
    const std::string inside = "Target storage path cannot be the current storage path or inside it. Current: ";
    const std::string containing = "Target storage path cannot contain the current storage path. Current: ";
    struct Case {
        fs::path target;
        std::string error;  // empty: accepted
    };
    // Folders that do not exist yet are judged by the part that does: into/new/deeper leads to
    // data/store/images/new/deeper, which is inside the root. The path above/other leads to
    // data/other, a sibling of the root, and is accepted although above alone is refused.
    const std::vector<Case> cases{
        {dir / "alias", inside},     {dir / "into/new/deeper", inside}, {dir / "missing/../alias/x", inside},
        {dir / "above", containing}, {dir / "elsewhere/new", ""},       {dir / "above/other", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        auto checked = check_storage_target_path(root, c.target);
        if (c.error.empty()) {
            EXPECT_TRUE(checked) << checked.error();
        } else {
            ASSERT_FALSE(checked);
            // The message shows the target as it was named, not the folder it resolves to.
            EXPECT_EQ(checked.error(), c.error + root.string() + " Target: " + c.target.string());
        }
    }
    // The check only looks: it must not create the folders it was asked about.
    EXPECT_FALSE(fs::exists(dir / "into/new"));
    EXPECT_FALSE(fs::exists(dir / "missing"));
    // The root as the move opened it, named through the link, is the root.
    EXPECT_TRUE(is_current_storage_root(root, dir / "alias"));
    // Being inside the root is not enough here, since this link leads to its images folder.
    EXPECT_FALSE(is_current_storage_root(root, dir / "into"));
    auto source = open_move_root(root);
    auto destination = open_move_root(dir / "alias");
    ASSERT_TRUE(source && destination);
    // Both names open the same folder, and the pair is refused as source and destination.
    EXPECT_FALSE(check_move_roots(*source, *destination));
}

// A file lands in the target by a new name renamed over the old one: a
// hard link there, to the source's file or to any other, keeps its bytes.
TEST(CopyStorageTree, WritesEachFileByNameNeverThroughAHardLink) {
    test::TempDir dir;
    test::write_file(dir / "src/shared.png", "shared bytes");
    test::write_file(dir / "src/new.png", "new bytes");
    test::write_file(dir / "outside.txt", "outside");
    fs::create_directories(dir / "dst");
    // This target name is the source file itself, so opening it with truncation would empty the
    // source before it was read.
    fs::create_hard_link(dir / "src/shared.png", dir / "dst/shared.png");
    fs::create_hard_link(dir / "outside.txt", dir / "dst/new.png");
    std::vector<SkippedLink> skipped;
    ASSERT_TRUE(copy_storage_tree(dir / "src", dir / "dst", skipped));
    EXPECT_EQ(test::read_file(dir / "src/shared.png"), "shared bytes");
    // The two names still share one file: the copy left the pair as it was.
    EXPECT_TRUE(fs::equivalent(dir / "src/shared.png", dir / "dst/shared.png"));
    // The name now has the new bytes while outside.txt, the file it used to share, keeps its own.
    // Writing in place would have changed both.
    EXPECT_EQ(test::read_file(dir / "dst/new.png"), "new bytes");
    EXPECT_EQ(test::read_file(dir / "outside.txt"), "outside");
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir / "dst")) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    // The full listing also proves that no temporary name is left behind after the renames.
    EXPECT_EQ(names, (std::vector<std::string>{"new.png", "shared.png"}));
}

// Copying merges into the target: an equal name is replaced, and a file the source lacks stays.
TEST(CopyStorageTree, ReplacesSameNamesKeepsOthersAndSkipsAMissingSource) {
    test::TempDir dir;
    test::write_file(dir / "src/a.png", "new");
    test::write_file(dir / "src/sub/b.png", "b");
    test::write_file(dir / "dst/a.png", "old");
    test::write_file(dir / "dst/keep.txt", "keep");
    std::vector<SkippedLink> skipped;
    ASSERT_TRUE(copy_storage_tree(dir / "src", dir / "dst", skipped));
    EXPECT_EQ(test::read_file(dir / "dst/a.png"), "new");
    EXPECT_EQ(test::read_file(dir / "dst/sub/b.png"), "b");
    EXPECT_EQ(test::read_file(dir / "dst/keep.txt"), "keep");
    EXPECT_TRUE(skipped.empty());

    // A link back to a folder above it is not followed at all, only reported.
    fs::create_directory_symlink(dir / "src", dir / "src/sub/loop");
    ASSERT_TRUE(copy_storage_tree(dir / "src", dir / "copy", skipped));
    EXPECT_EQ(test::read_file(dir / "copy/sub/b.png"), "b");
    // symlink_status asks about the name itself; a plain exists would follow a link and call a
    // dangling one absent.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "copy/sub/loop")));
    EXPECT_EQ(skipped, (std::vector<SkippedLink>{{dir / "src/sub/loop", dir / "src"}}));
    // The two are a.png and sub/b.png; the count does not go through the loop either.
    EXPECT_EQ(count_files_recursive(dir / "src").value(), 2u);

    // The vector still holds the loop from the last copy, which would spoil the check below.
    skipped.clear();
    // A missing source counts as success, and the target folder is not even created.
    ASSERT_TRUE(copy_storage_tree(dir / "missing", dir / "never", skipped));
    EXPECT_FALSE(fs::exists(dir / "never"));
    EXPECT_TRUE(skipped.empty());
}

// A FIFO in the storage fails the copy at once instead of holding it.
TEST(CopyStorageTree, AFifoFailsTheCopyAtOnce) {
    test::TempDir dir;
    test::write_file(dir / "src/a.png", "a");
    // Nobody opens the other end, so an ordinary blocking open for reading would wait here
    // forever.
    ASSERT_EQ(::mkfifo((dir / "src/pipe").c_str(), 0600), 0);
    std::vector<SkippedLink> skipped;
    const auto copied = copy_storage_tree(dir / "src", dir / "dst", skipped);
    ASSERT_FALSE(copied);
    EXPECT_EQ(copied.error(), "Failed to copy file: not a regular file");
}

// The report names the first 20 links and where they lead, then a count.
TEST(SkippedLinkWarnings, NameTheFirstTwentyThenCountTheRest) {
    test::TempDir dir;
    std::vector<SkippedLink> links;
    // The links exist only in this list, not on disk: the warnings are made from the recorded
    // pairs alone.
    for (int i = 0; i < 22; ++i) links.push_back({dir / ("link-" + std::to_string(i)), "/etc"});
    const auto warnings = skipped_link_warnings(links);
    ASSERT_EQ(warnings.size(), 21u);
    EXPECT_EQ(warnings[0], "Symbolic link " + (dir / "link-0").string() +
                               " -> /etc was not copied: a move copies no links and nothing they lead to");
    // Of 22 links, 20 get a line each at indexes 0 to 19, and the last line counts the other 2.
    EXPECT_EQ(warnings[20], "2 more symbolic links were not copied");
    EXPECT_TRUE(skipped_link_warnings({}).empty());
}

// Only a shortage of projects fails the validation; fewer images or backups in the target give
// warnings.
TEST(ValidateStorageMigration, CountsAndItsTwoFailures) {
    test::TempDir dir;
    const fs::path source = dir / "source";
    const fs::path target = dir / "target";
    testing::make_projects_db(source / "projects.db", 2);
    test::write_file(source / "images/a.png", "a");
    test::write_file(source / "projects/p/b.png", "b");
    test::write_file(source / "backups/db/manual__1.db", "x");

    // The target database is missing while the source has one.
    auto empty = validate_storage_migration(source, target);
    ASSERT_FALSE(empty);
    // A database that is not there counts as 0 projects, so the ordinary comparison of 0 with 2
    // fails.
    EXPECT_EQ(empty.error(), "Migration validation failed: target project count 0 is smaller than source 2");

    testing::make_projects_db(target / "projects.db", 1);
    auto fewer = validate_storage_migration(source, target);
    ASSERT_FALSE(fewer);
    EXPECT_EQ(fewer.error(), "Migration validation failed: target project count 1 is smaller than source 2");

    testing::make_projects_db(target / "projects.db", 3);
    test::write_file(target / "images/a.png", "a");
    auto passed = validate_storage_migration(source, target);
    ASSERT_TRUE(passed) << passed.error();
    EXPECT_EQ(passed->source_project_count, 2);
    EXPECT_EQ(passed->target_project_count, 3);
    // The image count takes in both images/a.png and projects/p/b.png.
    EXPECT_EQ(passed->source_image_count, 2u);
    EXPECT_EQ(passed->target_image_count, 1u);
    EXPECT_EQ(passed->source_backup_count, 1u);
    EXPECT_EQ(passed->target_backup_count, 0u);
    EXPECT_EQ(passed->warnings, (std::vector<std::string>{"Target images count 1 is smaller than source 2",
                                                          "Target backup count 0 is smaller than source 1"}));
}

TEST(ValidateStorageMigration, AMissingTargetDatabaseBesideAFullSourceFails) {
    test::TempDir dir;
    // Without a projects table the source counts 0, so comparing counts would let a target with no
    // database pass. A separate check has to catch it.
    testing::make_raw_db(dir / "source/projects.db", "CREATE TABLE other(x)");
    std::filesystem::create_directories(dir / "target");
    auto validated = validate_storage_migration(dir / "source", dir / "target");
    ASSERT_FALSE(validated);
    EXPECT_EQ(validated.error(), "Migration validation failed: target database is empty");
}

TEST(CountProjectsInDatabase, ADatabaseWithoutTheTableCountsNothing) {
    test::TempDir dir;
    testing::make_raw_db(dir / "x.db", "CREATE TABLE other(x)");
    EXPECT_EQ(count_projects_in_database(dir / "x.db").value(), 0);
    EXPECT_EQ(count_projects_in_database(dir / "missing.db").value(), 0);
    // SQLite creates a missing file on an ordinary open, so counting must avoid that.
    EXPECT_FALSE(fs::exists(dir / "missing.db"));
}

TEST(CountFilesInDirectory, CountsOnlyRegularFilesDirectlyInside) {
    test::TempDir dir;
    test::write_file(dir / "db/a.db", "a");
    test::write_file(dir / "db/sub/b.db", "b");
    fs::create_symlink(dir / "db/a.db", dir / "db/link.db");
    // Only a.db counts: link.db is a link and b.db lies one folder down.
    EXPECT_EQ(count_files_in_directory(dir / "db").value(), 1u);
    EXPECT_EQ(count_files_recursive(dir / "db").value(), 3u);  // the link to a file counts there
}

}  // namespace
}  // namespace quorvane::relocation
