/*
 * Checks how the Dreamina runtime finds what it needs on disk: the resource folders to search, a
 * Git Bash, and a packaged CLI. A test fills a ContextFixture with folders, variables and
 * candidate paths, creates files under its root, and hands fixture.context() to the function under
 * test. The set-up has to come first, and a test that changes the tree afterwards asks for a new
 * context and looks again. A missing bash makes the whole lookup fail with an error text, while a
 * missing CLI just leaves packaged_cli_dir empty.
 */
#include "dreamina/runtime/tools.hpp"

#include <gtest/gtest.h>

#include "dreamina_fixture.hpp"

namespace quorvane::dreamina {
namespace {

namespace fs = std::filesystem;
using testing::ContextFixture;
using testing::make_file;
using testing::make_git_bash;

// Each starting folder adds four entries in a fixed order: itself, its resources folder, its
// parent, and the parent's resources folder. The resource folder comes before the executable's
// folder, and a path already listed is not added again.
TEST(DreaminaResourceRoots, FolderParentsAndResourcesWithoutRepeats) {
    ContextFixture fixture;
    fixture.resources = fixture.root / "app/bin";
    fixture.executable = fixture.root / "app/bin/quorvane";
    const fs::path r = fixture.root / "app/bin";
    const fs::path p = fixture.root / "app";
    // The executable sits in app/bin, which is also the resource folder, so its four entries are
    // repeats and the list stays at four.
    EXPECT_EQ(dreamina_resource_roots(fixture.context()),
              (std::vector<fs::path>{r, r / "resources", p, p / "resources"}));

    // Now the executable's folder is new, so four more entries follow the first four. Its parent
    // is the fixture root itself.
    fixture.executable = fixture.root / "other/quorvane";
    const fs::path e = fixture.root / "other";
    EXPECT_EQ(dreamina_resource_roots(fixture.context()),
              (std::vector<fs::path>{r, r / "resources", p, p / "resources", e, e / "resources", fixture.root.path(),
                                     fixture.root / "resources"}));

    fixture.resources.reset();
    fixture.executable.reset();
    EXPECT_TRUE(dreamina_resource_roots(fixture.context()).empty());
}

// Places are tried in the order package, resources, ProgramFiles variables, system candidates.
// Where a case creates two files, the second is a valid but lower-ranked bash that must lose.
TEST(DreaminaLocateTools, GitBashSourcesInOrder) {
    struct Case {
        const char* name;
        std::vector<std::string> bash_files;  // relative to the fixture root
        std::string expected_bash;
        std::optional<std::string> expected_root;
        DreaminaGitSource expected_source;
    };
    // The root is what remains after removing bin or usr/bin: pf/Git/usr/bin/bash.exe gives
    // pf/Git, and git/USR/BIN/Bash.EXE gives git. A plain bash in usr/bin and a bash.exe in tools
    // are still usable, but yield no root.
    const Case cases[] = {
        {"package wins over an installed Git",
         {"packages/portable-git/current/bin/bash.exe", "pf/Git/bin/bash.exe"},
         "packages/portable-git/current/bin/bash.exe",
         "packages/portable-git/current",
         DreaminaGitSource::Bundled},
        {"package with usr/bin only",
         {"packages/portable-git/current/usr/bin/bash.exe"},
         "packages/portable-git/current/usr/bin/bash.exe",
         "packages/portable-git/current",
         DreaminaGitSource::Bundled},
        {"resources portable-git without a package",
         {"app/resources/portable-git/bin/bash.exe", "pf/Git/bin/bash.exe"},
         "app/resources/portable-git/bin/bash.exe",
         "app/resources/portable-git",
         DreaminaGitSource::Bundled},
        {"ProgramFiles", {"pf/Git/usr/bin/bash.exe"}, "pf/Git/usr/bin/bash.exe", "pf/Git", DreaminaGitSource::System},
        {"ProgramFiles(x86) only",
         {"pf86/Git/bin/bash.exe"},
         "pf86/Git/bin/bash.exe",
         "pf86/Git",
         DreaminaGitSource::System},
        {"system bash has no Git root", {"usr/bin/bash"}, "usr/bin/bash", std::nullopt, DreaminaGitSource::System},
        {"bash.exe outside a bin folder",
         {"tools/bash.exe"},
         "tools/bash.exe",
         std::nullopt,
         DreaminaGitSource::System},
        {"names compared without ASCII case",
         {"git/USR/BIN/Bash.EXE"},
         "git/USR/BIN/Bash.EXE",
         "git",
         DreaminaGitSource::System},
    };
    for (const Case& c : cases) {
        ContextFixture fixture;
        fixture.resources = fixture.root / "app";
        fixture.environment["ProgramFiles"] = (fixture.root / "pf").string();
        fixture.environment["ProgramFiles(x86)"] = (fixture.root / "pf86").string();
        // The same three candidates are offered in every case. Those without a file must be passed
        // over, so the files a case creates decide the outcome.
        for (const auto& relative : {"usr/bin/bash", "tools/bash.exe", "git/USR/BIN/Bash.EXE"}) {
            fixture.system_bash.push_back(fixture.root / relative);
        }
        for (const auto& file : c.bash_files) make_git_bash(fixture.root / file);

        auto tools = locate_dreamina_tools(fixture.context());
        // ASSERT_TRUE leaves the test at the first failed lookup, because the checks below read
        // through the result.
        ASSERT_TRUE(tools) << c.name << ": " << tools.error();
        EXPECT_EQ(tools->bash_path, fixture.root / c.expected_bash) << c.name;
        EXPECT_EQ(tools->git_root, c.expected_root ? std::optional(fixture.root / *c.expected_root) : std::nullopt)
            << c.name;
        EXPECT_EQ(tools->git_source, c.expected_source) << c.name;
    }
}

TEST(DreaminaLocateTools, NoGitAnywhereIsTheOneSentence) {
    ContextFixture fixture;
    fixture.resources = fixture.root / "app";
    make_file(fixture.root / "app/portable-git/bin/bash.exe/inner");  // a folder, not a file
    auto tools = locate_dreamina_tools(fixture.context());
    ASSERT_FALSE(tools);
    EXPECT_EQ(tools.error(), kGitBashMissingMessage);
    // Pins the length in bytes, so an accidental edit of the sentence shows up here even if both
    // sides of the comparison above change together.
    EXPECT_EQ(kGitBashMissingMessage.size(), 147u);
    EXPECT_TRUE(kGitBashMissingMessage.ends_with("or install Git for Windows on this machine."));
}

// A package lookup that returns an error must not end the search. It is treated like a package
// that isn't there, and the system bash is still found.
TEST(DreaminaLocateTools, PackageErrorsCountAsAbsentPackages) {
    ContextFixture fixture;
    make_git_bash(fixture.root / "sys/bash");
    fixture.system_bash = {fixture.root / "sys/bash"};
    DreaminaContext context = fixture.context();
    context.runtime_package_dir = [](std::string_view) -> base::Result<fs::path> {
        return std::unexpected(std::string("failed to create runtime package dir: denied"));
    };
    auto tools = locate_dreamina_tools(context);
    ASSERT_TRUE(tools) << tools.error();
    EXPECT_EQ(tools->bash_path, fixture.root / "sys/bash");
    EXPECT_FALSE(tools->packaged_cli_dir);
}

// Three rounds on one tree: the resources copy is found, then a package outranks it, then neither
// counts. The system bash is there because the lookup fails without one, whatever the CLI state.
TEST(DreaminaLocateTools, PackagedCliIsTheFirstFolderHoldingTheTool) {
    ContextFixture fixture;
    fixture.resources = fixture.root / "app";
    make_git_bash(fixture.root / "sys/bash");
    fixture.system_bash = {fixture.root / "sys/bash"};

    fs::create_directories(fixture.root / "app/dreamina-cli/bin");  // no tool in it: skipped
    make_file(fixture.root / "app/resources/dreamina-cli/bin/dreamina.exe");
    auto tools = locate_dreamina_tools(fixture.context());
    ASSERT_TRUE(tools);
    EXPECT_EQ(tools->packaged_cli_dir, fixture.root / "app/resources/dreamina-cli/bin");

    make_file(fixture.package("dreamina-cli") / "bin/dreamina.exe");
    tools = locate_dreamina_tools(fixture.context());
    ASSERT_TRUE(tools);
    EXPECT_EQ(tools->packaged_cli_dir, fixture.package("dreamina-cli") / "bin");

    fs::remove_all(fixture.root / "app/resources");
    fs::remove_all(fixture.package("dreamina-cli"));
    // The right name is not enough: a folder called dreamina.exe doesn't count as the tool, so the
    // result has no CLI folder.
    fs::create_directories(fixture.package("dreamina-cli") / "bin/dreamina.exe");  // a folder
    tools = locate_dreamina_tools(fixture.context());
    ASSERT_TRUE(tools);
    EXPECT_FALSE(tools->packaged_cli_dir);
}

// The byte 0xff can't occur in UTF-8. The bash really exists under that folder, so the empty
// result comes from the variable being ignored and not from a missing file.
TEST(DreaminaInstalledGitBash, VariablesThatAreNotUnicodeAddNothing) {
    ContextFixture fixture;
    const fs::path bad = fixture.root / "p\xff";
    make_git_bash(bad / "Git/bin/bash.exe");
    fixture.environment["ProgramFiles"] = bad.string();
    EXPECT_FALSE(find_installed_git_bash(fixture.context()));
}

// A value in the variable takes the place of the two default paths instead of adding to them. It
// is split at colons, and the empty piece in "/a/bash::/b/bash" is dropped, leaving two paths.
TEST(DreaminaSystemBashCandidates, VariableReplacesTheDebianPaths) {
    EXPECT_EQ(system_bash_candidates_from(std::nullopt), (std::vector<fs::path>{"/usr/bin/bash", "/bin/bash"}));
    EXPECT_TRUE(system_bash_candidates_from("").empty());
    EXPECT_EQ(system_bash_candidates_from("/a/bash::/b/bash"), (std::vector<fs::path>{"/a/bash", "/b/bash"}));
}

}  // namespace
}  // namespace quorvane::dreamina
