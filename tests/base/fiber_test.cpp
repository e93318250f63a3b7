// Fibers on few carriers: waits yield the carrier (a wake, a deadline, a
// descriptor), so thousands wait on two threads while others progress; a
// throwing fiber leaves its carrier running; a fiber whose work must block
// holds back no other fiber; task-local values follow their fiber.
#include "base/fiber.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/worker_pool.hpp"

namespace quorvane::base {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Generous: the machine may be loaded.
constexpr auto kPrompt = 10s;

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = kPrompt) {
    const auto until = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() > until) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// Runs `task` on a fiber of `fibers` or on a thread of its own.
void run_on(FiberScheduler& fibers, bool fiber, std::function<void()> task) {
    if (fiber)
        fibers.spawn(std::move(task));
    else
        std::thread(std::move(task)).detach();
}

TEST(Fiber, ThousandsWaitOnTwoCarriersWhileOthersProgress) {
    constexpr int kWaiting = 3000;
    FiberScheduler fibers(2);
    std::vector<std::unique_ptr<Waiter>> waiters;
    for (int i = 0; i < kWaiting; ++i) waiters.push_back(std::make_unique<Waiter>());
    std::atomic<int> parked = 0;
    std::atomic<int> woken = 0;
    std::atomic<int> timed_out = 0;
    for (auto& waiter : waiters) {
        fibers.spawn([&, w = waiter.get()] {
            EXPECT_TRUE(on_fiber());
            ++parked;
            // Long enough to matter, short enough that a lost wake still ends.
            if (w->wait(Clock::now() + 60s) == Waiter::End::Woken)
                ++woken;
            else
                ++timed_out;
        });
    }
    ASSERT_TRUE(eventually([&] { return parked.load() == kWaiting; }));

    // Sleeps on the same two carriers end at their deadline meanwhile.
    std::atomic<int> slept = 0;
    const auto asked = Clock::now();
    for (int i = 0; i < 100; ++i) {
        fibers.spawn([&] {
            Waiter own;
            if (own.wait(Clock::now() + 50ms) == Waiter::End::TimedOut) ++slept;
        });
    }
    ASSERT_TRUE(eventually([&] { return slept.load() == 100; }));
    EXPECT_LT(Clock::now() - asked, 5s);

    for (auto& waiter : waiters) waiter->wake();
    ASSERT_TRUE(eventually([&] { return woken.load() == kWaiting; }));
    EXPECT_EQ(timed_out.load(), 0);
    EXPECT_TRUE(eventually([&] { return fibers.live_fibers() == 0; }));
}

// A fiber woken the moment it parks may run on another carrier and end
// there while the carrier it left still finishes the switch: that carrier
// must not look at the fiber once it let the fiber's lock go (the sanitizer
// build sees such a look; a plain build may free the fiber twice).
TEST(Fiber, AFiberWokenAsItParksEndsOnAnotherCarrierSafely) {
    constexpr int kFibers = 20000;
    FiberScheduler fibers(4);
    std::vector<std::unique_ptr<Waiter>> waiters;
    for (int i = 0; i < kFibers; ++i) waiters.push_back(std::make_unique<Waiter>());
    std::atomic<int> parking = 0;
    std::atomic<int> ended = 0;
    std::thread waker([&] {
        for (int next = 0; next < kFibers;) {
            if (parking.load() > next) waiters[next++]->wake();
        }
    });
    for (auto& waiter : waiters) {
        fibers.spawn([&, w = waiter.get()] {
            ++parking;
            (void)w->wait(Clock::now() + 60s);
            ++ended;
        });
    }
    waker.join();
    EXPECT_TRUE(eventually([&] { return ended.load() == kFibers; }));
    EXPECT_TRUE(eventually([&] { return fibers.live_fibers() == 0; }));
}

TEST(Fiber, AWakeBeforeTheWaitEndsItAtOnceOnAFiberAndOnAThread) {
    FiberScheduler fibers(2);
    for (const bool fiber : {true, false}) {
        SCOPED_TRACE(fiber ? "fiber" : "thread");
        Waiter waiter;
        waiter.wake();
        std::promise<Waiter::End> ended;
        run_on(fibers, fiber, [&] { ended.set_value(waiter.wait(Clock::now() + 60s)); });
        auto end = ended.get_future();
        ASSERT_EQ(end.wait_for(kPrompt), std::future_status::ready);
        EXPECT_EQ(end.get(), Waiter::End::Woken);
    }
}

