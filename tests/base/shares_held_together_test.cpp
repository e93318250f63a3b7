// Shares held together: once a task holds one, it never waits for another;
// a build that lacked room gives everything back, waits once for the whole
// and starts again from that room. Two such builds side by side, each
// fitting alone but not both at once, both end.
#include <atomic>
#include <barrier>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/memory_budget.hpp"

namespace quorvane::base::shares_held_together_test {
namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t kPiece = 1 << 20;

// All the budget but `room` held by "others" until it goes.
Result<MemoryShare> leave_room(std::uint64_t room) {
    return reserve_memory(memory_budget_bytes() - memory_budget_held() - room, "others", {}, memory_wait_deadline());
}

TEST(SharesHeldTogether, OnceHoldingATakeDoesNotWaitAndWhatItLackedIsNoted) {
    const std::uint64_t before = memory_budget_held();
    auto others = leave_room(kPiece + kPiece / 2);
    ASSERT_TRUE(others) << others.error();
    {
        SharesHeldTogether together;
        // Nothing held yet: this one may wait, and fits at once.
        auto first = reserve_memory(kPiece, "first", {}, memory_wait_deadline());
        ASSERT_TRUE(first) << first.error();
        const auto began = MemoryClock::now();
        auto second = reserve_memory(kPiece, "second", {}, memory_wait_deadline());
        ASSERT_FALSE(second);
        EXPECT_LT(MemoryClock::now() - began, 5s);
        EXPECT_TRUE(second.error().starts_with("second waited ")) << second.error();
        EXPECT_TRUE(second.error().ends_with(" s for " + std::to_string(kPiece) + " bytes of memory and found no room"))
            << second.error();
        EXPECT_FALSE(first->try_grow_to(3 * kPiece));
        EXPECT_EQ(together.lacked(), kPiece + 2 * kPiece);
        EXPECT_EQ(together.wanted(), kPiece + 3 * kPiece);
    }
    *others = MemoryShare();
    EXPECT_EQ(memory_budget_held(), before);
}

TEST(SharesHeldTogether, SharesAreTakenFromTheRoomWaitedForAndTheRestGoesBack) {
    const std::uint64_t before = memory_budget_held();
    auto room = reserve_memory(4 * kPiece, "room", {}, memory_wait_deadline());
    ASSERT_TRUE(room);
    {
        SharesHeldTogether together(std::move(*room));
        // The budget has no room left beside what the room holds.
        auto others = leave_room(0);
        ASSERT_TRUE(others) << others.error();
        auto first = reserve_memory(kPiece, "first", {}, memory_wait_deadline());
        ASSERT_TRUE(first) << first.error();
        auto second = try_reserve_memory(kPiece);
        ASSERT_TRUE(second);
        EXPECT_TRUE(first->try_grow_to(2 * kPiece));
        EXPECT_EQ(memory_budget_held(), before + 4 * kPiece + others->bytes());
        // What the room lacks is not there now.
        EXPECT_FALSE(second->try_grow_to(3 * kPiece));
        EXPECT_EQ(together.lacked(), 2 * kPiece);
        *others = MemoryShare();
    }
    EXPECT_EQ(memory_budget_held(), before);
}

// Each build takes a piece, meets the other (both now hold one), and takes
// a second. Room for a byte less than three pieces: either fits alone, not
// both; had the second take waited, each would wait for the other until the
// deadline.
TEST(SharesHeldTogether, TwoBuildsThatFitOnlyOneAtATimeBothEnd) {
    const std::uint64_t before = memory_budget_held();
    auto others = leave_room(3 * kPiece - 1);
    ASSERT_TRUE(others) << others.error();
    std::barrier met(2);
    std::atomic<int> rounds = 0;
    const auto build = [&]() -> Result<std::string> {
        const bool first_round = rounds.fetch_add(1) < 2;
        auto first = reserve_memory(kPiece, "first piece", {}, memory_wait_deadline());
        if (!first) return fail(first.error());
        if (first_round) met.arrive_and_wait();
        auto second = reserve_memory(kPiece, "second piece", {}, memory_wait_deadline());
        if (!second) return fail(second.error());
        return std::string("built");
    };
    const auto began = MemoryClock::now();
    Result<std::string> one = fail("not run");
    Result<std::string> two = fail("not run");
    const auto run = [&] {
        return build_holding_together("two pieces", {}, memory_wait_deadline(), build,
                                      [](std::string error) { return error; });
    };
    std::thread a([&] { one = run(); });
    std::thread b([&] { two = run(); });
    a.join();
    b.join();
    EXPECT_EQ(one.value_or(one.error()), "built");
    EXPECT_EQ(two.value_or(two.error()), "built");
    // The first to lack room gave back and built again (the other may then
    // have found room in its first round).
    EXPECT_GE(rounds.load(), 3);
    EXPECT_LT(MemoryClock::now() - began, 20s);
    *others = MemoryShare();
    EXPECT_EQ(memory_budget_held(), before);
}

// A build whose whole never fits waits holding nothing and ends with the
// budget's words at its deadline.
TEST(SharesHeldTogether, AWholeThatNeverFitsEndsAtTheDeadline) {
    const std::uint64_t before = memory_budget_held();
    auto others = leave_room(kPiece + kPiece / 2);
    ASSERT_TRUE(others) << others.error();
    auto built = build_holding_together(
        "two pieces", {}, MemoryClock::now() + 100ms,
        [&]() -> Result<int> {
            auto first = reserve_memory(kPiece, "first piece", {}, memory_wait_deadline());
            if (!first) return fail(first.error());
            auto second = reserve_memory(kPiece, "second piece", {}, memory_wait_deadline());
            if (!second) return fail(second.error());
            return 2;
        },
        [](std::string error) { return "failed: " + error; });
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error(),
              "failed: two pieces waited 1 s for " + std::to_string(2 * kPiece) + " bytes of memory and found no room");
    *others = MemoryShare();
    EXPECT_EQ(memory_budget_held(), before);
}

}  // namespace
}  // namespace quorvane::base::shares_held_together_test
