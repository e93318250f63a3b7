#include "file/path_walk.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "file/regular_file_read.hpp"
#include "support/temp_dir.hpp"

namespace quorvane::file {
namespace path_walk_test {
namespace {

namespace fs = std::filesystem;

void write_file(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

bool same_file(const struct stat& a, const fs::path& path) {
    struct stat b {};
    return ::stat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Every place from "/" down to `path`, as a walk that jumped to "/" meets them.
std::vector<fs::path> places_down_to(const fs::path& path) {
    std::vector<fs::path> places{"/"};
    fs::path at = "/";
    for (const auto& part : path.relative_path()) places.push_back(at /= part);
    return places;
}

// Taken one lookup at a time, the walk tells before each lookup where it
// lands (the link's text and its ".." included), without touching it.
TEST(PathWalk, StepByStepTellsWhereEachLookupLands) {
    test::TempDir temp;
    const fs::path root = fs::canonical(temp.path());
    fs::create_directories(root / "a");
    fs::create_directories(root / "real/sub");
    write_file(root / "real/sub/f.txt", "f");
    fs::create_symlink("../real", root / "a/link");

    PathWalker walker(root / "a/link/sub/f.txt");
    std::vector<fs::path> landings;
    while (!walker.done()) {
        landings.emplace_back(walker.next_landing());
        walker.step();
    }
    std::vector<fs::path> expected = places_down_to(root / "a/link");
    expected.erase(expected.begin());  // "/" is where the walk begins, no lookup
    for (const char* after_link : {"", "real", "real/sub", "real/sub/f.txt", "real/sub/f.txt"})
        expected.push_back((root / after_link).lexically_normal());
    expected[expected.size() - 5] = root;  // the link's ".."
    EXPECT_EQ(landings, expected);
    const PathWalk walk = std::move(walker).take();
    EXPECT_EQ(walk.error, 0);
    EXPECT_EQ(walk.real, root / "real/sub/f.txt");
    EXPECT_TRUE(same_file(walk.info, root / "real/sub/f.txt"));
}

// What a path leads to, and the real path the walk built for it, each link
// followed by its text; the places a link's text led through are told.
TEST(PathWalk, FollowsLinksByTheirTextAndTellsWhereTheyLed) {
    test::TempDir temp;
    const fs::path root = fs::canonical(temp.path());
    fs::create_directories(root / "a/b");
    write_file(root / "a/b/f.txt", "f");
    fs::create_directory_symlink("b", root / "a/relative");
    fs::create_directory_symlink(root / "a", root / "absolute");
    fs::create_symlink("b/../b/f.txt", root / "a/climbing.txt");

    auto plain = walk_path(root / "a/b/f.txt");
    ASSERT_EQ(plain.error, 0);
    EXPECT_EQ(plain.real, root / "a/b/f.txt");
    EXPECT_TRUE(same_file(plain.info, root / "a/b/f.txt"));
    EXPECT_TRUE(plain.through_links.empty());
    auto bytes = read_descriptor(open_regular_file_at(plain.handle.get())->fd.get(), 16);
    EXPECT_EQ(bytes.value_or(""), "f");

    auto relative = walk_path(root / "a/relative/f.txt");
    ASSERT_EQ(relative.error, 0);
    EXPECT_EQ(relative.real, root / "a/b/f.txt");
    EXPECT_EQ(relative.through_links, std::vector<fs::path>{root / "a/b"});

    auto absolute = walk_path(root / "absolute/./b//f.txt");
    ASSERT_EQ(absolute.error, 0);
    EXPECT_EQ(absolute.real, root / "a/b/f.txt");
    EXPECT_EQ(absolute.through_links, places_down_to(root / "a"));

    auto climbing = walk_path(root / "a/climbing.txt");
    ASSERT_EQ(climbing.error, 0);
    EXPECT_EQ(climbing.real, root / "a/b/f.txt");
    const std::vector<fs::path> climbed{root / "a/b", root / "a", root / "a/b", root / "a/b/f.txt"};
    EXPECT_EQ(climbing.through_links, climbed);

    auto folder = walk_path(root / "a/relative/");
    ASSERT_EQ(folder.error, 0);
    EXPECT_EQ(folder.real, root / "a/b");
    EXPECT_TRUE(S_ISDIR(folder.info.st_mode));

    auto top = walk_path("/");
    ASSERT_EQ(top.error, 0);
    EXPECT_EQ(top.real, "/");
}

// A path that names nothing tells the first name that was missing (or the
// part that had to be a folder) and where the path would have led.
TEST(PathWalk, AMissingTargetTellsWhereTheWalkStopped) {
    test::TempDir temp;
    const fs::path root = fs::canonical(temp.path());
    fs::create_directories(root / "in");
    write_file(root / "in/f.txt", "f");
    fs::create_symlink(root / "out/none.txt", root / "in/dangling.txt");
    fs::create_symlink("../out/deeper/../../in/x.txt", root / "in/through-out.txt");

    struct Case {
        fs::path path;
        int error;
        fs::path real;
        fs::path landing;
    };
    const Case cases[] = {
        {root / "in/none.txt", ENOENT, root / "in/none.txt", root / "in/none.txt"},
        {root / "in/new/deep/x.txt", ENOENT, root / "in/new", root / "in/new/deep/x.txt"},
        {root / "in/new/../x.txt", ENOENT, root / "in/new", root / "in/x.txt"},
        {root / "in/f.txt/x.txt", ENOTDIR, root / "in/f.txt", root / "in/f.txt/x.txt"},
        {root / "in/f.txt/", ENOTDIR, root / "in/f.txt", root / "in/f.txt"},
        {root / "in/dangling.txt", ENOENT, root / "out", root / "out/none.txt"},
        {root / "in/through-out.txt", ENOENT, root / "out", root / "in/x.txt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        auto walk = walk_path(c.path);
        EXPECT_EQ(walk.error, c.error);
        EXPECT_EQ(walk.real, c.real);
        EXPECT_EQ(walk.landing, c.landing);
        EXPECT_LT(walk.handle.get(), 0);
    }
    // The places a dangling link led through before it stopped.
    EXPECT_EQ(walk_path(root / "in/through-out.txt").through_links, std::vector<fs::path>{root});
}

TEST(PathWalk, LoopsRefusedLinksAndRelativePathsFail) {
    test::TempDir temp;
    const fs::path root = fs::canonical(temp.path());
    write_file(root / "f.txt", "f");
    fs::create_symlink("loop-b", root / "loop-a");
    fs::create_symlink("loop-a", root / "loop-b");
    fs::create_symlink("f.txt", root / "link.txt");
    EXPECT_EQ(walk_path(root / "loop-a").error, ELOOP);
    EXPECT_EQ(walk_path(root / "link.txt", LinkPolicy::Refuse).error, ELOOP);
    EXPECT_EQ(walk_path(root / "f.txt", LinkPolicy::Refuse).error, 0);
    EXPECT_EQ(walk_path("relative/f.txt").error, EINVAL);
    EXPECT_EQ(walk_path("").error, EINVAL);
    EXPECT_EQ(walk_path(fs::path(std::string((root / "f.txt").string() + '\0' + "x"))).error, EINVAL);
    // 40 links in a row are followed, as the kernel does, the 41st is not.
    fs::create_symlink("f.txt", root / "chain-0");
    for (int i = 1; i <= 40; ++i)
        fs::create_symlink("chain-" + std::to_string(i - 1), root / ("chain-" + std::to_string(i)));
    EXPECT_EQ(walk_path(root / "chain-39").error, 0);
    EXPECT_EQ(walk_path(root / "chain-40").error, ELOOP);
}

// /proc/PID/root, cwd and fd/N are jumped through by the kernel into what
// they stand for (another mount namespace's files included): the walk
// refuses them, named directly or by a link, while /proc/self, a link by its
// text, is followed.
TEST(PathWalk, NeverJumpsThroughAProcMagicLink) {
    test::TempDir temp;
    const fs::path root = fs::canonical(temp.path());
    write_file(root / "f.txt", "f");
    const fs::path through_root = "/proc/self/root" + (root / "f.txt").string();
    ASSERT_TRUE(fs::exists(through_root));
    fs::create_symlink(through_root, root / "to-root.txt");
    fs::create_symlink("/proc/self/cwd", root / "to-cwd");
    FileDescriptor open_file(::open((root / "f.txt").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_GE(open_file.get(), 0);
    for (const fs::path& path : {through_root, root / "to-root.txt", root / "to-cwd",
                                 fs::path("/proc/self/fd/" + std::to_string(open_file.get())),
                                 fs::path("/proc/" + std::to_string(::getpid()) + "/root/")}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(walk_path(path).error, ELOOP);
    }
    auto status = walk_path("/proc/self/status");
    ASSERT_EQ(status.error, 0);
    EXPECT_EQ(status.real, "/proc/" + std::to_string(::getpid()) + "/status");

    // The handle from a plain path: that kernel walk refuses the magic link too.
    auto handle = open_path_handle(through_root);
    ASSERT_FALSE(handle);
    EXPECT_EQ(handle.error().error_number, ELOOP);
}

// The real path opened again without following links is that file, and
// nothing else is.
TEST(PathWalk, NamesSameFileOnlyForThatVeryFile) {
    test::TempDir temp;
    const fs::path root = fs::canonical(temp.path());
    write_file(root / "f.txt", "f");
    write_file(root / "g.txt", "g");
    fs::create_symlink("f.txt", root / "link.txt");
    fs::create_directory_symlink(root, root / "folder-link");
    struct stat f {};
    ASSERT_EQ(::stat((root / "f.txt").c_str(), &f), 0);
    EXPECT_TRUE(names_same_file(root / "f.txt", f).value_or(false));
    EXPECT_FALSE(names_same_file(root / "g.txt", f).value_or(true));
    EXPECT_FALSE(names_same_file(root / "link.txt", f).value_or(true));
    EXPECT_FALSE(names_same_file(root / "folder-link/f.txt", f).value_or(true));
    EXPECT_FALSE(names_same_file(root / "none.txt", f).value_or(true));

    // real_path_of names the file a handle holds, checked the same way.
    auto handle = open_path_handle(root / "link.txt");
    ASSERT_TRUE(handle);
    EXPECT_EQ(real_path_of(handle->get()).value_or(""), root / "f.txt");
}

}  // namespace
}  // namespace path_walk_test
}  // namespace quorvane::file
