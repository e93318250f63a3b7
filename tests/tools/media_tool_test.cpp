/*
 * Checks how the name of a media program is turned into the path that gets run, using real files
 * in throwaway folders. The cases lay out candidates in the package folder, the private runtime
 * folder, PATH or the folder beside the test binary, call resolve_media_tool_binary, then look at
 * the path returned and at what is left in the runtime folder. PATH is emptied before a case
 * starts, so a program installed on the machine cannot answer in place of one the case wrote.
 */
#include "tools/media_tool.hpp"

#include <unistd.h>

#include <future>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "desktop/headless_shell.hpp"
#include "support/fake_executable.hpp"
#include "support/temp_dir.hpp"

namespace quorvane::tools {
namespace {

namespace fs = std::filesystem;

// Members are initialised in the order they are declared, so env has to come before runtime and
// package_bin, which are computed from it, and shell before app.
class MediaToolResolution : public ::testing::Test {
protected:
    test::IsolatedEnvironment env;
    desktop::HeadlessShell shell;
    shell::AppHandle app{shell};
    test::TempDir bin;
    fs::path runtime = env.app_data() / kMediaRuntimeFolder;
    fs::path package_bin = env.app_data() / "runtime-packages/ffmpeg/current/bin";

    MediaToolResolution() { env.env().set("PATH", ""); }

    // Throws when the runtime folder does not exist. Temporary files from a copy would be listed
    // too, so comparing with a single name also shows that nothing was left behind.
    std::vector<std::string> runtime_names() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(runtime)) names.push_back(e.path().filename().string());
        return names;
    }
    static bool executable(const fs::path& path) { return ::access(path.c_str(), X_OK) == 0; }
    // An unchanged inode tells an untouched file from an identical one moved into its place, which
    // comparing contents could not. Gives 0 when there is no file.
    ino_t stat_ino() const {
        struct stat info {};
        return ::stat((runtime / "ffmpeg").c_str(), &info) == 0 ? info.st_ino : 0;
    }
};

TEST_F(MediaToolResolution, ThePrivateCopyWinsOverPathWhenNothingIsInstalled) {
    test::write_fake_executable(bin.path(), "ffmpeg", "echo path");
    env.env().set("PATH", bin.path().string());
    const auto private_copy = test::write_fake_executable(runtime, "ffmpeg", "echo private");
    EXPECT_EQ(resolve_media_tool_binary(app, "ffmpeg"), private_copy);
    // The path would also match if the PATH program had been copied over the private one, so the
    // contents are checked as well.
    EXPECT_NE(test::read_file(private_copy).find("echo private"), std::string::npos);
}

TEST_F(MediaToolResolution, ThePackageProgramIsCopiedOnceAndAgainWhenItChanges) {
    test::write_fake_executable(package_bin, "ffmpeg", "echo first");
    auto first = resolve_media_tool_binary(app, "ffmpeg");
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(*first, runtime / "ffmpeg");
    EXPECT_EQ(test::read_file(*first), test::read_file(package_bin / "ffmpeg"));
    EXPECT_TRUE(executable(*first));
    // An unchanged package keeps the copy as it is.
    const ino_t before = stat_ino();
    EXPECT_EQ(resolve_media_tool_binary(app, "ffmpeg"), runtime / "ffmpeg");
    EXPECT_EQ(stat_ino(), before);
    // A newer package (or a private copy someone changed) is copied again.
    test::write_fake_executable(package_bin, "ffmpeg", "echo second, longer");
    // The second script differs in length as well as text, so the change can be noticed even if
    // both writes carry the same timestamp.
    EXPECT_EQ(resolve_media_tool_binary(app, "ffmpeg"), runtime / "ffmpeg");
    EXPECT_EQ(test::read_file(runtime / "ffmpeg"), test::read_file(package_bin / "ffmpeg"));
    test::write_fake_executable(runtime, "ffmpeg", "echo by hand");
    EXPECT_EQ(resolve_media_tool_binary(app, "ffmpeg"), runtime / "ffmpeg");
    EXPECT_EQ(test::read_file(runtime / "ffmpeg"), test::read_file(package_bin / "ffmpeg"));
    EXPECT_TRUE(executable(runtime / "ffmpeg"));
    // With the package gone, the last copy stays in use.
    fs::remove_all(package_bin);
    EXPECT_EQ(resolve_media_tool_binary(app, "ffmpeg"), runtime / "ffmpeg");
    EXPECT_EQ(runtime_names(), std::vector<std::string>{"ffmpeg"});
}

