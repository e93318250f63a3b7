#include "storage/answering_folder.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "storage/config.hpp"
#include "storage/references.hpp"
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

// Many works that do not answer, asked together, cost one bound together
// (not one each); each value comes back in its place, and what one threw is
// thrown once all were waited for.
TEST_F(StorageTest, WorksAskedTogetherThatDoNotAnswerCostOneBound) {
    constexpr int kStuck = 12;
    constexpr auto kBound = 300ms;
    StuckWork stuck;
    std::vector<std::pair<std::string, std::function<int()>>> works;
    for (int i = 0; i < kStuck; ++i) works.emplace_back("test\ntogether\n" + std::to_string(i), stuck.work());
    works.emplace_back("test\ntogether\nanswers", [] { return 4; });
    const auto started = std::chrono::steady_clock::now();
    const auto values = answers_within<int>(app, std::move(works), kBound);
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_EQ(values.size(), static_cast<std::size_t>(kStuck + 1));
    for (int i = 0; i < kStuck; ++i) EXPECT_EQ(values[i], std::nullopt) << i;
    EXPECT_EQ(values.back(), 4);
    // One after another they would take kStuck bounds.
    EXPECT_LT(took, kBound * (kStuck / 2)) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
    stuck.release.set_value();

    std::vector<std::pair<std::string, std::function<int()>>> throwing;
    std::atomic<bool> second_ran = false;
    throwing.emplace_back("test\ntogether\nthrows", []() -> int { throw std::runtime_error("the stat failed"); });
    throwing.emplace_back("test\ntogether\nafter", [&] {
        second_ran = true;
        return 1;
    });
    EXPECT_THROW(answers_within<int>(app, std::move(throwing), 10s), std::runtime_error);
    EXPECT_TRUE(second_ran.load());
}

// Start-up holds the root and the configuration until it has looked for an
// earlier installation's storage: each of their readers meanwhile waits and
// then sees what the look wrote.
TEST_F(StorageTest, TheRootAndItsConfigurationAreHeldUntilTheStartupLookIsDone) {
    const auto adopted = env.root() / "Adopted";
    using Reader = std::function<base::Result<std::string>(const shell::AppHandle&)>;
    const struct {
        const char* name;
        Reader read;
    } readers[] = {
        {"resolve_storage_root",
         [](const shell::AppHandle& handle) -> base::Result<std::string> {
             ASSIGN_OR_RETURN(auto root, resolve_storage_root(handle));
             return root.string();
         }},
        {"load_storage_config",
         [](const shell::AppHandle& handle) -> base::Result<std::string> {
             ASSIGN_OR_RETURN(auto config, load_storage_config(handle));
             return config.custom_path.value_or("");
         }},
        {"list_storage_roots",
         [](const shell::AppHandle& handle) -> base::Result<std::string> {
             ASSIGN_OR_RETURN(auto roots, list_storage_roots(handle));
             return roots.front().string();
         }},
    };
    for (const auto& reader : readers) {
        ASSERT_TRUE(write_storage_config(app, StorageConfig{}));
        hold_storage_root_until_startup_checked();
        auto seen = std::async(std::launch::async, [&] { return reader.read(app); });
        EXPECT_EQ(seen.wait_for(100ms), std::future_status::timeout) << reader.name;
        StorageConfig config;
        config.custom_path = adopted.string();
        const auto written = write_storage_config(app, config);
        release_storage_root_after_startup_check();
        ASSERT_TRUE(written);
        auto value = seen.get();
        ASSERT_TRUE(value) << reader.name << ": " << value.error();
        EXPECT_EQ(*value, adopted.string()) << reader.name;
    }
}

}  // namespace
}  // namespace quorvane::storage
