#include "storage/answering_folder.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "storage/config.hpp"
#include "storage_fixture.hpp"

namespace quorvane::storage {
namespace {

using namespace std::chrono_literals;
using testing::StorageTest;

// Work that stays stuck until the test lets it go, as a stat on a share that
// went away does.
struct StuckWork {
    std::atomic<int> starts = 0;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();

    std::function<int()> work() {
        return [this] {
            starts.fetch_add(1);
            released.wait();
            return 7;
        };
    }
};

TEST_F(StorageTest, WorkThatDoesNotAnswerIsToldOnceAndLeavesOneThreadStuck) {
    StuckWork stuck;
    const std::string key = "test\n" + root().string();
    EXPECT_EQ(answer_within<int>(app, key, stuck.work(), 50ms), std::nullopt);
    while (stuck.starts.load() == 0) std::this_thread::sleep_for(1ms);
    // Later calls under the key join the stuck work instead of starting more.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(answer_within<int>(app, key, stuck.work(), 50ms), std::nullopt);
    EXPECT_EQ(stuck.starts.load(), 1);
    // Another key is not held by it.
    EXPECT_EQ(answer_within<int>(
                  app, "test\nother", [] { return 3; }, 10s),
              3);

    stuck.release.set_value();
    // Once it answered, the key's next call runs afresh.
    std::optional<int> again;
    // (A call the instant it answers may still join it and read its 7.)
    for (int i = 0; i < 200 && again != 9; ++i) {
        again = answer_within<int>(
            app, key, [] { return 9; }, 10s);
        if (again != 9) std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(again, 9);
    EXPECT_EQ(stuck.starts.load(), 1);
}

// Work that throws has answered: its caller gets what it threw, and the key
// is free for the next call instead of "not answering" from then on.
TEST_F(StorageTest, WorkThatThrowsIsThrownToItsCallerAndLeavesTheKeyFree) {
    const std::string key = "test\nthrows\n" + root().string();
    EXPECT_THROW(answer_within<int>(
                     app, key, []() -> int { throw std::runtime_error("the stat failed"); }, 10s),
                 std::runtime_error);
    EXPECT_EQ(answer_within<int>(
                  app, key, [] { return 5; }, 10s),
              5);
}

// Start-up holds the root until it has looked for an earlier installation's
// storage: a call that resolves it meanwhile waits and then sees what the
// look wrote.
TEST_F(StorageTest, TheRootIsHeldUntilTheStartupLookIsDone) {
    const auto adopted = env.root() / "Adopted";
    hold_storage_root_until_startup_checked();
    auto resolved = std::async(std::launch::async, [this] { return resolve_storage_root(app); });
    EXPECT_EQ(resolved.wait_for(100ms), std::future_status::timeout);
    StorageConfig config;
    config.custom_path = adopted.string();
    ASSERT_TRUE(write_storage_config(app, config));
    release_storage_root_after_startup_check();
    auto root = resolved.get();
    ASSERT_TRUE(root) << root.error();
    EXPECT_EQ(*root, adopted);
}

}  // namespace
}  // namespace quorvane::storage
