/*
 * Checks the folder tree the tool runs in: where the workspace lies below the app-data folder, how
 * the profile is derived back from a workspace path, and how an older workspace is moved over.
 * dreamina_workspace_dir comes first, since it creates the chain and migrates old entries;
 * prepare_dreamina_home then takes its result and adds the remaining home folders. Failures are
 * made with real obstacles, such as a file where a folder must go. Migration faults do not fail
 * the call but are logged as warnings, which the tests read from captured records.
 */
#include "dreamina/runtime/layout.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "dreamina_fixture.hpp"
#include "log/targets.hpp"
#include "support/captured_records.hpp"

namespace quorvane::dreamina {
namespace {

namespace fs = std::filesystem;
using testing::ContextFixture;
using testing::make_file;

// The log target under which the migration warnings are expected; a record under another target
// would not satisfy the checks below.
constexpr std::string_view kTarget = log::targets::kCommandsDreaminaCli;

TEST(DreaminaWorkspace, FirstRunCreatesTheWholeChainAndTheHomeOnPreparation) {
    ContextFixture fixture;
    auto workspace = dreamina_workspace_dir(fixture.context());
    ASSERT_TRUE(workspace) << workspace.error();
    EXPECT_EQ(*workspace, fixture.workspace());
    EXPECT_TRUE(fs::is_directory(fixture.workspace()));
    // Finding the workspace creates the folders on its own path and no others; bin appears with
    // the preparation below.
    EXPECT_FALSE(fs::exists(fixture.profile() / "bin"));

    auto home = prepare_dreamina_home(*workspace);
    ASSERT_TRUE(home) << home.error();
    EXPECT_EQ(home->profile_dir, fixture.profile());
    EXPECT_EQ(home->temp_dir, fixture.profile() / "AppData/Local/Temp");
    for (const fs::path& folder : {home->roaming_dir, home->local_dir, home->temp_dir, fixture.profile() / "bin"}) {
        EXPECT_TRUE(fs::is_directory(folder)) << folder;
    }
}

TEST(DreaminaWorkspace, FailuresNameTheFolderThatCouldNotBeMade) {
    struct Case {
        std::string blocker;  // a file put where this folder must go
        std::string expected_prefix;
    };
    // A regular file in the way makes creating a folder of that name fail, and the message tells
    // which stage failed. AppData lies below the profile, so blocking it lets the profile stage
    // pass and fails the workspace stage. The empty row blocks nothing and makes the app-data
    // lookup itself fail.
    const Case cases[] = {
        {"", "failed to resolve app data dir: "},
        {"dreamina-cli-runtime", "failed to create Dreamina runtime dir: "},
        {"dreamina-cli-runtime/profile", "failed to create Dreamina profile dir: "},
        {"dreamina-cli-runtime/profile/AppData", "failed to create Dreamina workspace dir: "},
    };
    for (const Case& c : cases) {
        ContextFixture fixture;
        DreaminaContext context = fixture.context();
        if (c.blocker.empty()) {
            // The return type is spelled out because the lambda returns std::unexpected, which has
            // to be converted to the Result.
            context.app_data_dir = []() -> base::Result<fs::path> { return std::unexpected(std::string("no home")); };
        } else {
            make_file(fixture.app_data() / c.blocker);
        }
        auto workspace = dreamina_workspace_dir(context);
        ASSERT_FALSE(workspace) << c.blocker;
        EXPECT_TRUE(workspace.error().starts_with(c.expected_prefix)) << workspace.error();
    }
}

TEST(DreaminaWorkspace, AppDataFolderWithoutNameHasNoScope) {
    ContextFixture fixture;
    DreaminaContext context = fixture.context();
    // The scope is taken from the app-data folder's own name, and the root path has none.
    context.app_data_dir = []() -> base::Result<fs::path> { return fs::path("/"); };
    EXPECT_EQ(dreamina_workspace_dir(context).error(), "failed to resolve Dreamina app-data scope");
}

TEST(DreaminaHomeLayout, ChainOrFallbackBesideTheWorkspace) {
    struct Case {
        const char* workspace;
        std::optional<const char*> profile;  // none: no layout
        const char* roaming = "";
    };
    // A path that ends in the full chain, from profile/AppData/Roaming down to workspace, gives
    // the profile at the head of that chain. The names are matched by case, so "appdata" or
    // "Workspace" breaks the chain and the profile becomes a sibling of the last folder. A
    // trailing slash changes nothing. The fallback needs depth: /x/y/z/w/workspace with five names
    // has a layout, paths of four names have none.
    const Case cases[] = {
        {"/d/rt/profile/AppData/Roaming/scope/dreamina-cli-runtime/workspace", "/d/rt/profile",
         "/d/rt/profile/AppData/Roaming"},
        {"/d/rt/profile/AppData/Roaming/any name/dreamina-cli-runtime/workspace/", "/d/rt/profile",
         "/d/rt/profile/AppData/Roaming"},
        {"/x/y/z/w/workspace", "/x/y/z/w/profile", "/x/y/z/w/profile/AppData/Roaming"},
        {"/d/rt/profile/appdata/Roaming/scope/dreamina-cli-runtime/workspace",
         "/d/rt/profile/appdata/Roaming/scope/dreamina-cli-runtime/profile",
         "/d/rt/profile/appdata/Roaming/scope/dreamina-cli-runtime/profile/AppData/Roaming"},
        {"/d/rt/profile/AppData/Roaming/scope/dreamina-cli-runtime/Workspace",
         "/d/rt/profile/AppData/Roaming/scope/dreamina-cli-runtime/profile",
         "/d/rt/profile/AppData/Roaming/scope/dreamina-cli-runtime/profile/AppData/Roaming"},
        {"/a/b/c/workspace", std::nullopt},
        {"/a/b/c/d", std::nullopt},
    };
    for (const Case& c : cases) {
        auto layout = dreamina_home_layout(c.workspace);
        if (!c.profile) {
            EXPECT_FALSE(layout) << c.workspace;
            continue;
        }
        ASSERT_TRUE(layout) << c.workspace;
        EXPECT_EQ(layout->profile_dir, fs::path(*c.profile)) << c.workspace;
        EXPECT_EQ(layout->roaming_dir, fs::path(c.roaming)) << c.workspace;
        EXPECT_EQ(layout->temp_dir, fs::path(*c.profile) / "AppData/Local/Temp") << c.workspace;
    }
    EXPECT_EQ(prepare_dreamina_home("/a/b/c/workspace").error(), "failed to resolve Dreamina workspace layout");
}

TEST(DreaminaHomeLayout, PreparationStopsAtTheFirstFolderItCannotMake) {
    test::TempDir dir;
    // No chain in this path, so the profile is expected beside the workspace, in d/profile.
    const fs::path workspace = dir / "a/b/c/d/workspace";
    // A file in place of AppData/Local blocks that folder and the Temp folder below it.
    make_file(dir / "a/b/c/d/profile/AppData/Local");
    auto home = prepare_dreamina_home(workspace);
    ASSERT_FALSE(home);
    EXPECT_TRUE(home.error().starts_with("failed to prepare Dreamina runtime dir: ")) << home.error();
}

TEST(DreaminaLegacyWorkspace, EntriesMoveOnceAndExistingTargetsStay) {
    ContextFixture fixture;
    // The old place is directly under the runtime folder; the present workspace lies deeper,
    // inside the profile.
    const fs::path legacy = fixture.runtime() / "workspace";
    make_file(legacy / "dreamina-login.log", "old log");
    make_file(legacy / "logs" / "a.log", "inner");
    make_file(legacy / "dreamina-login-qr.png", "old qr");
    // The same name on both sides: the migration must neither overwrite the new file nor drop the
    // old one.
    make_file(fixture.workspace() / "dreamina-login-qr.png", "new qr");

    // Capturing starts before the first run, so the check at the end covers both runs.
    log::CapturedRecords records;
    ASSERT_TRUE(dreamina_workspace_dir(fixture.context()));
    EXPECT_EQ(test::read_file(fixture.workspace() / "dreamina-login.log"), "old log");
    EXPECT_EQ(test::read_file(fixture.workspace() / "logs" / "a.log"), "inner");
    EXPECT_EQ(test::read_file(fixture.workspace() / "dreamina-login-qr.png"), "new qr");
    EXPECT_EQ(test::read_file(legacy / "dreamina-login-qr.png"), "old qr");
    EXPECT_FALSE(fs::exists(legacy / "dreamina-login.log"));
    EXPECT_TRUE(fs::is_directory(legacy));

    // The old QR picture is still in the legacy folder, so the second run meets the same conflict
    // again. Leaving an entry in place for that reason logs nothing.
    ASSERT_TRUE(dreamina_workspace_dir(fixture.context()));
    EXPECT_TRUE(records.records().empty());
}

TEST(DreaminaLegacyWorkspace, NothingHappensWithoutALegacyFolder) {
    struct Case {
        const char* name;
        bool legacy_is_file;
    };
    // A plain file under the legacy name is treated like a missing folder: no warning, and nothing
    // lands in the workspace.
    for (const Case c : {Case{"absent", false}, Case{"a file", true}}) {
        ContextFixture fixture;
        if (c.legacy_is_file) make_file(fixture.runtime() / "workspace", "plain");
        log::CapturedRecords records;
        ASSERT_TRUE(dreamina_workspace_dir(fixture.context())) << c.name;
        EXPECT_TRUE(records.records().empty()) << c.name;
        EXPECT_TRUE(fs::is_empty(fixture.workspace())) << c.name;
    }
}

TEST(DreaminaLegacyWorkspace, AFailedMoveIsAWarningAndTheRestStillMoves) {
    test::TempDir dir;
    const fs::path source = dir / "legacy";
    make_file(source / "a.txt");
    make_file(source / "b.txt");
    fs::create_directories(dir / "target");
    log::CapturedRecords records;
    // A target that vanished under the migration: every move fails.
    migrate_legacy_dreamina_workspace(source, dir / "gone");
    // The expected text stops after the colon because the system's own reason follows, and its
    // wording is left open.
    EXPECT_TRUE(records.contains(log::Level::Warn, kTarget,
                                 "failed to migrate Dreamina workspace item " + (source / "a.txt").string() + " -> " +
                                     (dir / "gone/a.txt").string() + ": "));
    // The second file's warning shows that the first failure did not end the loop.
    EXPECT_TRUE(records.contains(log::Level::Warn, kTarget, (dir / "gone/b.txt").string()));
    EXPECT_TRUE(fs::exists(source / "a.txt"));
}

TEST(DreaminaLegacyWorkspace, AnUnlistableLegacyFolderIsOneWarning) {
    // Root can list a folder of mode 0000, so the failure this test needs would not occur.
    if (::geteuid() == 0) GTEST_SKIP() << "folder permissions do not bind root";
    test::TempDir dir;
    const fs::path source = dir / "legacy";
    make_file(source / "a.txt");
    ::chmod(source.c_str(), 0000);
    log::CapturedRecords records;
    // The mode is put back right after this call and before any check, so that the folder can be
    // listed again when the temporary folder is removed.
    migrate_legacy_dreamina_workspace(source, dir / "target");
    ::chmod(source.c_str(), 0700);
    EXPECT_TRUE(records.contains(log::Level::Warn, kTarget,
                                 "failed to inspect Dreamina legacy workspace " + source.string() + ": "));
}

TEST(DreaminaLegacyWorkspace, SameFolderIsLeftAlone) {
    test::TempDir dir;
    make_file(dir / "w" / "a.txt");
    // The two paths differ by a trailing slash but name one folder, and its file must still be
    // there afterwards.
    migrate_legacy_dreamina_workspace(dir / "w", dir / "w/");
    EXPECT_TRUE(fs::exists(dir / "w" / "a.txt"));
}

}  // namespace
}  // namespace quorvane::dreamina
