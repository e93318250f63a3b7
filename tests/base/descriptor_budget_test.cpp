// The descriptor budget: a pool gives shares at once while it has room;
// past its ceiling they queue and are served first come first served as
// shares end; a stop or a deadline takes a waiter out of the line; and the
// reserve the core keeps for itself fits the limit.
#include "base/descriptor_budget.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/fiber.hpp"

namespace quorvane::base {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

bool in_line_soon(const std::function<bool()>& done) {
    const auto until = Clock::now() + 20s;
    while (!done()) {
        if (Clock::now() > until) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

TEST(DescriptorBudget, TheReserveIsAQuarterAtLeastAFewHundredAndAtMostHalf) {
    struct Case {
        std::size_t limit;
        std::size_t reserve;
    };
    for (const Case c :
         {Case{1024, 256}, Case{4096, 1024}, Case{65536, 16384}, Case{600, 256}, Case{256, 128}, Case{64, 32}}) {
        EXPECT_EQ(descriptor_reserve(c.limit), c.reserve) << c.limit;
    }
    EXPECT_GT(descriptor_budget(), 0u);
    // The pools split the budget: all of them full still leave the reserve.
    EXPECT_EQ(network_descriptors().ceiling() + child_descriptors().ceiling(), descriptor_budget());
    EXPECT_EQ(child_descriptors().ceiling(), child_descriptor_part(descriptor_budget()));
    EXPECT_EQ(child_descriptor_part(768), 96u);
}

TEST(DescriptorBudget, SharesPastTheCeilingQueueAndAreServedInTurn) {
    DescriptorPool pool("test", 2);
    auto first = pool.reserve("first");
    auto second = pool.reserve("second");
    ASSERT_TRUE(first && second);
    EXPECT_EQ(pool.held(), 2u);

    std::mutex order_mutex;
    std::vector<int> order;
    std::vector<std::future<void>> waiting;
    std::vector<std::optional<DescriptorShare>> taken(3);
    for (int i = 0; i < 3; ++i) {
        waiting.push_back(std::async(std::launch::async, [&, i] {
            auto share = pool.reserve("waiting");
            ASSERT_TRUE(share) << share.error();
            std::lock_guard lock(order_mutex);
            order.push_back(i);
            taken[static_cast<std::size_t>(i)] = std::move(*share);
        }));
        // In line one after the other.
        ASSERT_TRUE(in_line_soon([&] { return pool.queued() == static_cast<std::size_t>(i) + 1; }));
    }
    // A newcomer with room free goes behind the line, never before it.
    *first = DescriptorShare();
    ASSERT_EQ(waiting[0].wait_for(20s), std::future_status::ready);
    EXPECT_EQ(pool.held(), 2u);
    EXPECT_EQ(pool.queued(), 2u);
    *second = DescriptorShare();
    ASSERT_EQ(waiting[1].wait_for(20s), std::future_status::ready);
    EXPECT_EQ(waiting[2].wait_for(50ms), std::future_status::timeout);
    {
        std::lock_guard lock(order_mutex);
        taken[0].reset();
    }
    ASSERT_EQ(waiting[2].wait_for(20s), std::future_status::ready);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
    taken.clear();
    EXPECT_EQ(pool.held(), 0u);
}

TEST(DescriptorBudget, AStopOrTheDeadlineTakesAWaiterOutOfTheLine) {
    DescriptorPool pool("test", 1);
    auto held = pool.reserve("held");
    ASSERT_TRUE(held);

    const auto timed_out = pool.reserve("the request", {}, Clock::now() + 30ms);
    ASSERT_FALSE(timed_out);
    EXPECT_EQ(timed_out.error(), "the request found no free descriptor in time");

    std::stop_source stop;
    auto stopped = std::async(std::launch::async, [&] { return pool.reserve("the request", stop.get_token()); });
    ASSERT_TRUE(in_line_soon([&] { return pool.queued() == 1; }));
    stop.request_stop();
    ASSERT_EQ(stopped.wait_for(20s), std::future_status::ready);
    const auto refused = stopped.get();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "the request was stopped while it waited for a descriptor");
    std::stop_source already;
    already.request_stop();
    EXPECT_FALSE(pool.reserve("the request", already.get_token()));

    // No one left in line: the share given back is the pool's again.
    EXPECT_EQ(pool.queued(), 0u);
    *held = DescriptorShare();
    EXPECT_EQ(pool.held(), 0u);
    EXPECT_TRUE(pool.reserve("next"));
}

// A holder of several descriptors (a child's pipes) takes them all at once
// in the same line: a smaller newcomer never overtakes it, one that leaves
// the line lets those behind it through, and a share shrunk once set up
// gives back what it no longer needs.
TEST(DescriptorBudget, SharesOfSeveralTakeThemTogetherInTurn) {
    DescriptorPool pool("test", 4);
    auto two = pool.reserve("two", 2, {}, std::nullopt);
    ASSERT_TRUE(two);
    EXPECT_EQ(two->count(), 2u);

    const auto refused = pool.reserve("the child sh", 5, {}, std::nullopt);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "the child sh needs 5 descriptors, more than the 4 of the pool of test");

    std::stop_source leave;
    auto large = std::async(std::launch::async, [&] { return pool.reserve("large", 3, leave.get_token(), {}); });
    ASSERT_TRUE(in_line_soon([&] { return pool.queued() == 1; }));
    auto small = std::async(std::launch::async, [&] { return pool.reserve("small", 1, {}, std::nullopt); });
    ASSERT_TRUE(in_line_soon([&] { return pool.queued() == 2; }));
    // Room for the small one, but the large one is first.
    EXPECT_EQ(small.wait_for(50ms), std::future_status::timeout);
    leave.request_stop();
    ASSERT_EQ(large.wait_for(20s), std::future_status::ready);
    EXPECT_FALSE(large.get());
    ASSERT_EQ(small.wait_for(20s), std::future_status::ready);
    auto small_share = small.get();
    ASSERT_TRUE(small_share);
    EXPECT_EQ(pool.held(), 3u);

    auto next = std::async(std::launch::async, [&] { return pool.reserve("next", 3, {}, std::nullopt); });
    ASSERT_TRUE(in_line_soon([&] { return pool.queued() == 1; }));
    two->shrink_to(1);
    EXPECT_EQ(pool.held(), 2u);
    EXPECT_EQ(next.wait_for(50ms), std::future_status::timeout);
    // What a shrink gives back serves the line too.
    small_share->shrink_to(0);
    ASSERT_EQ(next.wait_for(20s), std::future_status::ready);
    auto next_share = next.get();
    ASSERT_TRUE(next_share);
    EXPECT_EQ(pool.held(), 4u);
    next_share->shrink_to(1);
    EXPECT_EQ(pool.held(), 2u);
    *small_share = DescriptorShare();
    *next_share = DescriptorShare();
    *two = DescriptorShare();
    EXPECT_EQ(pool.held(), 0u);
}

// Fibers in line yield their carriers: two carriers serve a hundred waiters
// and still run other fibers meanwhile.
TEST(DescriptorBudget, FibersInLineHoldNoCarrier) {
    DescriptorPool pool("test", 1);
    auto held = pool.reserve("held");
    ASSERT_TRUE(held);
    constexpr int kWaiters = 100;
    std::atomic<int> served{0};
    std::atomic<bool> other_ran{false};
    {
        FiberScheduler scheduler(2);
        for (int i = 0; i < kWaiters; ++i) {
            scheduler.spawn([&] {
                auto share = pool.reserve("fiber");
                if (share) ++served;
            });
        }
        ASSERT_TRUE(in_line_soon([&] { return pool.queued() == kWaiters; }));
        scheduler.spawn([&] { other_ran = true; });
        EXPECT_TRUE(in_line_soon([&] { return other_ran.load(); }));
        *held = DescriptorShare();
    }
    EXPECT_EQ(served, kWaiters);
    EXPECT_EQ(pool.held(), 0u);
}

}  // namespace
}  // namespace quorvane::base
