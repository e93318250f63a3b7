// The managed skill store: the file walk, text reads, slugs, allocation,
// deletion and the resource reader's checks.
#include "extensions/skills/skill_store.hpp"

#include <unistd.h>

#include <chrono>
#include <future>

#include <sys/stat.h>

#include "extensions/skill_fixture.hpp"

namespace quorvane::extensions::test {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// Runs the store's functions on real folders and compares whole results and exact error texts, so
// a reworded message fails here just as a changed rule does. The listing, text and loading tests
// work on plain folders outside the store. The deletion and resource tests first pass a source
// folder through import_folder, then address the folder it returns, by path or by its last name
// under the managed root. Where a FIFO stands in for a file, the call runs on a thread of its own
// so that the wait for it has a bound.
class SkillStoreTest : public SkillFixture {};

// --- the walk ---------------------------------------------------------------

struct WalkCase {
    // Labels the trace and also names the case's folder, so two cases must not share a name: the
    // second would list the first one's files as well.
    const char* name;
    std::vector<std::string> files;  // created, each holding "x"
    // Compared by position, so this is the order the listing must return and not just its members.
    std::vector<std::string> expected;
};

// The order is by the bytes of the whole relative path. In "a.md" against "a/b.md" the second byte
// decides, 0x2E before 0x2F. Sorting folder by folder on entry names would put the folder "a"
// before "a.md" and turn that pair round. "B" (0x42) precedes "a" (0x61), and "é" starts with
// 0xC3, so it comes last. Skipped folder names match with their exact case and at depth too, as
// keep/node_modules shows.
TEST_F(SkillStoreTest, ListingWalksAndSortsByTheRules) {
    const std::vector<WalkCase> cases{
        {"only SKILL.md", {"SKILL.md"}, {"SKILL.md"}},
        {"nested before shallow by bytes", {"b.md", "a/z.md"}, {"a/z.md", "b.md"}},
        {"dot sorts before slash", {"a.md", "a/b.md"}, {"a.md", "a/b.md"}},
        {"upper case before lower, UTF-8 last", {"é.md", "a.md", "B.md"}, {"B.md", "a.md", "é.md"}},
        {"prefix first", {"ab", "a"}, {"a", "ab"}},
        {"skip names are exact",
         {".git/x", "dist/x", "build/x", ".venv/x", "target/x", "__pycache__/x", "node_modules/x", "Build/x", "DIST/x",
          "keep/node_modules/x", "keep/y"},
         {"Build/x", "DIST/x", "keep/y"}},
        {"deep paths", {"a/b/c/d/e.txt"}, {"a/b/c/d/e.txt"}},
    };
    for (const WalkCase& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path folder = outside(c.name);
        for (const auto& file : c.files) write_file(folder / file, "x");
        auto files = list_skill_files(folder);
        // Has to stop the test rather than go on, since the next line dereferences the result.
        ASSERT_TRUE(files) << files.error();
        EXPECT_THAT(*files, ElementsAreArray(c.expected));
    }
}

TEST_F(SkillStoreTest, ListingSkipsLinksAndEmptyFolders) {
    const fs::path folder = outside("links");
    write_file(folder / "SKILL.md", "x");
    // A real file behind both links: if the walk followed either one, file-link.md or
    // folder-link/secret.md would show up in the result.
    write_file(outside("elsewhere/secret.md"), "x");
    fs::create_directories(folder / "empty/deeper");
    fs::create_symlink(outside("elsewhere/secret.md"), folder / "file-link.md");
    fs::create_directory_symlink(outside("elsewhere"), folder / "folder-link");
    // A link to nothing must be passed over like the others and must not make the whole listing
    // fail.
    fs::create_symlink(folder / "missing", folder / "dangling");
    auto files = list_skill_files(folder);
    ASSERT_TRUE(files) << files.error();
    EXPECT_THAT(*files, ElementsAre("SKILL.md"));
}

// The limit is on the total of the tree: 250 files at the top and 250 two levels down make exactly
// 500, which is still accepted. A count kept per folder would miss the excess below.
TEST_F(SkillStoreTest, ListingStopsAtFiveHundredFilesAcrossDepths) {
    const fs::path folder = outside("many");
    for (int i = 0; i < 250; ++i) write_file(folder / ("f" + std::to_string(i)), "");
    for (int i = 0; i < 250; ++i) write_file(folder / "sub/deeper" / ("g" + std::to_string(i)), "");
    auto files = list_skill_files(folder);
    ASSERT_TRUE(files) << files.error();
    EXPECT_EQ(files->size(), 500u);

    // The 501st file turns the whole listing into an error; the result is not cut off at 500.
    write_file(folder / "sub/one-more", "");
    EXPECT_EQ(list_skill_files(folder).error(), "Skill folder contains more than 500 files.");
}

TEST_F(SkillStoreTest, ListingAMissingFolderNamesTheCause) {
    // The folder is only named here and not created, so the cause is ENOENT, which is error 2.
    EXPECT_EQ(list_skill_files(outside("nowhere")).error(),
              "Failed to read skill folder: No such file or directory (os error 2)");
}

// --- text files -------------------------------------------------------------

TEST_F(SkillStoreTest, TextFilesAreReadUpToOneMebibyteOfUtf8) {
    const fs::path exact = outside("exact.md");
    // Exactly at the limit is still read; the next file, one byte longer, is refused.
    write_file(exact, std::string(kSkillTextLimit, 'a'));
    auto text = read_skill_text_file(exact, "SKILL.md");
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(text->size(), kSkillTextLimit);

    const fs::path over = outside("over.md");
    write_file(over, std::string(kSkillTextLimit + 1, 'a'));
    // The second argument is the name used in messages: the file is over.md, yet the error speaks
    // of SKILL.md.
    EXPECT_EQ(read_skill_text_file(over, "SKILL.md").error(), "SKILL.md is too large to read.");

    const fs::path bom = outside("bom.md");
    // A byte order mark is valid UTF-8 and stays in the text, so callers receive those three bytes
    // in front of the content.
    write_file(bom, "\xEF\xBB\xBFhello");
    EXPECT_EQ(read_skill_text_file(bom, "Skill file").value(), "\xEF\xBB\xBFhello");

    const fs::path latin1 = outside("latin1.md");
    // 0xE9 is "é" in Latin-1, but in UTF-8 it opens a three-byte sequence, which the end of the
    // file cuts short.
    write_file(latin1, "caf\xE9");
    EXPECT_EQ(read_skill_text_file(latin1, "storyboard.skill.json").error(),
              "Failed to read storyboard.skill.json: stream did not contain valid UTF-8");

    EXPECT_EQ(read_skill_text_file(outside("missing.md"), "SKILL.md").error(),
              "Failed to read SKILL.md metadata: No such file or directory (os error 2)");
    // A folder can be opened for reading on Linux, so this wording has to come from a check of the
    // file's type.
    fs::create_directories(outside("a-folder.md"));
    EXPECT_EQ(read_skill_text_file(outside("a-folder.md"), "SKILL.md").error(),
              "Failed to read SKILL.md: not a regular file");
}

// A FIFO under the name SKILL.md would block a plain open until some writer
// came; the main thread must answer at once instead.
TEST_F(SkillStoreTest, AFifoNamedSkillMdAnswersAtOnce) {
    const fs::path folder = outside("fifo");
    fs::create_directories(folder);
    ASSERT_EQ(::mkfifo((folder / "SKILL.md").c_str(), 0600), 0);
    // The async policy matters: a deferred call would not start until get, and wait_for would
    // never report it ready.
    auto answer = std::async(std::launch::async, [&] { return load_local_skill_directory(folder); });
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the read hung";
    EXPECT_EQ(answer.get().error(), "Failed to read SKILL.md: not a regular file");
}

TEST_F(SkillStoreTest, LoadingGivesTheRecordOfTheFolder) {
    const fs::path folder = make_source_skill("Loaded", "# Loaded\n");
    // Present but empty: the record must hold an empty string here, and no value once the file is
    // removed below.
    write_file(folder / "storyboard.skill.json", "");
    write_file(folder / "refs/notes.txt", "n");
    auto directory = load_local_skill_directory(folder);
    ASSERT_TRUE(directory) << directory.error();
    EXPECT_EQ(directory->local_path, folder.string());
    EXPECT_EQ(directory->entry, "SKILL.md");
    // Byte order again: "S" (0x53), "r" (0x72), "s" (0x73).
    EXPECT_THAT(directory->files, ElementsAre("SKILL.md", "refs/notes.txt", "storyboard.skill.json"));
    EXPECT_EQ(directory->skill_markdown, "# Loaded\n");
    EXPECT_EQ(directory->runtime_config_text, std::optional<std::string>(""));

    fs::remove(folder / "storyboard.skill.json");
    EXPECT_EQ(load_local_skill_directory(folder)->runtime_config_text, std::nullopt);
    // The other file stays, so the folder is not empty when it is refused; the missing SKILL.md
    // alone decides.
    fs::remove(folder / "SKILL.md");
    EXPECT_EQ(load_local_skill_directory(folder).error(), "Skill folder must contain SKILL.md.");
}

// --- slugs and allocation ---------------------------------------------------

TEST(SkillSlug, FollowsTheCharacterRules) {
    struct Case {
        std::string name;
        std::string slug;
    };
    // A run of other characters becomes one hyphen, so " & " gives a single "-", while hyphens and
    // underscores already in the name are kept, as in "a--b". Hyphens at the ends are cut, and a
    // name with nothing left becomes "skill". The cut to 64 characters comes before the last trim:
    // "x", 62 "y" and a hyphen make 64, and losing that hyphen leaves 63. The last row keeps 64
    // characters in 66 bytes.
    const std::vector<Case> cases{
        {"  Mood & Tone!  ", "Mood-Tone"},
        {"___", "___"},
        {"a--b", "a--b"},
        {"-lead and trail-", "lead-and-trail"},
        {"!!!", "skill"},
        {"", "skill"},
        {"\u3000", "skill"},
        {std::string(100, 'x'), std::string(64, 'x')},
        {"分镜 脚本", "分镜-脚本"},
        {"Café au lait", "Café-au-lait"},
        {"Cafe\u0301 x", "Cafe-x"},  // a combining acute accent is no letter
        {"कि", "कि"},                // a vowel sign counts as alphabetic
        {"नमस्ते", "नमस-ते"},           // the virama does not
        {"step ① ⅳ", "step-①-ⅳ"},    // other and letter numbers count
        {"a😀b", "a-b"},
        {"x" + std::string(62, 'y') + "!!tail", "x" + std::string(62, 'y')},  // 64 with the hyphen, trimmed
        {std::string(63, 'y') + "分镜", std::string(63, 'y') + "分"},         // characters, not bytes
    };
    for (const Case& c : cases) EXPECT_EQ(skill_slug(c.name), c.slug) << c.name;
}

TEST_F(SkillStoreTest, AllocationPassesOverTakenNames) {
    const fs::path root = managed_skill_root(app()).value();
    const fs::path first = allocate_managed_skill_folder(root, "Camera moves").value();
    EXPECT_EQ(first.parent_path(), root);
    EXPECT_TRUE(first.filename().string().starts_with("Camera-moves-"));
    // The last part of the name is the attempt number, which starts at 0.
    EXPECT_TRUE(first.filename().string().ends_with("-0"));
    EXPECT_TRUE(fs::is_directory(first)) << "allocation takes the folder by making it";

    const fs::path second = allocate_managed_skill_folder(root, "Camera moves").value();
    EXPECT_NE(second, first);
    // Within the same millisecond the attempt number moves on.
    const std::string stem = first.filename().string();
    // Dropping the final "0" leaves all of the name before the attempt number. If the second
    // folder shares that, only the number can differ and it must be 1; if the clock moved on in
    // between, the inequality above is the whole check.
    if (second.filename().string().starts_with(stem.substr(0, stem.size() - 1))) {
        EXPECT_EQ(second.filename().string(), stem.substr(0, stem.size() - 1) + "1");
    }
}

// --- deletion ----------------------------------------------------------------

TEST_F(SkillStoreTest, DeletionTouchesOnlyDirectChildrenOfTheRoot) {
    const fs::path root = managed_skill_root(app()).value();
    const fs::path skill = import_folder(make_source_skill("Doomed"));
    fs::create_directories(skill / "nested");
    const fs::path stranger = make_source_skill("Stranger");
    write_file(outside("target/keep.md"), "x");
    // By its path this is a direct child of the root, so comparing the parent's text alone would
    // accept it.
    fs::create_directory_symlink(outside("target"), root / "link-out");

    struct Case {
        const char* name;
        fs::path path;
    };
    const std::vector<Case> refused{
        {"outside the store", stranger},
        {"the root itself", root},
        {"a folder inside a skill", skill / "nested"},
        {"missing", root / "missing"},
        {"a link in the root that leads out", root / "link-out"},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        // A refusal is the value false and not an error, and a missing folder gets the same
        // answer.
        EXPECT_EQ(delete_managed_skill_folder(root, c.path), base::Result<bool>(false));
    }
    EXPECT_TRUE(fs::exists(stranger / "SKILL.md"));
    EXPECT_TRUE(fs::exists(skill / "nested"));
    EXPECT_TRUE(fs::exists(outside("target/keep.md")));

    // The same skill whose nested folder was refused above is now accepted, and is removed
    // together with its contents.
    EXPECT_EQ(delete_managed_skill_folder(root, skill), base::Result<bool>(true));
    EXPECT_FALSE(fs::exists(skill));
}

// --- resources ---------------------------------------------------------------

TEST_F(SkillStoreTest, ResourceReaderChecksEachStepWithItsText) {
    const fs::path source = make_source_skill("Res");
    // These files go into the source before the import, because the reads below look in the
    // imported folder.
    write_file(source / "refs/guide.md", "guide");
    write_file(source / "refs/LOUD.MD", "loud");
    write_file(source / "refs/data.json", "{}");
    write_file(source / "refs/image.png", "png");
    write_file(source / "refs/big.txt", std::string(kSkillTextLimit + 1, 'a'));
    write_file(source / "refs/latin1.txt", "caf\xE9");
    // A name that is only a dot and letters has no extension by the std::filesystem rules, so this
    // one counts as unsupported although it ends in ".md".
    write_file(source / "refs/.md", "dotfile");
    const fs::path skill = import_folder(source);
    const std::string id = skill.filename().string();
    const fs::path root = managed_root();
    // A package that is a link out of the store, and a resource that is a
    // link into another skill.
    fs::create_directory_symlink(make_source_skill("Elsewhere"), root / "alias");
    // The link's target lies inside the managed root but in another package, so a resource has to
    // be held to its own package and not merely to the store.
    const fs::path other = import_folder(make_source_skill("Other"));
    write_file(other / "private.md", "private");
    fs::create_symlink(other / "private.md", skill / "refs/escape.md");

    struct Case {
        std::string package;
        std::string relative;
        std::string expected;  // the text, or "error: " and the error
    };
    // Backslashes count as separators even on Linux, where they are legal in file names:
    // "refs\guide.md" is read and "refs/..\SKILL.md" is refused. A ".." part is refused by the
    // text alone, even where the path would end inside the same package, as "../" plus the id
    // does. An empty path and a folder get the same "Unsafe" answer as an escape.
    const std::vector<Case> cases{
        {id, "refs/guide.md", "guide"},
        {id, "./refs/guide.md", "guide"},
        {id, "refs\\guide.md", "guide"},
        {id, "refs//guide.md", "guide"},
        {id, "refs/LOUD.MD", "loud"},
        {id, "refs/data.json", "{}"},
        {"..", "SKILL.md", "error: Invalid Skill package identifier"},
        {".", "SKILL.md", "error: Invalid Skill package identifier"},
        {"", "SKILL.md", "error: Invalid Skill package identifier"},
        {id + "/refs", "guide.md", "error: Invalid Skill package identifier"},
        {id + "\\refs", "guide.md", "error: Invalid Skill package identifier"},
        {"C:", "SKILL.md", "error: Invalid Skill package identifier"},
        {id, "../" + id + "/SKILL.md", "error: Unsafe Skill resource: ../" + id + "/SKILL.md"},
        {id, "refs/..\\SKILL.md", "error: Unsafe Skill resource: refs/..\\SKILL.md"},
        {id, "\\refs\\guide.md", "error: Unsafe Skill resource: \\refs\\guide.md"},
        {id, "/etc/passwd", "error: Unsafe Skill resource: /etc/passwd"},
        {id, "C:guide.md", "error: Unsafe Skill resource: C:guide.md"},
        {"not-imported", "SKILL.md", "error: Imported Skill package is missing"},
        {"alias", "SKILL.md", "error: Skill package is outside managed storage"},
        {id, "refs/missing.md", "error: Skill resource is missing: refs/missing.md"},
        {id, "refs/escape.md", "error: Unsafe Skill resource: refs/escape.md"},
        {id, "refs", "error: Unsafe Skill resource: refs"},
        {id, "", "error: Unsafe Skill resource: "},
        {id, "refs/image.png", "error: Unsupported text resource: refs/image.png"},
        {id, "refs/.md", "error: Unsupported text resource: refs/.md"},
        {id, "refs/big.txt", "error: Skill resource exceeds 1 MiB: refs/big.txt"},
        {id, "refs/latin1.txt", "error: Cannot read Skill resource as UTF-8: refs/latin1.txt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.package + " | " + c.relative);
        auto text = read_local_skill_resource(app(), c.package, c.relative);
        // The prefix keeps the two outcomes apart, so a file whose text equalled an error message
        // could not pass for that error.
        EXPECT_EQ(text ? *text : "error: " + text.error(), c.expected);
    }
}

TEST_F(SkillStoreTest, AFifoResourceIsRefusedAtOnce) {
    const fs::path skill = import_folder(make_source_skill("Pipe"));
    // The ".md" ending is a supported one, so the refusal has to come from the file's type.
    ASSERT_EQ(::mkfifo((skill / "pipe.md").c_str(), 0600), 0);
    auto answer = std::async(std::launch::async,
                             [&] { return read_local_skill_resource(app(), skill.filename().string(), "pipe.md"); });
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the read hung";
    // The resource reader reports a FIFO in its own words, not with the "not a regular file" that
    // loading a folder gives.
    EXPECT_EQ(answer.get().error(), "Unsafe Skill resource: pipe.md");
}

}  // namespace
}  // namespace quorvane::extensions::test