TEST(Fiber, ADescriptorWaitEndsWhenItIsReadyOrAtItsDeadline) {
    FiberScheduler fibers(2);
    int pipe_ends[2];
    ASSERT_EQ(::pipe(pipe_ends), 0);
    std::promise<std::pair<Waiter::End, std::vector<FdReadiness>>> first;
    std::promise<Waiter::End> second;
    fibers.spawn([&] {
        Waiter waiter;
        const FdInterest readable{pipe_ends[0], true, false};
        std::vector<FdReadiness> ready;
        const auto end = waiter.wait_fds({&readable, 1}, Clock::now() + 60s, ready);
        first.set_value({end, ready});
        char byte = 0;
        [[maybe_unused]] auto n = ::read(pipe_ends[0], &byte, 1);
        ready.clear();
        second.set_value(waiter.wait_fds({&readable, 1}, Clock::now() + 100ms, ready));
    });
    std::this_thread::sleep_for(50ms);
    ASSERT_EQ(::write(pipe_ends[1], "x", 1), 1);
    auto got = first.get_future();
    ASSERT_EQ(got.wait_for(kPrompt), std::future_status::ready);
    const auto [end, ready] = got.get();
    EXPECT_EQ(end, Waiter::End::Ready);
    ASSERT_EQ(ready.size(), 1u);
    EXPECT_EQ(ready[0].fd, pipe_ends[0]);
    EXPECT_TRUE(ready[0].read);
    auto later = second.get_future();
    ASSERT_EQ(later.wait_for(kPrompt), std::future_status::ready);
    EXPECT_EQ(later.get(), Waiter::End::TimedOut);
    ::close(pipe_ends[0]);
    ::close(pipe_ends[1]);
}

TEST(Fiber, AThrowingFiberLeavesItsCarrierRunning) {
    FiberScheduler fibers(1);
    for (int i = 0; i < 10; ++i) fibers.spawn([] { throw std::runtime_error("a fault of the task"); });
    fibers.spawn([] { throw 42; });
    std::promise<void> ran;
    fibers.spawn([&] { ran.set_value(); });
    EXPECT_EQ(ran.get_future().wait_for(kPrompt), std::future_status::ready);
    EXPECT_TRUE(eventually([&] { return fibers.live_fibers() == 0; }));
}

// Fibers whose work must block hand it off: the other fibers run on the
// same carriers, and no carrier is added however long the work blocks.
TEST(Fiber, FibersThatHandOffBlockingWorkHoldBackNoOther) {
    FiberScheduler fibers(2);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> handed_off = 0;
    for (int i = 0; i < 8; ++i) {
        fibers.spawn([&, released] {
            run_blocking_off_fiber([&] {
                ++handed_off;
                released.wait();
            });
        });
    }
    ASSERT_TRUE(eventually([&] { return handed_off.load() == 8; }));
    std::promise<void> ran;
    fibers.spawn([&] { ran.set_value(); });
    EXPECT_EQ(ran.get_future().wait_for(kPrompt), std::future_status::ready);
    EXPECT_EQ(fibers.carrier_threads(), 2u);
    release.set_value();
}

// Pauses on one carrier overlap: a hundred pauses of 200 ms end together.
TEST(Fiber, PausesYieldTheCarrier) {
    FiberScheduler fibers(1);
    std::atomic<int> paused = 0;
    const auto asked = Clock::now();
    for (int i = 0; i < 100; ++i) {
        fibers.spawn([&] {
            pause_for(200ms);
            ++paused;
        });
    }
    ASSERT_TRUE(eventually([&] { return paused.load() == 100; }));
    EXPECT_LT(Clock::now() - asked, 5s);
}

// A companion started on a fiber is a fiber of the same scheduler; off a
// fiber it has a thread. Either way its end is waited for.
TEST(Fiber, ACompanionRunsBesideItsStarterAndIsWaitedFor) {
    FiberScheduler fibers(1);
    for (const bool from_fiber : {true, false}) {
        SCOPED_TRACE(from_fiber ? "from a fiber" : "from a thread");
        std::atomic<bool> ending = false;
        std::atomic<bool> companion_on_fiber = !from_fiber;
        std::atomic<bool> ended = false;
        std::promise<bool> joined_after_end;
        run_on(fibers, from_fiber, [&] {
            {
                Companion companion([&] {
                    companion_on_fiber = on_fiber();
                    while (!ending) pause_for(5ms);
                    ended = true;
                });
                pause_for(50ms);
                ending = true;
            }
            joined_after_end.set_value(ended.load());
        });
        auto joined = joined_after_end.get_future();
        ASSERT_EQ(joined.wait_for(kPrompt), std::future_status::ready);
        EXPECT_TRUE(joined.get());
        EXPECT_EQ(companion_on_fiber.load(), from_fiber);
    }
}

TEST(Fiber, ATaskLocalValueFollowsItsFiberAcrossCarriers) {
    FiberScheduler fibers(4);
    constexpr int kFibers = 200;
    std::atomic<int> kept = 0;
    for (int i = 0; i < kFibers; ++i) {
        fibers.spawn([&, i] {
            task_local<int>() = i;
            for (int round = 0; round < 5; ++round) {
                Waiter pause;
                pause.wait(Clock::now() + 1ms);
            }
            if (task_local<int>() == i) ++kept;
        });
    }
    ASSERT_TRUE(eventually([&] { return fibers.live_fibers() == 0; }));
    EXPECT_EQ(kept.load(), kFibers);
    // Off a fiber, the thread's own value.
    task_local<int>() = -1;
    EXPECT_EQ(task_local<int>(), -1);
}

}  // namespace
}  // namespace quorvane::base
