#include <cstdlib>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "support/fake_executable.hpp"
#include "support/temp_dir.hpp"

namespace quorvane::test {
namespace {

// Copies the value, since a later change to the environment may invalidate getenv's pointer;
// nullopt keeps an unset variable apart from an empty one.
std::optional<std::string> env(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
}

TEST(TempDir, CreatedUniqueAndRemovedWithReadOnlyContent) {
    std::filesystem::path kept;
    {
        TempDir a;
        TempDir b;
        EXPECT_NE(a.path(), b.path());
        EXPECT_TRUE(std::filesystem::is_directory(a.path()));
        write_file(a / "ro/file.txt", "x");
        // Without write permission on "ro" an ordinary user cannot delete the file in it, so a
        // plain recursive removal would fail here.
        std::filesystem::permissions(a / "ro", std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
        kept = a.path();
        TempDir moved = std::move(a);
        EXPECT_EQ(moved.path(), kept);
    }
    EXPECT_FALSE(std::filesystem::exists(kept));
}

TEST(IsolatedEnvironment, PointsEveryHomeVariableInsideAndRestores) {
    const auto old_home = env("HOME");
    const auto old_tmp = env("TMPDIR");
    std::filesystem::path root;
    {
        IsolatedEnvironment isolated;
        root = isolated.root();
        EXPECT_EQ(env("HOME"), isolated.home().string());
        EXPECT_EQ(env("XDG_DATA_HOME"), isolated.data_home().string());
        EXPECT_EQ(env("XDG_RUNTIME_DIR"), isolated.runtime_dir().string());
        EXPECT_EQ(env("TMPDIR"), isolated.tmp().string());
        // The standard library consults TMPDIR first, so this shows that C++ code follows the
        // change too.
        EXPECT_EQ(std::filesystem::temp_directory_path(), isolated.tmp());
        EXPECT_TRUE(std::filesystem::is_directory(isolated.data_home()));
        // Temporary folders made inside the test land in the isolated tmp.
        TempDir inner;
        EXPECT_EQ(inner.path().parent_path(), isolated.tmp());
    }
    EXPECT_EQ(env("HOME"), old_home);
    EXPECT_EQ(env("TMPDIR"), old_tmp);
    EXPECT_FALSE(std::filesystem::exists(root));
}

TEST(ScopedEnv, RestoresUnsetAndTwiceChangedVariables) {
    ASSERT_EQ(env("QUORVANE_SELFTEST_VAR"), std::nullopt);
    {
        ScopedEnv scoped;
        scoped.set("QUORVANE_SELFTEST_VAR", "one");
        // The second set must not take "one" for the original value, or the block would end with
        // "one" restored instead of the variable unset.
        scoped.set("QUORVANE_SELFTEST_VAR", "two");
        EXPECT_EQ(env("QUORVANE_SELFTEST_VAR"), "two");
    }
    EXPECT_EQ(env("QUORVANE_SELFTEST_VAR"), std::nullopt);
}

// Gives the exit code of the shell that runs the command, or -1 if it did not exit normally.
int run(const std::string& command) {
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(FakeExecutable, RunsItsBodyAndRecordsArguments) {
    TempDir dir;
    const auto plain = write_fake_executable(dir.path(), "ffprobe", "echo probed > \"$(dirname \"$0\")/out\"\nexit 3");
    struct stat info {};
    ASSERT_EQ(::stat(plain.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0755u);
    EXPECT_EQ(run(plain.string()), 3);
    EXPECT_EQ(read_file(dir / "out"), "probed\n");

    RecordingExecutable ffmpeg(dir.path(), "ffmpeg", "exit 0");
    EXPECT_EQ(run(ffmpeg.path().string() + " -i 'in put.mp4' -y"), 0);
    // The quoted line break and the empty argument must survive as two arguments; a record split
    // at line ends would get both wrong.
    EXPECT_EQ(run(ffmpeg.path().string() + " 'line\nbreak' ''"), 0);
    EXPECT_EQ(run(ffmpeg.path().string()), 0);
    const std::vector<std::vector<std::string>> expected{{"-i", "in put.mp4", "-y"}, {"line\nbreak", ""}, {}};
    EXPECT_EQ(ffmpeg.calls(), expected);
}

}  // namespace
}  // namespace quorvane::test
