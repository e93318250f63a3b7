// File work waits on the lane of the file system it touches, chosen from the
// path's text against the mount table: a stalled share fills its own lane,
// whose refusal names its folder, while other file systems and the core's
// own folders go on.
#include "file/file_lanes.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "file/regular_file_read.hpp"
#include "support/stalled_fuse.hpp"
#include "support/temp_dir.hpp"

namespace quorvane::file::file_lanes_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Generous: the machine may be loaded.
constexpr auto kPrompt = 10s;

fs::path held_file(const test::StalledFuse& share, int i) {
    return share.mount_point() / (std::string(test::StalledFuse::kHeldRead) + "-" + std::to_string(i) + ".png");
}

// A mount made after the first look is seen (the table is read again once
// the kernel says it changed); the core's own folder takes the store's lane,
// but a share mounted inside it is the user's and has a lane of its own.
TEST(FileLanes, TheLaneFollowsTheMountTableAndTheCoresOwnFolders) {
    test::TempDir root;
    const fs::path own = root.path() / "app-data";
    declare_own_folder(own);
    const fs::path beside = root.path() / "work" / "a.png";
    const base::ThreadLane before = lane_for_path(own / "share" / "x.png");
    EXPECT_EQ(before.lane, base::WaitLane::Store);
    EXPECT_TRUE(before.file_system.empty());
    EXPECT_EQ(lane_for_path(own / "jobs.db").lane, base::WaitLane::Store);
    // ".." by name leaves the own folder.
    EXPECT_FALSE(lane_for_path(own / ".." / "work" / "a.png").file_system.empty());
    EXPECT_EQ(lane_for_path(own / ".." / "work" / "a.png").file_system, lane_for_path(beside).file_system);

    test::StalledFuse share(own / "share");
    if (!share.unavailable().empty()) GTEST_SKIP() << share.unavailable();
    const base::ThreadLane after = lane_for_path(own / "share" / "x.png");
    EXPECT_EQ(after.lane, base::WaitLane::Files);
    EXPECT_FALSE(after.file_system.empty());
    EXPECT_NE(after.file_system, lane_for_path(beside).file_system);
    // Looked up by text only: a lookup on the stalled share would hang here.
    EXPECT_EQ(lane_for_path(share.mount_point() / "held-walk-x" / "y").file_system, after.file_system);
    EXPECT_EQ(lane_for_path(own / "jobs.db").lane, base::WaitLane::Store);
}

// Reads held by a stalled share fill its lane; past its bound the next is
// refused in words naming the share's folder, while work on another file
// system starts at once.
TEST(FileLanes, AFullLaneOfOneFileSystemRefusesNamingItsFolderWhileOthersGoOn) {
    constexpr std::size_t kBound = 2;
    test::TempDir root;
    base::WorkerPool pool(1, kBound);
    test::StalledFuse share(root.path() / "share");
    if (!share.unavailable().empty()) GTEST_SKIP() << share.unavailable();

    std::atomic<int> ended = 0;
    for (int i = 0; i < static_cast<int>(2 * kBound); ++i) {
        auto started = spawn_for_path(pool, held_file(share, i), [&, path = held_file(share, i)] {
            (void)read_regular_file(path, {});
            ++ended;
        });
        ASSERT_TRUE(started) << started.error();
    }
    const auto until = std::chrono::steady_clock::now() + kPrompt;
    while (share.held() < static_cast<int>(kBound) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(5ms);
    ASSERT_EQ(share.held(), static_cast<int>(kBound));

    std::atomic<bool> refused_ran = false;
    auto refused = spawn_for_path(pool, held_file(share, 99), [&] { refused_ran = true; });
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("The folder " + share.mount_point().string() + " does not answer"),
              std::string::npos)
        << refused.error();

    const fs::path local = root.path() / "local.txt";
    std::promise<void> local_ran;
    ASSERT_TRUE(spawn_for_path(pool, local, [&] { local_ran.set_value(); }));
    EXPECT_EQ(local_ran.get_future().wait_for(kPrompt), std::future_status::ready)
        << "work on another file system waited behind the stalled share";
    EXPECT_EQ(ended.load(), 0);
    EXPECT_FALSE(refused_ran.load());
    // The share goes first (declared after the pool): its held reads fail
    // and the pool's threads end.
}

}  // namespace
}  // namespace quorvane::file::file_lanes_test
