// Sequences: tasks naming the same thing run one at a time in the order
// given, tasks of other sequences beside them, a task naming several waits
// for each; a thread marked to serve many fails a wait without a deadline.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/blocking.hpp"
#include "base/fiber.hpp"
#include "base/wait_condition.hpp"
#include "base/worker_pool.hpp"

namespace quorvane::base {
namespace {

using namespace std::chrono_literals;

// A task that waits until opened; opened at the end whatever happened.
struct HeldTask {
    std::promise<void> opening;
    std::shared_future<void> opened = opening.get_future().share();
    std::promise<void> started;
    std::function<void()> task() {
        return [this] {
            started.set_value();
            opened.wait();
        };
    }
    void open() {
        try {
            opening.set_value();
        } catch (const std::future_error&) {
        }
    }
    ~HeldTask() { open(); }
};

TEST(Sequences, AHeldSequenceHoldsOnlyTasksThatNameIt) {
    HeldTask held;
    WorkerPool pool(2);
    std::mutex mutex;
    std::vector<std::string> ran;
    auto note = [&](std::string what, std::promise<void>* done = nullptr) {
        return [&, what, done] {
            {
                std::lock_guard lock(mutex);
                ran.push_back(what);
            }
            if (done) done->set_value();
        };
    };
    pool.spawn_in_sequence({"storage"}, held.task());
    ASSERT_EQ(held.started.get_future().wait_for(10s), std::future_status::ready);
    std::promise<void> storage_done, both_done, other_done, none_done;
    pool.spawn_in_sequence({"storage"}, note("storage", &storage_done));
    // Names the held one and another: waits for the held one.
    pool.spawn_in_sequence({"windows", "storage"}, note("both", &both_done));
    // Queued behind "both" on the windows only.
    std::promise<void> windows_done;
    pool.spawn_in_sequence({"windows"}, note("windows", &windows_done));
    pool.spawn_in_sequence({"error-log"}, note("other", &other_done));
    pool.spawn_in_sequence({}, note("none", &none_done));
    EXPECT_EQ(other_done.get_future().wait_for(10s), std::future_status::ready);
    EXPECT_EQ(none_done.get_future().wait_for(10s), std::future_status::ready);
    auto windows = windows_done.get_future();
    EXPECT_EQ(windows.wait_for(50ms), std::future_status::timeout);
    held.open();
    EXPECT_EQ(storage_done.get_future().wait_for(10s), std::future_status::ready);
    EXPECT_EQ(both_done.get_future().wait_for(10s), std::future_status::ready);
    EXPECT_EQ(windows.wait_for(10s), std::future_status::ready);
    std::lock_guard lock(mutex);
    const auto at = [&](const std::string& what) { return std::ranges::find(ran, what) - ran.begin(); };
    EXPECT_LT(at("storage"), at("both"));
    EXPECT_LT(at("both"), at("windows"));
}

TEST(Sequences, InOrderRunsAfterEveryTaskGivenBeforeIt) {
    WorkerPool pool(2);
    std::atomic<int> ended = 0;
    for (int i = 0; i < 50; ++i) {
        pool.spawn_in_sequence({"s" + std::to_string(i % 5)}, [&] {
            pause_for(1ms);
            ++ended;
        });
    }
    std::promise<int> seen;
    pool.spawn_in_order([&] { seen.set_value(ended.load()); });
    auto answer = seen.get_future();
    ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(answer.get(), 50);
}

TEST(Sequences, AMarkWaitsForTheWritesGivenBeforeIt) {
    HeldTask held;
    WorkerPool pool(2);
    std::atomic<bool> written = false;
    pool.spawn_in_sequence({"settings"}, held.task());
    pool.spawn_in_sequence({"settings"}, [&] { written = true; });
    ASSERT_EQ(held.started.get_future().wait_for(10s), std::future_status::ready);
    const WorkerPool::SequenceMark mark = pool.mark_sequences({"settings", "never-used"});
    // A write given after the mark is not waited for.
    HeldTask later;
    pool.spawn_in_sequence({"settings"}, later.task());
    // HeldTask: the deadline ends the wait.
    EXPECT_FALSE(pool.wait_for_mark(mark, std::chrono::steady_clock::now() + 50ms));
    held.open();
    ASSERT_EQ(later.started.get_future().wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(pool.wait_for_mark(mark, std::chrono::steady_clock::now() + 10s));
    EXPECT_TRUE(written.load());
    // Nothing given: nothing to wait for.
    EXPECT_TRUE(pool.wait_for_mark(pool.mark_sequences({"unknown"}), std::chrono::steady_clock::now()));
    later.open();
}

// A thread that serves many calls one after another marks itself: a wait
// there must end, and one without a deadline fails with what waited.
TEST(SequencesDeathTest, AWaitWithoutADeadlineWhereDeadlinesAreRequiredFails) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto wait_in_sequence = [](bool bounded) {
        WorkerPool pool(1);
        std::promise<void> done;
        pool.spawn_in_sequence({"storage"}, [&] {
            const ScopedRequireDeadlines serving;
            std::mutex mutex;
            WaitCondition condition;
            std::unique_lock lock(mutex);
            int polls = 0;
            const auto ready = [&] { return ++polls > 1; };
            if (bounded) {
                condition.wait_for(lock, 1ms, ready);
            } else {
                condition.wait(lock, ready);
            }
            done.set_value();
        });
        done.get_future().wait();
    };
    wait_in_sequence(true);
    EXPECT_DEATH(wait_in_sequence(false),
                 "wait without a deadline where every wait must end: a condition's wait without a deadline");
}

}  // namespace
}  // namespace quorvane::base
