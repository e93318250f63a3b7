/*
 * Checks three things against real folders: which paths the shell derives from the environment and
 * its own executable, how it makes private folders, and which files an asset scope lets out. Each
 * filesystem test builds its own temporary tree, then compares what the shell code returns with
 * what lies on disk. The scope tests first fill the tree, then allow folders, then ask: is_allowed
 * gives a yes or no for a path, while open_request hands back an open descriptor or a kind of
 * refusal. The last two tests add a second process and a second thread, for permissions and for a
 * link that changes during requests.
 */
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <thread>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "shell/asset_scope.hpp"
#include "shell/paths.hpp"
#include "support/other_account.hpp"
#include "support/temp_dir.hpp"

namespace quorvane::shell {
namespace {

namespace fs = std::filesystem;

// One Paths object serves the whole test, so an expectation after a changed variable fails if the
// value was read once and kept.
TEST(Paths, FollowTheEnvironmentAtEachCall) {
    test::IsolatedEnvironment env;
    Paths paths;
    env.env().set("XDG_DATA_HOME", "/x/data");
    EXPECT_EQ(*paths.app_data_dir(), fs::path("/x/data/com.quorvane.app"));
    env.env().set("XDG_DATA_HOME", "relative/data");  // not absolute: ignored
    EXPECT_EQ(*paths.app_data_dir(), env.home() / ".local/share/com.quorvane.app");
    // An unset variable gives the same home default as the relative value above.
    env.env().unset("XDG_DATA_HOME");
    EXPECT_EQ(*paths.app_data_dir(), env.home() / ".local/share/com.quorvane.app");
    env.env().set("TMPDIR", "/y/tmp");
    EXPECT_EQ(paths.temp_dir(), fs::path("/y/tmp"));
    env.env().unset("TMPDIR");
    EXPECT_EQ(paths.temp_dir(), fs::path("/tmp"));
}

// The expected filename below ties this test to a test binary called shell_tests; renaming that
// target breaks it.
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

// Both levels of the nested path are checked, since a parent made along the way must be as closed
// as the last folder.
TEST(PrivateDirs, MadeForThisUserOnlyAndNeverThroughALink) {
    test::TempDir root;
    auto made = ensure_private_subdirs(root.path(), "quorvane/logs");
    ASSERT_TRUE(made) << made.error();
    for (const auto& dir : {root / "quorvane", root / "quorvane/logs"}) {
        // lstat looks at the entry itself, so a link to a folder could not pass for the folder.
        struct stat info {};
        ASSERT_EQ(::lstat(dir.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0700u) << dir;
    }
    // An existing folder open to others is closed.
    fs::create_directory(root / "open");
    // The mode is set separately because the umask cuts the one given at creation, and the folder
    // must really start out open to others.
    fs::permissions(root / "open", fs::perms::all);
    ASSERT_TRUE(ensure_private_dir(root / "open"));
    EXPECT_EQ(fs::status(root / "open").permissions() & fs::perms::all, fs::perms::owner_all);
    // A link planted where the folder should be is refused, as is a file.
    fs::create_directory(root / "elsewhere");
    fs::create_directory_symlink(root / "elsewhere", root / "planted");
    // The refusal alone is not enough: the next check shows that nothing was created behind the
    // link before the call failed.
    EXPECT_FALSE(ensure_private_subdirs(root.path(), "planted/logs"));
    EXPECT_FALSE(fs::exists(root / "elsewhere/logs"));
    test::write_file(root / "file", "x");
    EXPECT_FALSE(ensure_private_dir(root / "file"));
    EXPECT_FALSE(ensure_private_subdirs(root.path(), "../escape"));
}

// Each failure names the folder and the system's words for why.
TEST(PrivateDirs, FailuresKeepTheirWords) {
    test::TempDir root;
    const fs::path orphan = root / "missing/child";
    // Only the last component is made here, so a missing parent is an error and the message names
    // the child, not the parent.
    EXPECT_EQ(ensure_private_dir(orphan).error(),
              "cannot create " + orphan.string() + ": No such file or directory (os error 2)");
    test::write_file(root / "file", "x");
    EXPECT_EQ(ensure_private_dir(root / "file").error(), (root / "file").string() + " is not a plain folder");
    const fs::path under_file = root / "file/child";
    // The stepwise call names the component that blocks it, "file", while the single-folder call
    // below names the whole path with the system's error 20 for the same layout.
    EXPECT_EQ(ensure_private_subdirs(root.path(), "file/child").error(),
              (root / "file").string() + " is not a plain folder");
    EXPECT_EQ(ensure_private_dir(under_file).error(),
              "cannot create " + under_file.string() + ": Not a directory (os error 20)");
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
    // The flag decides depth: with true, scope/deep/er/a.png is allowed two folders down; with
    // false, shallow/top.png is allowed but shallow/sub/below.png is not.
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
        // The same file through a /proc magic link: never followed.
        {"/proc/self/root" + fs::canonical(root / "scope/deep/er/a.png").string(), false},
    };
    for (const auto& [path, allowed] : cases) EXPECT_EQ(scope.is_allowed(path), allowed) << path;
    // A C call would stop reading at the NUL and see the allowed a.png, so the whole string has to
    // be refused before it is cut short.
    EXPECT_FALSE(scope.is_allowed(fs::path(std::string((root / "scope/deep/er/a.png").string() + '\0' + "x"))));
}

// What a request opens, or why not. A path that names nothing is Missing
// only where it would lie inside the scope once it existed and no link on
// the way led outside: a link is followed even when it dangles, so no
// answer tells whether something outside exists. A /proc magic link (into
// another mount namespace, say) is never followed.
TEST(AssetScope, RequestOpensOnlyWhatLiesInsideAndTellsNothingOfOutside) {
    // The tree holds a link for each way a path can leave the scope: through a folder, straight to
    // a file, dangling, in a loop, out and back in, and through /proc.
    test::TempDir root;
    fs::create_directories(root / "scope/folder");
    fs::create_directories(root / "outside");
    test::write_file(root / "scope/here.png", "here");
    test::write_file(root / "outside/secret.png", "secret");
    fs::create_directory_symlink(root / "outside", root / "scope/out");
    fs::create_symlink(root / "scope/here.png", root / "scope/to-here.png");
    fs::create_symlink(root / "outside/secret.png", root / "scope/to-secret.png");
    fs::create_symlink(root / "outside/none.png", root / "scope/dangling-out.png");
    fs::create_symlink("../outside/none.png", root / "scope/dangling-out-relative.png");
    fs::create_symlink(root / "scope/none.png", root / "scope/dangling-in.png");
    fs::create_symlink(root / "outside/nodir", root / "scope/dangling-folder");
    fs::create_symlink("loop-b", root / "scope/loop-a");
    fs::create_symlink("loop-a", root / "scope/loop-b");
    // These three leave the scope and return. The first ends at a real file inside and is opened;
    // the other two end at nothing, and since the way led outside they must give Outside, not
    // Missing.
    fs::create_symlink("../outside/../scope/here.png", root / "scope/through-out.png");
    fs::create_symlink("../outside/../scope/none.png", root / "scope/through-out-missing.png");
    fs::create_symlink("../elsewhere/../scope/none.png", root / "scope/through-nothing-missing.png");
    // For this process the prefix leads back to the same root, so the path ends at a file inside
    // the scope and only the ban on magic links can refuse it. The path is made canonical first so
    // that no other link plays a part.
    const std::string magic = "/proc/self/root" + fs::canonical(root.path()).string();
    fs::create_symlink(magic + "/scope/here.png", root / "scope/magic.png");
    fs::create_symlink(magic + "/scope/none.png", root / "scope/magic-missing.png");
    // A plain blocking open of a FIFO for reading waits for a writer, and there is none here, so a
    // request that opened it that way would hang the test.
    ASSERT_EQ(::mkfifo((root / "scope/pipe.png").c_str(), 0600), 0);
    AssetScope scope;
    scope.allow_directory(root / "scope", true);

    using Kind = AssetRefusal::Kind;
    struct Case {
        fs::path path;
        std::optional<Kind> refusal;  // none: opened
        std::string bytes;
    };
    // A ".." in the request itself gives Outside even when it stays inside, as with
    // scope/folder/../here.png, though is_allowed accepts such a path and a link's own target may
    // contain one.
    const Case cases[] = {
        {root / "scope/here.png", std::nullopt, "here"},
        {root / "scope/to-here.png", std::nullopt, "here"},
        {root / "scope/missing.png", Kind::Missing, ""},
        {root / "scope/new/folder/missing.png", Kind::Missing, ""},
        {root / "scope/here.png/below.png", Kind::Missing, ""},
        {root / "scope/dangling-in.png", Kind::Missing, ""},
        {root / "scope/folder", Kind::NotAFile, ""},
        {root / "scope/pipe.png", Kind::NotAFile, ""},
        {root / "scope/to-secret.png", Kind::Outside, ""},
        {root / "scope/out/secret.png", Kind::Outside, ""},
        {root / "scope/out/missing.png", Kind::Outside, ""},
        {root / "scope/dangling-out.png", Kind::Outside, ""},
        {root / "scope/dangling-out-relative.png", Kind::Outside, ""},
        {root / "scope/dangling-folder/missing.png", Kind::Outside, ""},
        {root / "scope/loop-a", Kind::Outside, ""},
        {root / "scope/through-out.png", std::nullopt, "here"},
        {root / "scope/through-out-missing.png", Kind::Outside, ""},
        {root / "scope/through-nothing-missing.png", Kind::Outside, ""},
        {magic + "/scope/here.png", Kind::Outside, ""},
        {magic + "/scope/none.png", Kind::Outside, ""},
        {root / "scope/magic.png", Kind::Outside, ""},
        {root / "scope/magic-missing.png", Kind::Outside, ""},
        {root / "outside/secret.png", Kind::Outside, ""},
        {root / "outside/missing.png", Kind::Outside, ""},
        {root / "scope/../outside/missing.png", Kind::Outside, ""},
        {root / "scope/folder/../here.png", Kind::Outside, ""},
        {fs::path("scope/missing.png"), Kind::Outside, ""},
        {fs::path(), Kind::Outside, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        auto opened = scope.open_request(c.path.string());
        if (!c.refusal) {
            ASSERT_TRUE(opened) << static_cast<int>(opened.error().kind);
            // Every case that opens must end at here.png; a new one serving another file needs its
            // own expected path.
            EXPECT_EQ(opened->real, fs::canonical(root / "scope/here.png"));
            // The bytes come from the returned descriptor, not from a second open of the path, so
            // they show what was really opened.
            auto bytes = file::read_descriptor(opened->file.fd.get(), 1024);
            ASSERT_TRUE(bytes);
            EXPECT_EQ(*bytes, c.bytes);
        } else {
            ASSERT_FALSE(opened);
            EXPECT_EQ(opened.error().kind, *c.refusal);
        }
    }
    EXPECT_FALSE(scope.open_request((root / "scope/here.png").string() + '\0' + "x"));
}

// A file inside the scope that we may not read is refused as such, not
// called missing. Root reads anything, so it tries as the nobody account.
TEST(AssetScope, AFileInsideThatMayNotBeReadIsDeniedNotMissing) {
    // Any other account skips the switch, because the file's mode shuts out its owner too.
    if (::geteuid() == 0 && !test::can_become_user(test::kNobodyUid))
        GTEST_SKIP() << "root reads anything, and the sandbox refuses the switch to nobody";
    auto reachable = test::temp_dir_for_other_users();
    if (!reachable) GTEST_SKIP() << "no temporary folder the nobody account can reach";
    const test::TempDir& root = *reachable;
    fs::create_directories(root / "scope");
    test::write_file(root / "scope/closed.png", "closed");
    // Others get search permission on both folders, so the walk reaches the file and the refusal
    // comes from the file's own mode of 0.
    fs::permissions(root.path(), fs::perms::owner_all | fs::perms::others_exec | fs::perms::group_exec);
    fs::permissions(root / "scope", fs::perms::owner_all | fs::perms::others_exec | fs::perms::group_exec);
    fs::permissions(root / "scope/closed.png", fs::perms::none);
    AssetScope scope;
    scope.allow_directory(root / "scope", true);
    // A child of our own (not a death test, which would run the test again
    // and leave a second folder behind).
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child leaves only through _Exit, which runs no destructors or exit handlers, so it
        // neither removes the parent's folder nor reports test results a second time.
        if (::geteuid() == 0 && !test::become_user(test::kNobodyUid)) std::_Exit(1);
        auto opened = scope.open_request((root / "scope/closed.png").string());
        if (opened) std::_Exit(2);
        // Adding 10 keeps the refusal kinds apart from codes 1 and 2.
        std::_Exit(opened.error().kind == AssetRefusal::Kind::Denied ? 0 : 10 + static_cast<int>(opened.error().kind));
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child killed by a signal has no exit status to read, so this comes first.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: could not become nobody, 2: opened, 10 and more: another refusal";
}

// The file judged is the file served: a link flipped between an inside and
// an outside file while requests run never yields an outside byte.
TEST(AssetScope, ALinkFlippedMeanwhileNeverOpensTheOutsideFile) {
    test::TempDir root;
    fs::create_directories(root / "scope");
    fs::create_directories(root / "outside");
    test::write_file(root / "scope/in.png", "in");
    test::write_file(root / "outside/out.png", "out");
    AssetScope scope;
    scope.allow_directory(root / "scope", true);
    const fs::path link = root / "scope/flip.png";
    fs::create_symlink(root / "scope/in.png", link);
    std::atomic<bool> done = false;
    // Even rounds point the link inside, odd ones outside. Each new link is made under a second
    // name and renamed over the old one, which replaces it in one step, so flip.png exists at
    // every moment. Errors go to a code because an exception leaving the thread would end the
    // program.
    std::thread flipper([&] {
        for (int i = 0; !done; ++i) {
            const fs::path next = root / "scope/flip.new";
            std::error_code ignored;
            fs::create_symlink(i % 2 ? root / "outside/out.png" : root / "scope/in.png", next, ignored);
            fs::rename(next, link, ignored);
        }
    });
    int served = 0;
    int refused = 0;
    // Stops once both outcomes have been seen 100 times, or after 20000 requests on a machine
    // where the threads rarely interleave.
    for (int i = 0; i < 20000 && (served < 100 || refused < 100); ++i) {
        auto opened = scope.open_request(link.string());
        if (!opened) {
            // Missing would be wrong here, since the link is never absent and both of its targets
            // exist.
            EXPECT_EQ(opened.error().kind, AssetRefusal::Kind::Outside);
            ++refused;
            continue;
        }
        ++served;
        auto bytes = file::read_descriptor(opened->file.fd.get(), 1024);
        ASSERT_TRUE(bytes);
        ASSERT_EQ(*bytes, "in");
    }
    // The flipper loops until this is set, so joining first would wait forever.
    done = true;
    flipper.join();
    // Both outcomes must occur at least once, or the loop only ever met the link in one state and
    // proved nothing about the flip.
    EXPECT_GT(served, 0);
    EXPECT_GT(refused, 0);
}

}  // namespace
}  // namespace quorvane::shell
