// The one memory budget: shares that fit are taken at once, one that fits
// only later waits for the others, one that could never fit is refused
// naming its size, and a share that holds memory grows only into room that
// is there now.
#include "base/memory_budget.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/fiber.hpp"

namespace quorvane::base {
namespace {

using namespace std::chrono_literals;

TEST(MemoryBudget, AShareWaitsForRoomAndTheRefusalNamesItsSize) {
    const std::uint64_t budget = memory_budget_bytes();
    auto held = reserve_memory(budget - 1000, "test", {}, memory_wait_deadline());
    ASSERT_TRUE(held) << held.error();
    EXPECT_FALSE(try_reserve_memory(2000));
    auto waiting =
        std::async(std::launch::async, [] { return reserve_memory(2000, "waiting", {}, memory_wait_deadline()); });
    // A broken wait would finish while the budget is held.
    EXPECT_EQ(waiting.wait_for(200ms), std::future_status::timeout);
    held->shrink_to(budget - 3000);
    ASSERT_EQ(waiting.wait_for(30s), std::future_status::ready);
    auto taken = waiting.get();
    ASSERT_TRUE(taken) << taken.error();
    EXPECT_EQ(taken->bytes(), 2000u);

    const auto refused = reserve_memory(budget + 1, "answer", {}, memory_wait_deadline());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "answer needs " + std::to_string(budget + 1) +
                                   " bytes, more than the memory budget of " + std::to_string(budget) + " bytes");
}

TEST(MemoryBudget, AGrowingShareTakesOnlyRoomThatIsThereAndGivesAllBack) {
    const std::uint64_t budget = memory_budget_bytes();
    const std::uint64_t before = memory_budget_held();
    {
        MemoryShare share;
        ASSERT_TRUE(share.try_grow_to(4096));
        EXPECT_EQ(share.bytes(), 4096u);
        EXPECT_FALSE(share.try_grow_to(budget + 1));
        EXPECT_EQ(share.bytes(), 4096u);
        auto other = try_reserve_memory(budget - before - 4096);
        ASSERT_TRUE(other);
        EXPECT_FALSE(share.try_grow_to(4097));
        *other = MemoryShare();
        EXPECT_TRUE(share.try_grow_to(1 << 20));
        MemoryShare moved = std::move(share);
        EXPECT_EQ(moved.bytes(), std::uint64_t{1} << 20);
        EXPECT_EQ(memory_budget_held(), before + (1 << 20));
    }
    EXPECT_EQ(memory_budget_held(), before);
}

TEST(MemoryBudget, AStopEndsTheWaitForRoom) {
    const std::uint64_t budget = memory_budget_bytes();
    auto held = reserve_memory(budget - memory_budget_held(), "test", {}, memory_wait_deadline());
    ASSERT_TRUE(held) << held.error();
    std::stop_source stop;
    auto waiting = std::async(std::launch::async, [&] {
        return reserve_memory(4096, "an answer", stop.get_token(), memory_wait_deadline());
    });
    EXPECT_EQ(waiting.wait_for(200ms), std::future_status::timeout);
    stop.request_stop();
    ASSERT_EQ(waiting.wait_for(30s), std::future_status::ready);
    const auto ended = waiting.get();
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error(), "an answer was stopped while it waited for memory");
}

// Memory kept whatever the room (answers a paused reader has still to take)
// is counted even past the budget: meanwhile other shares find no room and
// their waits end in the budget's words, and once it is given back they fit.
TEST(MemoryBudget, KeptMemoryCountsPastTheBudgetUntilItIsGivenBack) {
    const std::uint64_t budget = memory_budget_bytes();
    const std::uint64_t before = memory_budget_held();
    auto held = reserve_memory(budget - before - 1000, "test", {}, memory_wait_deadline());
    ASSERT_TRUE(held) << held.error();
    {
        const MemoryShare kept = count_kept_memory(4096);
        EXPECT_EQ(kept.bytes(), 4096u);
        EXPECT_EQ(memory_budget_held(), budget + 3096);
        *held = MemoryShare();
        // Past the budget even with the first share gone, for what needs more than the rest.
        EXPECT_FALSE(try_reserve_memory(budget - before - 4095));
        const auto waited = reserve_memory(budget - before - 4095, "a decoder", {}, MemoryClock::now() + 300ms);
        ASSERT_FALSE(waited);
        EXPECT_EQ(waited.error(), "a decoder waited 1 s for " + std::to_string(budget - before - 4095) +
                                      " bytes of memory and found no room");
    }
    EXPECT_EQ(memory_budget_held(), before);
    EXPECT_TRUE(try_reserve_memory(budget - before));
}

