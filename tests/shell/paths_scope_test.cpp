#include <gtest/gtest.h>
#include <sys/stat.h>

#include "shell/asset_scope.hpp"
#include "shell/paths.hpp"
#include "support/temp_dir.hpp"

namespace quorvane::shell {
namespace {

namespace fs = std::filesystem;

TEST(Paths, FollowTheEnvironmentAtEachCall) {
    test::IsolatedEnvironment env;
    Paths paths;
    env.env().set("XDG_DATA_HOME", "/x/data");
    EXPECT_EQ(*paths.app_data_dir(), fs::path("/x/data/com.quorvane.app"));
    env.env().set("XDG_DATA_HOME", "relative/data");  // not absolute: ignored
    EXPECT_EQ(*paths.app_data_dir(), env.home() / ".local/share/com.quorvane.app");
    env.env().unset("XDG_DATA_HOME");
    EXPECT_EQ(*paths.app_data_dir(), env.home() / ".local/share/com.quorvane.app");
    env.env().set("TMPDIR", "/y/tmp");
    EXPECT_EQ(paths.temp_dir(), fs::path("/y/tmp"));
    env.env().unset("TMPDIR");
    EXPECT_EQ(paths.temp_dir(), fs::path("/tmp"));
}

TEST(Paths, ResourcesLieBesideTheRunningProgram) {
    Paths paths;
    auto executable = paths.executable_path();
    ASSERT_TRUE(executable) << executable.error();
    EXPECT_EQ(executable->filename(), "shell_tests");
    EXPECT_TRUE(fs::is_regular_file(*executable));
    auto resources = paths.resource_dir();
    ASSERT_TRUE(resources) << resources.error();
    EXPECT_EQ(*resources, executable->parent_path());
}

TEST(PrivateDirs, MadeForThisUserOnlyAndNeverThroughALink) {
    test::TempDir root;
    auto made = ensure_private_subdirs(root.path(), "quorvane/logs");
    ASSERT_TRUE(made) << made.error();
    for (const auto& dir : {root / "quorvane", root / "quorvane/logs"}) {
        struct stat info {};
        ASSERT_EQ(::lstat(dir.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0700u) << dir;
    }
    // An existing folder open to others is closed.
    fs::create_directory(root / "open");
    fs::permissions(root / "open", fs::perms::all);
    ASSERT_TRUE(ensure_private_dir(root / "open"));
    EXPECT_EQ(fs::status(root / "open").permissions() & fs::perms::all, fs::perms::owner_all);
    // A link planted where the folder should be is refused, as is a file.
    fs::create_directory(root / "elsewhere");
    fs::create_directory_symlink(root / "elsewhere", root / "planted");
    EXPECT_FALSE(ensure_private_subdirs(root.path(), "planted/logs"));
    EXPECT_FALSE(fs::exists(root / "elsewhere/logs"));
    test::write_file(root / "file", "x");
    EXPECT_FALSE(ensure_private_dir(root / "file"));
    EXPECT_FALSE(ensure_private_subdirs(root.path(), "../escape"));
}

TEST(AssetScope, RealPathMustLieInsideAnAllowedFolder) {
    test::TempDir root;
    fs::create_directories(root / "scope/deep/er");
    fs::create_directories(root / "shallow/sub");
    fs::create_directories(root / "outside");
    test::write_file(root / "scope/deep/er/a.png", "a");
    test::write_file(root / "shallow/top.png", "t");
    test::write_file(root / "shallow/sub/below.png", "b");
    test::write_file(root / "outside/secret.txt", "s");
    fs::create_symlink(root / "outside/secret.txt", root / "scope/link.txt");
    AssetScope scope;
    scope.allow_directory(root / "scope", true);
    scope.allow_directory(root / "shallow", false);
    const std::pair<fs::path, bool> cases[] = {
        {root / "scope/deep/er/a.png", true},
        {root / "scope/deep/../deep/er/a.png", true},
        {root / "scope/link.txt", false},  // resolves outside
        {root / "scope/../outside/secret.txt", false},
        {root / "outside/secret.txt", false},
        {root / "shallow/top.png", true},
        {root / "shallow/sub/below.png", false},
        {root / "scope/missing.png", false},
        {fs::path("scope/deep/er/a.png"), false},
    };
    for (const auto& [path, allowed] : cases) EXPECT_EQ(scope.is_allowed(path), allowed) << path;
    EXPECT_FALSE(scope.is_allowed(fs::path(std::string((root / "scope/deep/er/a.png").string() + '\0' + "x"))));
}

TEST(AssetScope, MissingPathIsCoveredOnlyWhereItWouldLieInside) {
    test::TempDir root;
    fs::create_directories(root / "scope");
    fs::create_directories(root / "outside");
    test::write_file(root / "scope/here.png", "h");
    fs::create_directory_symlink(root / "outside", root / "scope/out");
    AssetScope scope;
    scope.allow_directory(root / "scope", true);
    const std::pair<fs::path, bool> cases[] = {
        {root / "scope/missing.png", true},      {root / "scope/new/folder/missing.png", true},
        {root / "scope/here.png", false},         // exists: not a missing one
        {root / "scope/out/missing.png", false},  // a link's folder lies outside
        {root / "outside/missing.png", false},   {root / "scope/../outside/missing.png", false},
        {fs::path("scope/missing.png"), false},
    };
    for (const auto& [path, covered] : cases) EXPECT_EQ(scope.covers_missing(path.string()), covered) << path;
}

}  // namespace
}  // namespace quorvane::shell
