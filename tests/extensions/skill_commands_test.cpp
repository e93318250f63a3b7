// The seven local skill commands, called as the page calls them.
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <future>

#include <sys/stat.h>

#include "base/time.hpp"
#include "extensions/skill_fixture.hpp"

namespace quorvane::extensions::test {
namespace {

using quorvane::test::read_file;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Drives the local skill commands against real folders in a temporary environment and compares
// answers, exact error texts and what is on disk afterwards. Sources are made under outside(),
// imports copy them into the managed store, and the localPath of the answer leads on to the saving
// and deleting checks. A refused import must leave no folder, and a refused save must leave
// SKILL.md as it was. The step-by-step save failures go past the commands and call
// save_skill_markdown with operations that fail on request.
class SkillCommandsTest : public SkillFixture {};

// Spells out the expected header independently of the code under test. The name goes in as given,
// so callers must pass it already escaped for the double quotes.
std::string front_matter(std::string_view escaped_name) {
    return "---\nname: \"" + std::string(escaped_name) +
           "\"\ndescription: \"本地导入的创作 Skill\"\nversion: \"1.0.0\"\ncategory: \"local\"\n---\n\n";
}

// --- importing a file --------------------------------------------------------

TEST_F(SkillCommandsTest, ImportingSkillMdNamesTheSkillAfterItsFolder) {
    write_file(outside("Camera/SKILL.md"), "Pan slowly.\n");
    // The clock is read on both sides of the call, so the time in the folder name and scannedAt
    // can be bounded without a fake clock.
    const std::int64_t before = base::current_time_millis();
    const codec::Json skill =
        calls.ok("import_local_skill_file", {{"path", " " + outside("Camera/SKILL.md").string() + "\n"}});
    const std::int64_t after = base::current_time_millis();

    const fs::path local_path = skill["localPath"].get<std::string>();
    EXPECT_EQ(local_path.parent_path(), managed_root());
    const std::string name = local_path.filename().string();
    ASSERT_TRUE(name.starts_with("Camera-")) << name;
    ASSERT_TRUE(name.ends_with("-0")) << name;
    // "Camera-" takes 7 characters and "-0" takes 2, so size minus 9 is the length of the time
    // between them. For "Camera-1700000000000-0" that is 22 - 9 = 13 digits. The cut is only right
    // once the asserts above have confirmed both ends.
    const std::int64_t stamp = std::stoll(name.substr(7, name.size() - 9));
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, after);