TEST_F(MediaToolResolution, ConcurrentResolutionsNeverSeeAHalfCopiedProgram) {
    // 4 << 20 is 4,194,304 characters in one shell comment line, large enough that the copies have
    // time to overlap.
    const std::string big(4 << 20, '#');
    fs::create_directories(package_bin);
    test::write_file(package_bin / "ffprobe", "#!/bin/sh\n" + big + "\nexit 0\n");
    fs::permissions(package_bin / "ffprobe", fs::perms::owner_all);
    std::vector<std::future<base::Result<fs::path>>> runs;
    // std::launch::async forces a thread for each call; the default policy could run them one
    // after another inside get().
    for (int i = 0; i < 4; ++i)
        runs.push_back(std::async(std::launch::async, [&] { return resolve_media_tool_binary(app, "ffprobe"); }));
    for (auto& run : runs) {
        auto path = run.get();
        ASSERT_TRUE(path) << path.error();
        EXPECT_EQ(fs::file_size(*path), fs::file_size(package_bin / "ffprobe"));
    }
    EXPECT_EQ(runtime_names(), std::vector<std::string>{"ffprobe"});
}

TEST_F(MediaToolResolution, AProgramOnPathIsUsedInPlace) {
    test::write_file(bin / "first/ffprobe", "not executable");
    const auto on_path = test::write_fake_executable(bin / "second", "ffprobe", "exit 0");
    // Four entries: a relative one, an empty one between the two colons, a folder whose ffprobe
    // cannot be executed, and at last the one that must be chosen.
    env.env().set("PATH", "relative/dir::" + (bin / "first").string() + ":" + (bin / "second").string());
    EXPECT_EQ(resolve_media_tool_binary(app, "ffprobe"), on_path);
    // Listing throws on a missing folder, so the folder must exist here and still hold nothing.
    EXPECT_TRUE(runtime_names().empty());
}

TEST_F(MediaToolResolution, ADeliveredProgramIsCopiedIn) {
    // Delivered programs lie beside the running executable (this test binary).
    const fs::path delivered = *app.paths().resource_dir() / "resources/ffmpeg";
    // The process id keeps two test runs that share a build folder from writing the same file.
    const std::string name = "fake-tool-" + std::to_string(::getpid());
    const auto program = test::write_fake_executable(delivered, name, "echo delivered");
    auto resolved = resolve_media_tool_binary(app, name);
    // Removed before the assertion, because a failed ASSERT leaves the test at once and the file
    // would stay beside the binary.
    fs::remove(program);
    ASSERT_TRUE(resolved) << resolved.error();
    EXPECT_EQ(*resolved, runtime / name);
    EXPECT_TRUE(executable(*resolved));
}

TEST_F(MediaToolResolution, NotFoundListsEveryCandidateButThePrivateTarget) {
    fs::create_directories(runtime / "ffprobe");  // a folder is not a program
    env.env().set("PATH", (bin / "a").string() + ":" + (bin / "a").string() + "/");
    auto none = resolve_media_tool_binary(app, "ffprobe");
    ASSERT_FALSE(none);
    const std::string& text = none.error();
    EXPECT_TRUE(
        text.starts_with("Bundled ffprobe was not found. Copy ffmpeg binaries into `resources/ffmpeg`, keep "
                         "them under `build/downloads/ffmpeg-bin`, or install ffmpeg on PATH. Searched: "))
        << text;
    auto count = [&](const std::string& piece) {
        std::size_t n = 0;
        for (auto at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
        return n;
    };
    const fs::path exe_dir = *app.paths().resource_dir();
    // The resource folder is the executable's folder: its candidates once.
    EXPECT_EQ(count(" " + (exe_dir / "ffprobe").string() + " |"), 1u) << text;
    EXPECT_EQ(count((exe_dir / "resources/ffmpeg/ffprobe").string()), 1u);
    EXPECT_EQ(count((package_bin / "ffprobe").string()), 1u);
    EXPECT_EQ(count((bin / "a/ffprobe").string()), 1u);  // "a" and "a/" are one folder
    EXPECT_EQ(count((runtime / "ffprobe").string()), 0u);
    // PATH folders come last in the search, so their entry closes the text.
    EXPECT_TRUE(text.ends_with((bin / "a/ffprobe").string())) << text;
}

// Joined to a folder, "" and "." name the folder itself, ".." its parent, and the two names with a
// slash lead to another folder.
TEST_F(MediaToolResolution, RefusesNamesThatLeaveTheFolders) {
    for (std::string_view name : {"", ".", "..", "../ffprobe", "bin/ffprobe"})
        EXPECT_FALSE(resolve_media_tool_binary(app, name)) << name;
}

}  // namespace
}  // namespace quorvane::tools