// A wait for room ends at its deadline with an error that names what waited
// and for how long, on a thread and in a pool alike.
TEST(MemoryBudget, AWaitEndsAtItsDeadline) {
    static MemoryPool pool("test deadlines", 1);
    auto held = reserve_memory(memory_budget_bytes() - memory_budget_held(), "test", {}, memory_wait_deadline());
    ASSERT_TRUE(held) << held.error();
    const auto soon = [] { return MemoryClock::now() + 300ms; };
    const auto whole = reserve_memory(4096, "a decoder", {}, soon());
    ASSERT_FALSE(whole);
    EXPECT_EQ(whole.error(), "a decoder waited 1 s for 4096 bytes of memory and found no room");
    const auto pooled = pool.reserve(4096, "a status answer", {}, soon());
    ASSERT_FALSE(pooled);
    EXPECT_EQ(pooled.error(), "a status answer waited 1 s for 4096 bytes of memory and found no room");
    // A deadline already past still takes what fits at once.
    *held = MemoryShare();
    auto taken = reserve_memory(4096, "a decoder", {}, MemoryClock::now() - 1s);
    ASSERT_TRUE(taken) << taken.error();
}

// Memory coming back keeps a wait going past its stall window: the wait is
// in a queue that moves. Once nothing comes back for the window, it ends.
TEST(MemoryBudget, AWaitOutlivesItsStallWindowWhileMemoryComesBack) {
    constexpr auto kStall = 300ms;
    auto held = reserve_memory(memory_budget_bytes() - memory_budget_held(), "test", {}, memory_wait_deadline());
    ASSERT_TRUE(held) << held.error();
    std::atomic<bool> churning{true};
    std::thread churn([&] {
        // Others' shares come and go: small shrinks of the held share, each
        // a return, never enough room for the waiter.
        std::uint64_t size = held->bytes();
        while (churning) {
            std::this_thread::sleep_for(50ms);
            held->shrink_to(--size);
        }
    });
    const auto began = MemoryClock::now();
    auto waiting = std::async(std::launch::async,
                              [&] { return reserve_memory(1 << 20, "a sheet", {}, memory_wait_deadline(), kStall); });
    EXPECT_EQ(waiting.wait_for(3 * kStall), std::future_status::timeout);
    churning = false;
    churn.join();
    ASSERT_EQ(waiting.wait_for(30s), std::future_status::ready);
    const auto ended = waiting.get();
    ASSERT_FALSE(ended);
    EXPECT_TRUE(ended.error().starts_with("a sheet waited ")) << ended.error();
    EXPECT_GE(MemoryClock::now() - began, 3 * kStall + kStall);

    // With no memory coming back at all, the window alone ends the wait.
    const auto alone = reserve_memory(1 << 20, "a decoder", {}, memory_wait_deadline(), kStall);
    ASSERT_FALSE(alone);
    EXPECT_EQ(alone.error(), "a decoder waited 1 s for 1048576 bytes of memory and found no room");
}

// An answer's declared length is promised, not held: later answers wait
// their turn behind it, other shares do not, and the share uses the promise
// up as it grows.
TEST(MemoryBudget, APromiseMakesAnswersWaitTheirTurnButNotOthers) {
    const std::uint64_t before = memory_budget_held();
    const std::uint64_t room = memory_budget_bytes() - before;
    auto first = reserve_promised(nullptr, 1000, room - 1000, "the first answer", {}, memory_wait_deadline());
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->bytes(), 1000u);
    EXPECT_EQ(first->promised(), room - 2000);
    EXPECT_EQ(memory_budget_held(), before + 1000);
    // A decode beside it takes what is not held.
    EXPECT_TRUE(try_reserve_memory(room / 2));
    auto second = std::async(std::launch::async, [] {
        return reserve_promised(nullptr, 100, 5000, "the second answer", {}, memory_wait_deadline());
    });
    EXPECT_EQ(second.wait_for(200ms), std::future_status::timeout);
    ASSERT_TRUE(first->try_grow_to(4000));
    EXPECT_EQ(first->promised(), room - 5000);
    *first = MemoryShare();
    ASSERT_EQ(second.wait_for(30s), std::future_status::ready);
    auto taken = second.get();
    ASSERT_TRUE(taken) << taken.error();
    EXPECT_EQ(taken->bytes(), 100u);
    EXPECT_EQ(taken->promised(), 4900u);

    static MemoryPool pool("test promises", 1);
    const auto refused = reserve_promised(&pool, 10, pool.ceiling_bytes() + 1, "an answer", {}, memory_wait_deadline());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), pool.refusal("an answer", pool.ceiling_bytes() + 1));
    *taken = MemoryShare();
    EXPECT_EQ(memory_budget_held(), before);
}

