// A counted buffer holds only the share of the bytes it has, waits only for
// its first room, and never waits once it holds memory.
#include "base/counted_bytes.hpp"

#include <chrono>
#include <future>
#include <string>

#include <gtest/gtest.h>

namespace quorvane::base {
namespace {

using namespace std::chrono_literals;

TEST(CountedBytes, HoldsTheShareOfWhatItHasAndGivesItBack) {
    const std::uint64_t before = memory_budget_held();
    {
        CountedBytes body(nullptr, 3, "an answer");
        ASSERT_TRUE(body.wait_for_room(1000, 0, {}, memory_wait_deadline()));
        EXPECT_EQ(body.share_bytes(), 3000u);
        ASSERT_TRUE(body.append(std::string(800, 'a')));
        EXPECT_EQ(body.share_bytes(), 3000u);
        // Past its room it grows by half again at least.
        ASSERT_TRUE(body.append(std::string(400, 'b')));
        EXPECT_EQ(body.size(), 1200u);
        EXPECT_GE(body.share_bytes(), 3u * 1200);
        EXPECT_EQ(memory_budget_held(), before + body.share_bytes());

        MemoryShare kept = body.take_share();
        const std::string bytes = body.take_bytes();
        EXPECT_EQ(bytes.size(), 1200u);
        EXPECT_EQ(memory_budget_held(), before + kept.bytes());
    }
    EXPECT_EQ(memory_budget_held(), before);
}

// Holding memory it never waits: with the budget full it fails at once and
// keeps what it had; one that could never fit is refused before any wait.
TEST(CountedBytes, NeverWaitsWhileItHoldsAndRefusesWhatCouldNeverFit) {
    static MemoryPool pool("test buffers", 1);
    CountedBytes body(&pool, 2, "a status answer");
    ASSERT_TRUE(body.wait_for_room(100, 0, {}, memory_wait_deadline()));
    ASSERT_TRUE(body.append("0123456789"));
    auto others = pool.reserve(pool.ceiling_bytes() - pool.held(), "others", {}, memory_wait_deadline());
    ASSERT_TRUE(others) << others.error();
    EXPECT_FALSE(body.append(std::string(200, 'x')));
    EXPECT_EQ(body.size(), 10u);
    EXPECT_EQ(body.share_bytes(), 200u);
    // A second wait while it holds only tries the room that is there now.
    EXPECT_FALSE(body.wait_for_room(1000, 0, {}, memory_wait_deadline()));
    *others = MemoryShare();

    const std::uint64_t never = pool.ceiling_bytes() / 2 + 1;
    EXPECT_FALSE(body.could_fit(never));
    CountedBytes fresh(&pool, 2, "a status answer");
    const auto refused = fresh.wait_for_room(never, 0, {}, memory_wait_deadline());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "a status answer needs " + std::to_string(never * 2) + " bytes, more than the " +
                                   std::to_string(pool.ceiling_bytes()) +
                                   " bytes the memory budget leaves test buffers");
}

// The first room waits while others hold the budget, and a stop ends the wait.
TEST(CountedBytes, TheFirstRoomWaitsForOthersUntilItsStop) {
    auto held = reserve_memory(memory_budget_bytes() - memory_budget_held(), "test", {}, memory_wait_deadline());
    ASSERT_TRUE(held) << held.error();
    std::stop_source stop;
    auto waiting = std::async(std::launch::async, [&] {
        CountedBytes body(nullptr, 1, "an answer");
        return body.wait_for_room(4096, 0, stop.get_token(), memory_wait_deadline());
    });
    EXPECT_EQ(waiting.wait_for(200ms), std::future_status::timeout);
    stop.request_stop();
    ASSERT_EQ(waiting.wait_for(30s), std::future_status::ready);
    const auto ended = waiting.get();
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error(), "an answer was stopped while it waited for memory");
}

}  // namespace
}  // namespace quorvane::base
