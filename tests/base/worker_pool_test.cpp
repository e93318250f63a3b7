// The pool's lanes: work that waits never takes the threads short work and
// control need, the waits lanes grow past the shared pool's size, one waits
// lane beyond its bound holds back no other, and a pool that goes waits for
// what runs.
#include "base/worker_pool.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "base/wait_condition.hpp"

namespace quorvane::base {
namespace {

using namespace std::chrono_literals;

// Generous: the machine may be loaded.
constexpr auto kPrompt = 10s;

TEST(WorkerPool, WaitingWorkLeavesShortAndControlWorkRunning) {
    constexpr int kWaiting = 300;  // far more than the shared pool's threads
    WorkerPool pool(4);
    std::atomic<int> started = 0;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    for (int i = 0; i < kWaiting; ++i) {
        pool.spawn_waiting([&started, released] {
            ++started;
            released.wait();
        });
    }

    std::promise<bool> short_ran;
    pool.spawn([&] { short_ran.set_value(pool.on_worker()); });
    auto short_done = short_ran.get_future();
    ASSERT_EQ(short_done.wait_for(kPrompt), std::future_status::ready);
    EXPECT_TRUE(short_done.get());

    std::promise<void> control_ran;
    pool.spawn_control([&] { control_ran.set_value(); });
    EXPECT_EQ(control_ran.get_future().wait_for(kPrompt), std::future_status::ready);

    // Every waiting task got a thread of its own.
    const auto until = std::chrono::steady_clock::now() + kPrompt;
    while (started.load() < kWaiting && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(started.load(), kWaiting);
    release.set_value();
}

// A waits lane beyond its bound queues only its own kind: every other lane
// still starts its work at once, and the queued work runs once threads of its
// own lane are free.
TEST(WorkerPool, AWaitsLaneBeyondItsBoundQueuesOnlyItsOwnKind) {
    constexpr std::size_t kBound = 4;
    constexpr WaitLane kLanes[] = {WaitLane::Files, WaitLane::Network, WaitLane::Children, WaitLane::Peer,
                                   WaitLane::Store};
    for (const WaitLane full : kLanes) {
        SCOPED_TRACE(static_cast<int>(full));
        // The held tasks wait as every task of their lane must: a fiber's
        // wait yields its carrier.
        std::mutex mutex;
        WaitCondition changed;
        bool released = false;
        std::atomic<int> started = 0;
        WorkerPool pool(2, kBound, kBound);
        for (std::size_t i = 0; i < 3 * kBound; ++i) {
            pool.spawn_waiting(full, [&] {
                ++started;
                std::unique_lock lock(mutex);
                changed.wait(lock, [&] { return released; });
            });
        }
        const auto until = std::chrono::steady_clock::now() + kPrompt;
        while (started.load() < static_cast<int>(kBound) && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(5ms);
        ASSERT_EQ(started.load(), static_cast<int>(kBound));

        for (const WaitLane other : kLanes) {
            if (other == full) continue;
            std::promise<void> ran;
            pool.spawn_waiting(other, [&] { ran.set_value(); });
            EXPECT_EQ(ran.get_future().wait_for(kPrompt), std::future_status::ready)
                << "lane " << static_cast<int>(other) << " queued behind a full lane";
        }
        std::promise<void> short_ran;
        pool.spawn([&] { short_ran.set_value(); });
        EXPECT_EQ(short_ran.get_future().wait_for(kPrompt), std::future_status::ready);
        // The full lane started nothing more meanwhile.
        EXPECT_EQ(started.load(), static_cast<int>(kBound));

        {
            std::lock_guard lock(mutex);
            released = true;
        }
        changed.notify_all();
        const auto later = std::chrono::steady_clock::now() + kPrompt;
        while (started.load() < static_cast<int>(3 * kBound) && std::chrono::steady_clock::now() < later)
            std::this_thread::sleep_for(5ms);
        EXPECT_EQ(started.load(), static_cast<int>(3 * kBound));
    }
}

// A fiber hands blocking work to the lane it names: with the Files lane full
// of waits on a stalled share, the core's own store work still runs; work
// handed to the Files lane queues behind them.
TEST(WorkerPool, AFibersStoreWorkRunsWhileTheFilesLaneIsFull) {
    constexpr std::size_t kBound = 4;
    std::mutex mutex;
    WaitCondition changed;
    bool released = false;
    WorkerPool pool(2, kBound, kBound);
    for (std::size_t i = 0; i < kBound; ++i) {
        pool.spawn_waiting(WaitLane::Files, [&] {
            std::unique_lock lock(mutex);
            changed.wait(lock, [&] { return released; });
        });
    }
    std::promise<int> stored;
    std::atomic<bool> files_ran = false;
    pool.spawn_waiting(WaitLane::Network, [&] {
        stored.set_value(run_blocking_off_fiber([] { return 7; }, WaitLane::Store));
        run_blocking_off_fiber([&] { files_ran = true; });
    });
    auto got = stored.get_future();
    ASSERT_EQ(got.wait_for(kPrompt), std::future_status::ready) << "store work queued behind the Files lane";
    EXPECT_EQ(got.get(), 7);
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(files_ran.load());
    {
        std::lock_guard lock(mutex);
        released = true;
    }
    changed.notify_all();
    const auto until = std::chrono::steady_clock::now() + kPrompt;
    while (!files_ran.load() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(files_ran.load());
}

// Each file system has a lane of its own: one whose threads all wait and
// whose queue is at its bound refuses more, while another file system's
// lane and the general files lane still start their work at once; a fiber's
// work handed to the full file system queues instead of being refused, and
// everything queued runs once the stall ends.
TEST(WorkerPool, AFullFileSystemLaneRefusesOnlyItsOwnWork) {
    constexpr std::size_t kBound = 3;
    std::mutex mutex;
    WaitCondition changed;
    bool released = false;
    std::atomic<int> stalled_ran = 0;
    WorkerPool pool(2, kBound, kBound);
    auto stalled = [&] {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return released; });
        ++stalled_ran;
    };
    // Its threads, then its queue.
    for (std::size_t i = 0; i < 2 * kBound; ++i)
        EXPECT_TRUE(pool.try_spawn_on_file_system("dev share", stalled)) << "task " << i;
    std::atomic<bool> refused_ran = false;
    EXPECT_FALSE(pool.try_spawn_on_file_system("dev share", [&] { refused_ran = true; }));

    for (const ThreadLane& other :
         {ThreadLane{WaitLane::Files, "dev local"}, ThreadLane{WaitLane::Files, {}}, ThreadLane{WaitLane::Store, {}}}) {
        std::promise<void> ran;
        pool.spawn_waiting(other, [&] { ran.set_value(); });
        EXPECT_EQ(ran.get_future().wait_for(kPrompt), std::future_status::ready)
            << "lane '" << other.file_system << "' waited behind a full file system";
    }
    std::promise<void> local_ran;
    EXPECT_TRUE(pool.try_spawn_on_file_system("dev local", [&] { local_ran.set_value(); }));
    EXPECT_EQ(local_ran.get_future().wait_for(kPrompt), std::future_status::ready);

    std::atomic<bool> fiber_done = false;
    pool.spawn_waiting(WaitLane::Network, [&] {
        run_blocking_off_fiber([&] { ++stalled_ran; }, ThreadLane{WaitLane::Files, "dev share"});
        fiber_done = true;
    });
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(fiber_done.load());
    EXPECT_EQ(stalled_ran.load(), 0);
    {
        std::lock_guard lock(mutex);
        released = true;
    }
    changed.notify_all();
    const auto until = std::chrono::steady_clock::now() + kPrompt;
    while ((!fiber_done.load() || stalled_ran.load() < static_cast<int>(2 * kBound + 1)) &&
           std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(fiber_done.load());
    EXPECT_EQ(stalled_ran.load(), static_cast<int>(2 * kBound + 1));
    EXPECT_FALSE(refused_ran.load());
    // Room again once its work ended.
    std::promise<void> again;
    EXPECT_TRUE(pool.try_spawn_on_file_system("dev share", [&] { again.set_value(); }));
    EXPECT_EQ(again.get_future().wait_for(kPrompt), std::future_status::ready);
}

TEST(WorkerPool, GoingWaitsForTheWorkRunningOnEveryLane) {
    constexpr int kEach = 20;
    std::atomic<int> started = 0;
    std::atomic<int> finished = 0;
    {
        WorkerPool pool(2);
        auto task = [&] {
            ++started;
            std::this_thread::sleep_for(200ms);
            ++finished;
        };
        for (int i = 0; i < kEach; ++i) {
            pool.spawn_waiting(task);
            pool.spawn_waiting(WaitLane::Network, task);
            pool.spawn_control(task);
        }
        const auto until = std::chrono::steady_clock::now() + kPrompt;
        while (started.load() < 3 * kEach && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
        ASSERT_EQ(started.load(), 3 * kEach);
    }
    EXPECT_EQ(finished.load(), 3 * kEach);
}

}  // namespace
}  // namespace quorvane::base
