/*
 * Covers values built on first use. Lazy runs its initialiser on the first get() or -> and keeps
 * whatever it returns, even a std::expected that holds an error; a thrown exception leaves it
 * uncreated, so the next get() tries again. RetryableLazy instead hands the initialiser's error to
 * the caller and runs it again on the next get(), until a success is stored for good. Run counters
 * and address comparisons tell a stored value from a rebuilt one.
 */
#include "base/lazy.hpp"

#include <atomic>
#include <barrier>
#include <expected>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace quorvane::base {
namespace {

TEST(Lazy, ConcurrentFirstUseRunsTheInitialiserOnce) {
    std::atomic<int> runs{0};
    Lazy<std::vector<int>> value([&] {
        ++runs;
        // The pause keeps the first run going while the other threads arrive, so a missing guard
        // would likely show as more than one run.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return std::vector<int>{1, 2, 3};
    });
    constexpr int kThreads = 8;
    std::barrier start(kThreads);
    // Each thread writes only its own slot, and the slots are read after the joins, so the vector
    // needs no lock.
    std::vector<const std::vector<int>*> seen(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            seen[i] = &value.get();
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(runs.load(), 1);
    for (const auto* p : seen) EXPECT_EQ(p, seen.front());
    EXPECT_EQ(seen.front()->size(), 3u);
}

TEST(Lazy, KeptFailureIsReportedAgainWithoutASecondAttempt) {
    int runs = 0;
    Lazy<std::expected<int, std::string>> catalog([&]() -> std::expected<int, std::string> {
        ++runs;
        return std::unexpected(std::string("catalog is corrupt"));
    });
    // Two get() calls per round make six in all, against a single run.
    for (int i = 0; i < 3; ++i) {
        ASSERT_FALSE(catalog.get().has_value());
        EXPECT_EQ(catalog.get().error(), "catalog is corrupt");
    }
    EXPECT_EQ(runs, 1);
    EXPECT_TRUE(catalog.created());
}

TEST(Lazy, DefaultConstructsValuesThatCannotMove) {
    // The mutex makes this type neither copyable nor movable, so the value has to be built in
    // place.
    struct Registry {
        std::mutex mutex;
        int entries = 0;
    };
    Lazy<Registry> registry;
    EXPECT_FALSE(registry.created());
    registry->entries = 4;
    EXPECT_EQ(registry.get().entries, 4);
    EXPECT_TRUE(registry.created());
}

TEST(Lazy, ThrowingInitialiserLeavesTheValueNotCreated) {
    int runs = 0;
    Lazy<int> value([&]() -> int {
        // The first run throws and the second returns 7, which gives the two runs counted below.
        if (++runs == 1) throw std::runtime_error("first try fails");
        return 7;
    });
    EXPECT_THROW(value.get(), std::runtime_error);
    EXPECT_FALSE(value.created());
    EXPECT_EQ(value.get(), 7);
    EXPECT_EQ(runs, 2);
}

TEST(RetryableLazy, FailureIsNotKeptAndSuccessIsNeverReplaced) {
    int runs = 0;
    bool proxy_usable = false;
    RetryableLazy<std::string, std::string> client([&]() -> std::expected<std::string, std::string> {
        ++runs;
        if (!proxy_usable) return std::unexpected(std::string("bad proxy"));
        // The failed attempt already counted as run 1, so the first success is named "client#2".
        return "client#" + std::to_string(runs);
    });
    auto first = client.get();
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error(), "bad proxy");
    EXPECT_FALSE(client.created());

    proxy_usable = true;
    auto second = client.get();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->get(), "client#2");

    proxy_usable = false;  // later changes do not reach the created value
    auto third = client.get();
    ASSERT_TRUE(third);
    // The same address shows that the stored object is handed out again, although the initialiser
    // would now fail.
    EXPECT_EQ(&third->get(), &second->get());
    EXPECT_EQ(runs, 2);
}

TEST(RetryableLazy, ConcurrentFirstUseBuildsOnce) {
    // Atomic, so that concurrent builds would be counted correctly instead of racing on the
    // counter.
    std::atomic<int> runs{0};
    RetryableLazy<int, std::string> value([&]() -> std::expected<int, std::string> {
        ++runs;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return 42;
    });
    std::vector<std::thread> threads;
    std::barrier start(6);
    for (int i = 0; i < 6; ++i) {
        threads.emplace_back([&] {
            start.arrive_and_wait();
            auto got = value.get();
            EXPECT_TRUE(got && got->get() == 42);
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(runs.load(), 1);
}

}  // namespace
}  // namespace quorvane::base
