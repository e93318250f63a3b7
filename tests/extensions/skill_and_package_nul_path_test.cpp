// A path text holding a NUL names no file: every extension and skill command
// that takes a path answers as it answers for a path that does not exist,
// never for the file named before the NUL.
#include <set>

#include <gtest/gtest.h>

#include "extensions/commands.hpp"
#include "extensions/skill_fixture.hpp"
#include "package_fixture.hpp"
#include "support/nul_path_commands.hpp"

namespace quorvane::extensions::test {
namespace {

using codec::Json;
using quorvane::test::read_file;

// Calls extension and skill commands with path texts that hold a NUL and checks that the answer is
// the one a missing path gets. The test first imports a real skill and writes a real package and
// source file, so the part before the NUL names something that exists and a command that cut the
// text there would find it. One table then drives the calls. The end compares the commands used
// with a shared list and looks for traces on disk, in the store and in the opener.
class NulPathTest : public SkillFixture {
protected:
    NulPathTest() { register_extension_commands(host.registry); }
};

// The NUL goes in as a counted string, because a plain "\0" literal would convert as an empty C
// string and add nothing. With "/a/pkg" and "/../x" the result has 6 + 1 + 5 = 12 bytes.
std::string with_nul(const fs::path& path, std::string_view after) {
    return path.string() + std::string(1, '\0') + std::string(after);
}

TEST_F(NulPathTest, EveryPathTakingCommandAnswersAsForAMissingPath) {
    const fs::path skill = import_folder(make_source_skill("Kept", "# kept\n"));
    const std::string id = skill.filename().string();
    const fs::path source_file = outside("notes.md");
    write_file(source_file, "# notes\n");
    const fs::path package = testing::write_package(outside("pkg"), testing::manifest_text("pkg"));

    // Read lexically, the ".." cancels the component that holds the NUL and leaves a sibling named
    // x, so tidying the path before checking it would lose the NUL. The expected error repeats the
    // text as given, NUL included.
    const std::string folder_text = with_nul(package, "/../x");
    const std::string missing_folder = "Extension folder does not exist: " + folder_text;
    const std::string missing_skill = "Skill folder does not exist.";
    struct Case {
        std::string command;
        Json args;
        Json answer;  // a text is an error answer
    };
    const std::vector<Case> cases{
        {"read_extension_package", {{"folderPath", folder_text}}, missing_folder},
        {"run_extension_command", {{"folderPath", folder_text}, {"command", "echo"}}, missing_folder},
        {"start_extension_runtime", {{"folderPath", folder_text}}, missing_folder},
        {"stop_extension_runtime", {{"folderPath", folder_text}}, missing_folder},
        {"get_extension_runtime_status", {{"folderPath", folder_text}}, missing_folder},
        {"import_local_skill_file",
         {{"path", with_nul(source_file, "x")}},
         "Failed to resolve Skill file: No such file or directory (os error 2)"},
        {"import_local_skill_directory", {{"path", with_nul(skill, "-other")}}, missing_skill},
        {"read_local_skill_directory", {{"path", with_nul(skill, "/../../x")}}, missing_skill},
        {"write_local_skill_markdown", {{"path", with_nul(skill, "-other")}, {"content", "# new\n"}}, missing_skill},
        {"open_local_skill_directory", {{"path", with_nul(skill, "-other")}}, missing_skill},
        {"delete_local_skill_directory", {{"path", with_nul(skill, "-other")}}, false},
        {"delete_local_skill_directory", {{"path", with_nul(skill, "/../../x")}}, false},
        {"read_local_skill_resource",
         {{"packageId", id + std::string(1, '\0') + "x"}, {"relativePath", "SKILL.md"}},
         "Imported Skill package is missing"},
        {"read_local_skill_resource",
         {{"packageId", id}, {"relativePath", std::string("SKILL.md\0.txt", 13)}},
         "Skill resource is missing: " + std::string("SKILL.md\0.txt", 13)},
    };
    // Two commands have two rows each, so the set reduces 14 rows to 12 names.
    std::set<std::string> called;
    for (const Case& c : cases) {
        called.insert(c.command);
        SCOPED_TRACE(c.command + " " + c.args.dump());
        const shell::Answer answer = calls.call(c.command, c.args);
        if (c.answer.is_string()) {
            ASSERT_FALSE(answer.ok) << answer.json;
            EXPECT_EQ(codec::parse_json(answer.json).value(), c.answer);
        } else {
            ASSERT_TRUE(answer.ok) << answer.json;
            EXPECT_EQ(codec::parse_json(answer.json).value(), c.answer);
        }
    }
    // Equality works both ways: a listed command without a row fails the test, and so does a row
    // for an unlisted one.
    EXPECT_EQ(called, test_support::nul_path_commands(test_support::NulPathTable::Extensions));
    // Nothing named before the NUL was touched.
    EXPECT_EQ(read_file(skill / "SKILL.md"), "# kept\n");
    EXPECT_EQ(managed_names(), std::vector<std::string>{id});
    EXPECT_TRUE(host.shell.recording_opener().opened().empty());
    EXPECT_FALSE(fs::exists(package / "seen.json"));
}

}  // namespace
}  // namespace quorvane::extensions::test