    EXPECT_EQ(skill["entry"], "SKILL.md");
    EXPECT_EQ(skill["files"], codec::Json::array({"SKILL.md"}));
    EXPECT_EQ(skill["skillMarkdown"], front_matter("Camera") + "Pan slowly.\n");
    EXPECT_TRUE(skill["runtimeConfigText"].is_null());
    EXPECT_GE(skill["scannedAt"].get<std::int64_t>(), before);
    EXPECT_LE(skill["scannedAt"].get<std::int64_t>(), after);
    EXPECT_EQ(read_file(local_path / "SKILL.md"), front_matter("Camera") + "Pan slowly.\n");
    EXPECT_EQ(read_file(outside("Camera/SKILL.md")), "Pan slowly.\n") << "the source stays";
}

TEST_F(SkillCommandsTest, FrontMatterIsGeneratedByteForByte) {
    struct Case {
        const char* name;
        std::string file;  // under outside()
        std::string content;
        std::string stored;
    };
    // In the first row the name a\b"c must be stored as a\\b\"c. Escaping quotes first would go
    // wrong, since the backslash added before the quote would then be doubled too. Leading
    // byte-order marks, even two, are skipped when looking for the opening dashes, yet stay in the
    // stored text. A leading space is not skipped, so " ---" gets a generated header.
    const std::vector<Case> cases{
        {"escapes backslashes, then quotes", "a\\b\"c.md", "body", front_matter("a\\\\b\\\"c") + "body"},
        {"keeps a byte-order mark after the front matter", "bom.txt", "\xEF\xBB\xBFtext",
         front_matter("bom") + "\xEF\xBB\xBFtext"},
        {"keeps existing front matter", "own.md", "---\nname: x\n---\n", "---\nname: x\n---\n"},
        {"keeps front matter after byte-order marks", "own-bom.md", "\xEF\xBB\xBF\xEF\xBB\xBF---\nx",
         "\xEF\xBB\xBF\xEF\xBB\xBF---\nx"},
        {"dashes not at the start", "late.md", " ---\n", front_matter("late") + " ---\n"},
        {"skill.txt takes the folder name", "Mood & Tone/skill.txt", "x", front_matter("Mood & Tone") + "x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(outside(c.file), c.content);
        const codec::Json skill = calls.ok("import_local_skill_file", {{"path", outside(c.file).string()}});
        EXPECT_EQ(skill["skillMarkdown"], c.stored);
        EXPECT_EQ(read_file(fs::path(skill["localPath"].get<std::string>()) / "SKILL.md"), c.stored);
    }
}

TEST_F(SkillCommandsTest, ImportingAFileRefusesWhatIsNoSkillText) {
    write_file(outside("Notes.TXT"), "fine");
    write_file(outside("notes.markdown"), "x");
    write_file(outside("noext"), "x");
    // A name that is only ".md" counts as a file without an extension, as std::filesystem also
    // sees it.
    write_file(outside(".md"), "x");
    write_file(outside("blank.md"), "  \n\t\r\n\u3000");
    write_file(outside("latin1.md"), "caf\xE9");
    fs::create_directories(outside("folder.md"));
    struct Case {
        std::string path;
        std::string error;
    };
    const std::vector<Case> cases{
        {outside("notes.markdown"), "Only .md and .txt Skill files can be imported."},
        {outside("noext"), "Only .md and .txt Skill files can be imported."},
        {outside(".md"), "Only .md and .txt Skill files can be imported."},
        {outside("folder.md"), "Skill import path must be a Markdown or text file."},
        {outside("blank.md"), "Skill file cannot be empty."},
        {outside("latin1.md"), "Failed to read Skill file: stream did not contain valid UTF-8"},
        {outside("missing.md"), "Failed to resolve Skill file: No such file or directory (os error 2)"},
    };
    for (const Case& c : cases) EXPECT_EQ(calls.error("import_local_skill_file", {{"path", c.path}}), c.error);
    EXPECT_THAT(managed_names(), IsEmpty());
    // The upper-case extension shows that the match ignores case. This import comes after the
    // check for an empty store because it does create a folder.
    EXPECT_TRUE(calls.call("import_local_skill_file", {{"path", outside("Notes.TXT").string()}}).ok);
}

// The text fits the read limit but not, with the front matter, the save limit:
// the new folder must go again.
TEST_F(SkillCommandsTest, AFileImportThatFailsLateLeavesNoFolder) {
    write_file(outside("huge.md"), std::string(kSkillTextLimit, 'a'));
    EXPECT_EQ(calls.error("import_local_skill_file", {{"path", outside("huge.md").string()}}),
              "SKILL.md is too large to save.");
    EXPECT_THAT(managed_names(), IsEmpty());
}

TEST_F(SkillCommandsTest, TheSameFileImportedTwiceGivesTwoFolders) {
    write_file(outside("Twice/SKILL.md"), "x");
    // Both calls are started before either answer is awaited, so they may fall in the same
    // millisecond, and the time in the folder name alone could not keep them apart.
    auto first = host.client().invoke_value("import_local_skill_file", {{"path", outside("Twice/SKILL.md").string()}});
    auto second = host.client().invoke_value("import_local_skill_file", {{"path", outside("Twice/SKILL.md").string()}});
    ASSERT_TRUE(first.get().ok);
    ASSERT_TRUE(second.get().ok);
    EXPECT_EQ(managed_names().size(), 2u);
}

// --- importing a folder -------------------------------------------------------

TEST_F(SkillCommandsTest, ImportingAFolderCopiesOnlyListedFiles) {
    const fs::path source = make_source_skill("Storyboard kit", "# Kit\n");
    write_file(source / "storyboard.skill.json", "{\"a\":1}");
    write_file(source / "examples/one.md", "1");
    write_file(source / "node_modules/dep/index.js", "x");
    write_file(source / "build/out.txt", "x");
    // sub holds nothing but a skipped folder, so it must not appear in the copy, not even as an
    // empty folder.
    write_file(source / "sub/.git/HEAD", "x");
    write_file(outside("secret.txt"), "secret");
    fs::create_symlink(outside("secret.txt"), source / "linked.txt");
    // outside() contains the source itself, so following this link would lead back into the folder
    // being copied, again and again.
    fs::create_directory_symlink(outside(), source / "linked-folder");

    const codec::Json skill = calls.ok("import_local_skill_directory", {{"path", "\t" + source.string() + " "}});
    const fs::path copy = skill["localPath"].get<std::string>();
    EXPECT_EQ(copy.parent_path(), managed_root());
    EXPECT_TRUE(copy.filename().string().starts_with("Storyboard-kit-"));
    EXPECT_EQ(skill["files"], codec::Json::array({"SKILL.md", "examples/one.md", "storyboard.skill.json"}));
    EXPECT_EQ(skill["runtimeConfigText"], "{\"a\":1}");
    EXPECT_EQ(skill["skillMarkdown"], "# Kit\n");
    EXPECT_FALSE(fs::exists(copy / "node_modules"));
    EXPECT_FALSE(fs::exists(copy / "build"));
    EXPECT_FALSE(fs::exists(copy / "sub"));
    // symlink_status looks at the link itself. Plain exists() follows links and would also report
    // false for a copied link whose target is missing.
    EXPECT_FALSE(fs::exists(fs::symlink_status(copy / "linked.txt")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(copy / "linked-folder")));
    // The source is as it was.
    EXPECT_TRUE(fs::is_symlink(source / "linked.txt"));
    EXPECT_EQ(read_file(source / "node_modules/dep/index.js"), "x");
}

TEST_F(SkillCommandsTest, ImportingAFolderRefusesBeforeCreatingAnything) {
    const fs::path without = outside("Without");
    write_file(without / "README.md", "x");
    const fs::path crowded = make_source_skill("Crowded");
    // The 500 files and the SKILL.md made above give 501, one more than the cap allows.
    for (int i = 0; i < 500; ++i) write_file(crowded / ("f" + std::to_string(i)), "");
    write_file(outside("plain.md"), "x");
    struct Case {
        std::string path;
        std::string error;
    };
    const std::vector<Case> cases{
        {without, "Skill folder must contain SKILL.md."},
        {crowded, "Skill folder contains more than 500 files."},
        {outside("plain.md"), "Skill path must be a folder."},
        {outside("nowhere"), "Skill folder does not exist."},
    };
    for (const Case& c : cases) EXPECT_EQ(calls.error("import_local_skill_directory", {{"path", c.path}}), c.error);
    EXPECT_THAT(managed_names(), IsEmpty());
}

// A sparse file costs the disk only its data; its copy must not cost more,
// and one too large for a skill is refused by name of the cap.
TEST_F(SkillCommandsTest, SparseFilesKeepTheirHolesAndTooLargeOnesAreRefused) {
    // truncate sets the size without writing data, which leaves a hole, and only the given bytes
    // are then written at data_at. The file is reopened with r+b because a w mode would cut it
    // back to zero length. A failed ASSERT leaves only the lambda, which must return nothing for
    // that macro.
    const auto make_sparse = [](const fs::path& path, off_t size, std::string_view data, off_t data_at) {
        write_file(path, "");
        ASSERT_EQ(::truncate(path.c_str(), size), 0);
        std::FILE* out = std::fopen(path.c_str(), "r+b");
        ASSERT_NE(out, nullptr);
        ASSERT_EQ(std::fseek(out, data_at, SEEK_SET), 0);
        ASSERT_EQ(std::fwrite(data.data(), 1, data.size(), out), data.size());
        std::fclose(out);
    };
    // st_blocks counts units of 512 bytes on Linux whatever the block size of the file system, so
    // this gives the space in use, not the length.
    const auto allocated = [](const fs::path& path) {
        struct stat info {};
        EXPECT_EQ(::stat(path.c_str(), &info), 0);
        return std::uint64_t(info.st_blocks) * 512;
    };

    const fs::path big = make_source_skill("Big");
    // 512 MiB long with only its last 4 bytes written, against a cap of 64 MiB: the length
    // decides, not the space used.
    make_sparse(big / "weights.bin", off_t{512} << 20, "tail", (off_t{512} << 20) - 4);
    EXPECT_EQ(calls.error("import_local_skill_directory", {{"path", big.string()}}),
              "Failed to copy Skill file weights.bin: file is larger than the limit of 67108864 bytes");
    EXPECT_THAT(managed_names(), IsEmpty());

    const fs::path holed = make_source_skill("Holed");
    // 48 MiB stays under the cap. The six bytes at 20 MiB leave a hole on either side, so the copy
    // has to cope with one at the start and one at the end.
    make_sparse(holed / "data.bin", off_t{48} << 20, "middle", off_t{20} << 20);
    const codec::Json skill = calls.ok("import_local_skill_directory", {{"path", holed.string()}});
    const fs::path copy = fs::path(skill["localPath"].get<std::string>()) / "data.bin";
    // A copy that wrote the zeros out would keep the length and content but take about 48 MiB
    // instead of less than 1 MiB, so length, space and content are each checked.
    EXPECT_EQ(fs::file_size(copy), std::uint64_t{48} << 20);
    EXPECT_LT(allocated(copy), std::uint64_t{1} << 20);
    EXPECT_EQ(read_file(copy), read_file(holed / "data.bin"));
}

// The copy succeeds but reading it back does not: the copy must go again.
TEST_F(SkillCommandsTest, AFolderImportThatFailsLateLeavesNoFolder) {
    const fs::path source = make_source_skill("BadConfig");
    write_file(source / "storyboard.skill.json", "caf\xE9");
    EXPECT_EQ(calls.error("import_local_skill_directory", {{"path", source.string()}}),
              "Failed to read storyboard.skill.json: stream did not contain valid UTF-8");
    EXPECT_THAT(managed_names(), IsEmpty());
}

// --- reading ----------------------------------------------------------------

TEST_F(SkillCommandsTest, ReadingAFolderWorksOutsideTheStore) {
    const fs::path source = make_source_skill("Anywhere", "# A\n");
    const codec::Json skill = calls.ok("read_local_skill_directory", {{"path", " " + source.string()}});
    EXPECT_EQ(skill["localPath"], fs::canonical(source).string());
    EXPECT_EQ(skill["skillMarkdown"], "# A\n");
    EXPECT_EQ(calls.error("read_local_skill_directory", {{"path", outside("Anywhere/SKILL.md").string()}}),
              "Skill path must be a folder.");
}

TEST_F(SkillCommandsTest, ReadingAResourceAnswersItsText) {
    const fs::path source = make_source_skill("Res");
    write_file(source / "refs/guide.md", "guide");
    const fs::path skill = import_folder(source);
    EXPECT_EQ(calls.ok("read_local_skill_resource",
                       {{"packageId", skill.filename().string()}, {"relativePath", "refs/guide.md"}}),
              "guide");
    // Neither argument is trimmed.
    EXPECT_EQ(calls.error("read_local_skill_resource",
                          {{"packageId", skill.filename().string()}, {"relativePath", " refs/guide.md"}}),
              "Skill resource is missing:  refs/guide.md");
}

// --- saving SKILL.md ----------------------------------------------------------

TEST_F(SkillCommandsTest, WritingReplacesSkillMdAndLeavesNoHelperFiles) {
    const fs::path skill = import_folder(make_source_skill("Edit", "old"));
    // The path is trimmed but the content is not: its leading spaces and closing newline must
    // reach the disk unchanged.
    const codec::Json saved =
        calls.ok("write_local_skill_markdown", {{"path", skill.string() + " "}, {"content", "  new text\n"}});
    EXPECT_EQ(saved["skillMarkdown"], "  new text\n");
    EXPECT_EQ(read_file(skill / "SKILL.md"), "  new text\n");
    EXPECT_FALSE(fs::exists(skill / "SKILL.md.tmp"));
    EXPECT_FALSE(fs::exists(skill / "SKILL.md.bak"));

    // A stale backup from an earlier failed save goes; a missing SKILL.md is made.
    write_file(skill / "SKILL.md.bak", "stale");
    fs::remove(skill / "SKILL.md");
    EXPECT_TRUE(calls.call("write_local_skill_markdown", {{"path", skill.string()}, {"content", "again"}}).ok);
    EXPECT_EQ(read_file(skill / "SKILL.md"), "again");
    EXPECT_FALSE(fs::exists(skill / "SKILL.md.bak"));
}

TEST_F(SkillCommandsTest, WritingRefusesBadTextAndForeignFolders) {
    const fs::path skill = import_folder(make_source_skill("Keep", "old"));
    const fs::path legacy = make_source_skill("Legacy", "legacy");
    fs::create_directories(skill / "nested");
    write_file(skill / "nested/SKILL.md", "nested");
    struct Case {
        fs::path path;
        std::string content;
        std::string error;
    };
    // The limit is tested from both sides: one character over is refused here, exactly the limit
    // is accepted at the end. The nested folder lies inside the store but not directly under its
    // root, so it gets the same answer as a folder outside.
    const std::vector<Case> cases{
        {skill, " \n\t", "SKILL.md cannot be empty."},
        {skill, std::string(kSkillMarkdownSaveLimit + 1, 'a'), "SKILL.md is too large to save."},
        {legacy, "new", "This legacy Skill is outside app storage. Re-import it before editing."},
        {skill / "nested", "new", "This legacy Skill is outside app storage. Re-import it before editing."},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(calls.error("write_local_skill_markdown", {{"path", c.path.string()}, {"content", c.content}}),
                  c.error);
    }
    // These reads must come before the last save, which replaces the "old" text they look for.
    EXPECT_EQ(read_file(skill / "SKILL.md"), "old");
    EXPECT_EQ(read_file(legacy / "SKILL.md"), "legacy");
    EXPECT_FALSE(fs::exists(legacy / "SKILL.md.tmp"));
    EXPECT_EQ(read_file(skill / "nested/SKILL.md"), "nested");
    EXPECT_TRUE(calls
                    .call("write_local_skill_markdown",
                          {{"path", skill.string()}, {"content", std::string(kSkillMarkdownSaveLimit, 'a')}})
                    .ok);
}

// Whatever an earlier save or someone else left at SKILL.md.tmp goes as a
// name; the save never writes through it.
TEST_F(SkillCommandsTest, WritingNeverFollowsWhatHoldsTheTemporaryName) {
    const fs::path skill = import_folder(make_source_skill("Planted", "old"));
    const fs::path victim = outside("victim.txt");
    const fs::path missing = outside("not-made.txt");
    struct Case {
        std::string name;
        std::function<void(const fs::path& tmp)> plant;
    };
    // Opening the name for writing would change the victim through the first link and create the
    // missing file through the second. The 9000-byte file is longer than the new text, so writing
    // over it without emptying it would leave old bytes at the end.
    const std::vector<Case> cases{
        {"link to a file outside", [&](const fs::path& tmp) { fs::create_symlink(victim, tmp); }},
        {"dangling link", [&](const fs::path& tmp) { fs::create_symlink(missing, tmp); }},
        {"stale file", [&](const fs::path& tmp) { write_file(tmp, std::string(9000, 'x')); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(victim, "precious");
        c.plant(skill / "SKILL.md.tmp");
        const codec::Json saved =
            calls.ok("write_local_skill_markdown", {{"path", skill.string()}, {"content", "new " + c.name}});
        EXPECT_EQ(saved["skillMarkdown"], "new " + c.name);
        EXPECT_EQ(read_file(victim), "precious");
        EXPECT_FALSE(fs::exists(fs::symlink_status(missing)));
        // If the planted link were kept and renamed into place, SKILL.md would become a link
        // itself. Reading it could still give the right text, so its own type is checked.
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(skill / "SKILL.md")));
        EXPECT_EQ(read_file(skill / "SKILL.md"), "new " + c.name);
        EXPECT_FALSE(fs::exists(fs::symlink_status(skill / "SKILL.md.tmp")));
    }
}

// A link at SKILL.md.bak (left by a crash or planted) goes as a name too:
// the save neither fails on it nor leaves its temporary behind.
TEST_F(SkillCommandsTest, WritingClearsALinkAtTheBackupName) {
    const fs::path skill = import_folder(make_source_skill("Backed", "old"));
    const fs::path victim = outside("backup-victim.txt");
    write_file(victim, "precious");
    // The first link dangles: a check that follows links reports nothing there, although the name
    // is taken and making a hard link under it would fail. The second leads to a real file, which
    // must survive when the name is cleared.
    for (const fs::path& leads_to : {outside("never-made.txt"), victim}) {
        SCOPED_TRACE(leads_to.string());
        fs::create_symlink(leads_to, skill / "SKILL.md.bak");
        const codec::Json saved =
            calls.ok("write_local_skill_markdown", {{"path", skill.string()}, {"content", "new"}});
        EXPECT_EQ(saved["skillMarkdown"], "new");
        EXPECT_EQ(read_file(skill / "SKILL.md"), "new");
        EXPECT_EQ(read_file(victim), "precious");
        EXPECT_FALSE(fs::exists(fs::symlink_status(skill / "SKILL.md.bak")));
        EXPECT_FALSE(fs::exists(fs::symlink_status(skill / "SKILL.md.tmp")));
    }
}

// The page fires saves without waiting; each must land whole.
TEST_F(SkillCommandsTest, SavesSideBySideEachLandWhole) {
    const fs::path skill = import_folder(make_source_skill("Busy", "old"));
    std::vector<std::future<shell::Answer>> answers;
    std::vector<std::string> texts;
    for (int i = 0; i < 8; ++i) {
        // Each text repeats its own letter, a to h, 4096 times, so a file mixed from two saves
        // would equal none of them. Version 0 has 12 + 4096 = 4108 bytes.
        texts.push_back("# Version " + std::to_string(i) + "\n" + std::string(4096, char('a' + i)));
        answers.push_back(host.client().invoke_value("write_local_skill_markdown",
                                                     {{"path", skill.string()}, {"content", texts.back()}}));
    }
    // get() waits for its save, so the file is read only after the last one is done. Which text
    // wins is left open, since the saves may finish in another order than they were started.
    for (auto& answer : answers) EXPECT_TRUE(answer.get().ok);
    EXPECT_THAT(texts, ::testing::Contains(read_file(skill / "SKILL.md")));
    EXPECT_FALSE(fs::exists(skill / "SKILL.md.tmp"));
    EXPECT_FALSE(fs::exists(skill / "SKILL.md.bak"));
}

// Fails one operation of the save, chosen by its position in the sequence.
class FailingSaveOperations : public SkillSaveOperations {
public:
    // Listed in the order the save runs them. Write makes SKILL.md.tmp, ClearBackup removes an old
    // SKILL.md.bak, Link gives the current SKILL.md that second name, Rename puts the temporary in
    // its place, and RemoveBackup drops the second name.
    enum class Step { Write, ClearBackup, Link, Rename, RemoveBackup };
    explicit FailingSaveOperations(Step step) : step_(step) {}

    // An injected failure returns an errno number without calling the base class, so that step
    // leaves the disk alone while the others run for real. The number reappears in the error text,
    // as 28 for ENOSPC.
    int write_synced(const fs::path& path, std::string_view bytes) override {
        if (step_ == Step::Write) return ENOSPC;
        return SkillSaveOperations::write_synced(path, bytes);
    }
    int remove_file(const fs::path& path) override {
        ++removes_;
        // The first removal clears a stale backup; the later one drops the
        // backup after the commit (or after a failed one).
        if (step_ == Step::ClearBackup && removes_ == 1) return EACCES;
        if (step_ == Step::RemoveBackup && removes_ == 2) return EBUSY;
        return SkillSaveOperations::remove_file(path);
    }
    int hard_link(const fs::path& existing, const fs::path& link) override {
        if (step_ == Step::Link) return EPERM;
        return SkillSaveOperations::hard_link(existing, link);
    }
    int rename_file(const fs::path& from, const fs::path& to) override {
        if (step_ == Step::Rename) return EXDEV;
        return SkillSaveOperations::rename_file(from, to);
    }

private:
    Step step_;
    // Never reset, so one object can follow one save only; a second save would start with a count
    // too high for the comparisons with 1 and 2.
    int removes_ = 0;
};

TEST_F(SkillCommandsTest, EveryFailedSaveStepKeepsThePreviousSkillMd) {
    using Step = FailingSaveOperations::Step;
    struct Case {
        Step step;
        std::string error;
        std::string skill_md;  // afterwards
        bool backup_left;
    };
    // Write and ClearBackup stop the save before the stale backup is gone, so that file remains.
    // After Link or Rename fails, no backup is left and SKILL.md still holds "old". RemoveBackup
    // fails after the commit: the call reports an error although "new" is already in place, and
    // the backup stays.
    const std::vector<Case> cases{
        {Step::Write, "Failed to write temporary SKILL.md: No space left on device (os error 28)", "old", true},
        {Step::ClearBackup, "Failed to clear stale SKILL.md backup: Permission denied (os error 13)", "old", true},
        {Step::Link, "Failed to stage existing SKILL.md: Operation not permitted (os error 1)", "old", false},
        {Step::Rename, "Failed to commit SKILL.md: Invalid cross-device link (os error 18)", "old", false},
        {Step::RemoveBackup, "Failed to remove SKILL.md backup: Device or resource busy (os error 16)", "new", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        const fs::path folder = outside("save");
        // The rounds leave different files behind, so each starts from an emptied folder.
        fs::remove_all(folder);
        write_file(folder / "SKILL.md", "old");
        write_file(folder / "SKILL.md.bak", "stale");  // left by an earlier failed save
        FailingSaveOperations operations(c.step);
        auto saved = save_skill_markdown(folder / "SKILL.md", "new", operations);
        ASSERT_FALSE(saved);
        EXPECT_EQ(saved.error(), c.error);
        EXPECT_EQ(read_file(folder / "SKILL.md"), c.skill_md);
        EXPECT_EQ(fs::exists(folder / "SKILL.md.bak"), c.backup_left);
        EXPECT_FALSE(fs::exists(fs::symlink_status(folder / "SKILL.md.tmp")));
    }
}

// --- deleting and opening ------------------------------------------------------

TEST_F(SkillCommandsTest, DeletingAnswersTrueThenFalse) {
    const fs::path skill = import_folder(make_source_skill("Gone"));
    const fs::path stranger = make_source_skill("Stays");
    EXPECT_EQ(calls.ok("delete_local_skill_directory", {{"path", " " + skill.string()}}), true);
    EXPECT_FALSE(fs::exists(skill));
    // A folder already gone and a folder outside the store both answer false rather than an error,
    // and the one outside must still be there afterwards.
    EXPECT_EQ(calls.ok("delete_local_skill_directory", {{"path", skill.string()}}), false);
    EXPECT_EQ(calls.ok("delete_local_skill_directory", {{"path", stranger.string()}}), false);
    EXPECT_TRUE(fs::exists(stranger / "SKILL.md"));
}

TEST_F(SkillCommandsTest, OpeningHandsTheCanonicalFolderToTheOpener) {
    const fs::path source = make_source_skill("Show");
    fs::create_directory_symlink(source, outside("show-link"));
    EXPECT_TRUE(calls.ok("open_local_skill_directory", {{"path", outside("show-link").string() + " "}}).is_null());
    EXPECT_THAT(host.shell.recording_opener().opened(), ElementsAre("path:" + fs::canonical(source).string()));

    EXPECT_EQ(calls.error("open_local_skill_directory", {{"path", (source / "SKILL.md").string()}}),
              "Skill path must be a folder.");
    // Set only now, because the first open above needs an opener that works. The opener's own
    // message ends up after the command's prefix.
    host.shell.recording_opener().fail_with("no file manager");
    EXPECT_EQ(calls.error("open_local_skill_directory", {{"path", source.string()}}),
              "Failed to open local skill folder: no file manager");
}

}  // namespace
}  // namespace quorvane::extensions::test
