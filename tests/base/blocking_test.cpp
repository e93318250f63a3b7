// Blocking declared and checked: a blocking call on a fiber's carrier fails
// at once with what blocked; an allowing scope covers only its own fiber,
// whichever carrier that fiber moves to; work handed off a fiber runs where
// it may block while the carrier runs other fibers.
#include "base/blocking.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/fiber.hpp"
#include "base/worker_pool.hpp"

namespace quorvane::base {
namespace {

using namespace std::chrono_literals;

// Generous: the machine may be loaded.
constexpr auto kHandOffLimit = 10s;

// Runs `task` on a fiber of a one-carrier scheduler and waits for it.
void run_on_one_carrier(const std::function<void()>& task) {
    FiberScheduler fibers(1);
    std::promise<void> done;
    fibers.spawn([&] {
        task();
        done.set_value();
    });
    done.get_future().wait();
}

TEST(Blocking, ChecksAreOnInEveryTestRun) {
    EXPECT_TRUE(blocking_checks_on());
}

TEST(Blocking, ABlockingCallOnAFiberFailsWithWhatBlocked) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(run_on_one_carrier([] { const ScopedBlockingCall call("a test's read"); }),
                 "blocking call where nothing may block: a test's read");
}

TEST(Blocking, BlockingIsFineOffAFiberAndWithinAnAllowingScope) {
    const ScopedBlockingCall off_fiber("a read off a fiber");
    EXPECT_FALSE(blocking_disallowed());
    std::atomic<bool> disallowed{false};
    std::atomic<bool> allowed{true};
    run_on_one_carrier([&] {
        disallowed = blocking_disallowed();
        const ScopedAllowBlocking allow("a test's audited exception");
        allowed = !blocking_disallowed();
        const ScopedBlockingCall call("a read allowed");
    });
    EXPECT_TRUE(disallowed.load());
    EXPECT_TRUE(allowed.load());
    // The carrier's own thread is free to block between fibers.
    EXPECT_FALSE(blocking_disallowed());
}

// A fiber that yields inside its allowing scope takes the scope with it: the
// next fiber on the same carrier is checked again, and the first still holds
// its exception when it resumes.
TEST(Blocking, AnAllowingScopeFollowsItsFiberNotItsCarrier) {
    FiberScheduler fibers(1);
    Waiter resume;
    std::promise<bool> other_disallowed;
    std::promise<bool> first_still_allowed;
    fibers.spawn([&] {
        const ScopedAllowBlocking allow("a test's audited exception");
        resume.wait(std::nullopt);
        first_still_allowed.set_value(!blocking_disallowed());
    });
    fibers.spawn([&] {
        other_disallowed.set_value(blocking_disallowed());
        resume.wake();
    });
    auto other = other_disallowed.get_future();
    ASSERT_EQ(other.wait_for(kHandOffLimit), std::future_status::ready);
    EXPECT_TRUE(other.get());
    auto first = first_still_allowed.get_future();
    ASSERT_EQ(first.wait_for(kHandOffLimit), std::future_status::ready);
    EXPECT_TRUE(first.get());
}

// On one carrier, a fiber whose handed-off work waits for a second fiber
// lets that fiber run: inline, the carrier would be held and the wait would
// time out.
TEST(Blocking, WorkHandedOffAFiberLeavesItsCarrierToOthers) {
    for (const bool in_pool : {false, true}) {
        SCOPED_TRACE(in_pool ? "a pool's network lane" : "a bare scheduler");
        WorkerPool pool(2);
        FiberScheduler fibers(1);
        std::promise<void> second_ran;
        std::shared_future<void> ran = second_ran.get_future().share();
        std::promise<std::pair<bool, bool>> outcome;
        auto first = [&] {
            bool on_lane = false;
            const bool seen = run_blocking_off_fiber([&] {
                on_lane = !on_fiber() && pool.on_worker();
                return ran.wait_for(kHandOffLimit) == std::future_status::ready;
            });
            outcome.set_value({seen, on_lane});
        };
        auto second = [&] { second_ran.set_value(); };
        if (in_pool) {
            // The pool's one scheduler: its lane's fibers share its carriers.
            pool.spawn_waiting(WaitLane::Network, first);
            pool.spawn_waiting(WaitLane::Network, second);
        } else {
            fibers.spawn(first);
            fibers.spawn(second);
        }
        auto got = outcome.get_future();
        ASSERT_EQ(got.wait_for(2 * kHandOffLimit), std::future_status::ready);
        const auto [seen, on_lane] = got.get();
        EXPECT_TRUE(seen);
        EXPECT_EQ(on_lane, in_pool);
    }
}

TEST(Blocking, HandedOffWorkGivesItsValueOrThrowsItsFailureToTheFiber) {
    std::promise<std::string> outcome;
    run_on_one_carrier([&] {
        const int value = run_blocking_off_fiber([] { return 42; });
        try {
            run_blocking_off_fiber([] { throw std::runtime_error("the share went away"); });
            outcome.set_value("no failure");
        } catch (const std::runtime_error& e) {
            outcome.set_value(std::to_string(value) + " " + e.what());
        }
    });
    EXPECT_EQ(outcome.get_future().get(), "42 the share went away");
    // Off a fiber it runs in place.
    const auto caller = std::this_thread::get_id();
    EXPECT_EQ(run_blocking_off_fiber([] { return std::this_thread::get_id(); }), caller);
}

}  // namespace
}  // namespace quorvane::base
