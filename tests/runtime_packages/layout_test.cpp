/*
 * Checks where a runtime package lives on disk and when it counts as ready. The fixture builds an
 * isolated app data folder and an app handle over a headless shell. Tests then compare the
 * library's answers with paths worked out independently by current(), and use touch() to lay down
 * the files a package needs. Path deduplication is tested apart from the fixture, since it works
 * on a plain list.
 */
#include "runtime_packages/layout.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "desktop/headless_shell.hpp"
#include "support/temp_dir.hpp"

namespace quorvane::runtime_packages {
namespace {

namespace fs = std::filesystem;

class RuntimePackageLayout : public ::testing::Test {
protected:
    // Declared before the shell and handle so the isolated environment exists first and is torn
    // down last.
    test::IsolatedEnvironment env;
    desktop::HeadlessShell shell;
    shell::AppHandle app{shell};

    fs::path current(std::string_view id) { return env.app_data() / "runtime-packages" / id / "current"; }
    // The stream is a temporary, so the file is written and closed before the function returns.
    void touch(const fs::path& path) {
        fs::create_directories(path.parent_path());
        std::ofstream(path) << "x";
    }
};

TEST_F(RuntimePackageLayout, CurrentDirCreatesOnlyTheRoot) {
    auto dir = runtime_package_current_dir(app, "ffmpeg");
    ASSERT_TRUE(dir) << dir.error();
    EXPECT_EQ(*dir, current("ffmpeg"));
    EXPECT_TRUE(fs::is_directory(env.app_data() / "runtime-packages"));
    // The returned path is only a name here: neither the package folder nor its "current" child
    // exists yet.
    EXPECT_FALSE(fs::exists(env.app_data() / "runtime-packages/ffmpeg"));
}

TEST_F(RuntimePackageLayout, RequiredFilesByExactId) {
    struct Case {
        std::string_view id;
        std::vector<std::string_view> files;
    };
    for (const Case& row : std::vector<Case>{{"ffmpeg", {"bin/ffmpeg", "bin/ffprobe"}},
                                             {"portable-git", {"bin/bash.exe"}},
                                             {"dreamina-cli", {"bin/dreamina.exe"}}}) {
        auto files = runtime_package_required_files(row.id);
        ASSERT_TRUE(files) << row.id;
        // Vector equality also fixes the order of the files, not just the set.
        EXPECT_EQ(std::vector<std::string_view>(files->begin(), files->end()), row.files) << row.id;
    }
    // Lookup is exact: case matters and " ffmpeg" with its leading space is refused, so any
    // trimming must happen before this call.
    for (std::string_view id : {"FFmpeg", "git", "", " ffmpeg"}) {
        auto files = runtime_package_required_files(id);
        ASSERT_FALSE(files) << id;
        EXPECT_EQ(files.error(), "unknown runtime package id: " + std::string(id));
    }
}

TEST_F(RuntimePackageLayout, ReadyOnlyWhenEveryRequiredFileIsARegularFile) {
    EXPECT_FALSE(locate_ready_runtime_package(app, "ffmpeg"));
    touch(current("ffmpeg") / "bin/ffmpeg");
    fs::create_directories(current("ffmpeg") / "bin/ffprobe");  // a folder is not the program
    EXPECT_FALSE(locate_ready_runtime_package(app, "ffmpeg"));
    // The folder has to go first, because an output stream cannot open a path that is a directory.
    fs::remove(current("ffmpeg") / "bin/ffprobe");
    touch(current("ffmpeg") / "bin/ffprobe");
    auto ready = locate_ready_runtime_package(app, "ffmpeg");
    ASSERT_TRUE(ready) << ready.error();
    EXPECT_EQ(*ready, current("ffmpeg"));
}

TEST(PushUniquePath, ComparesComponentByComponent) {
    std::vector<fs::path> list;
    push_unique_path(list, "/a/b");
    // Path equality compares elements, and a doubled separator adds none, so "/a//b" equals "/a/b"
    // and is not added.
    push_unique_path(list, "/a//b");
    push_unique_path(list, "/a/c");
    // Repeats "/a/b" after "/a/c" has been added, so comparing with the last entry alone would not
    // pass.
    push_unique_path(list, "/a/b");
    EXPECT_EQ(list, (std::vector<fs::path>{"/a/b", "/a/c"}));
}

}  // namespace
}  // namespace quorvane::runtime_packages