// Fibers waiting for room yield their carrier: on one carrier, many wait
// while another fiber runs, and a stop or freed room ends their waits.
TEST(MemoryBudget, FibersWaitingForRoomHoldNoCarrier) {
    constexpr int kWaiting = 200;
    const std::uint64_t budget = memory_budget_bytes();
    auto held = reserve_memory(budget - memory_budget_held(), "test", {}, memory_wait_deadline());
    ASSERT_TRUE(held) << held.error();
    std::stop_source stop;
    std::atomic<int> taken = 0;
    std::atomic<int> stopped = 0;
    {
        FiberScheduler fibers(1);
        for (int i = 0; i < kWaiting; ++i) {
            fibers.spawn([&, i] {
                // Half end with the stop, half with the room freed.
                const std::stop_token token = i % 2 == 0 ? stop.get_token() : std::stop_token();
                if (reserve_memory(4096, "a waiting answer", token, memory_wait_deadline()))
                    ++taken;
                else
                    ++stopped;
            });
        }
        std::promise<void> ran;
        fibers.spawn([&] { ran.set_value(); });
        ASSERT_EQ(ran.get_future().wait_for(30s), std::future_status::ready);
        EXPECT_EQ(taken.load() + stopped.load(), 0);
        stop.request_stop();
        const auto until = std::chrono::steady_clock::now() + 30s;
        while (stopped.load() < kWaiting / 2 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(2ms);
        EXPECT_EQ(stopped.load(), kWaiting / 2);
        *held = MemoryShare();
    }
    EXPECT_EQ(taken.load(), kWaiting / 2);
}

// A pool's shares wait for the pool's room as well as the budget's, grow only
// within both, and give back to both.
TEST(MemoryBudget, APoolHoldsItsShareOfTheBudgetAndNoMore) {
    static MemoryPool pool("test answers", 1);
    const std::uint64_t ceiling = memory_budget_bytes() / 4;
    EXPECT_EQ(pool.ceiling_bytes(), ceiling);
    const std::uint64_t before = memory_budget_held();

    const auto refused = pool.reserve(ceiling + 1, "an answer", {}, memory_wait_deadline());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "an answer needs " + std::to_string(ceiling + 1) + " bytes, more than the " +
                                   std::to_string(ceiling) + " bytes the memory budget leaves test answers");

    auto first = pool.reserve(ceiling - 1000, "first", {}, memory_wait_deadline());
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(memory_budget_held(), before + ceiling - 1000);
    // The budget has room; the pool has not.
    EXPECT_TRUE(try_reserve_memory(2000));
    auto waiting =
        std::async(std::launch::async, [] { return pool.reserve(2000, "second", {}, memory_wait_deadline()); });
    EXPECT_EQ(waiting.wait_for(200ms), std::future_status::timeout);
    MemoryShare growing = pool.empty_share();
    EXPECT_TRUE(growing.try_grow_to(1000));
    EXPECT_FALSE(growing.try_grow_to(1001));
    *first = MemoryShare();
    ASSERT_EQ(waiting.wait_for(30s), std::future_status::ready);
    auto second = waiting.get();
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(pool.held(), 3000u);
    EXPECT_TRUE(growing.try_grow_to(1 << 20));
    growing = MemoryShare();
    *second = MemoryShare();
    EXPECT_EQ(pool.held(), 0u);
    EXPECT_EQ(memory_budget_held(), before);
}

}  // namespace
}  // namespace quorvane::base
