#include "net/cancel_token.hpp"

#include <gtest/gtest.h>

namespace quorvane::net::cancel_token_test {
namespace {

// A subscription that was replaced or cleared never wakes again: its waker
// may capture a frame that has ended by the time the token is cancelled.
TEST(CancelTokenSubscription, OneReplacedOrClearedNoLongerWakes) {
    CancelToken token;
    int first = 0;
    int second = 0;
    int cleared = 0;
    auto replaced = token.on_cancel([&] { ++first; });
    replaced = token.on_cancel([&] { ++second; });
    auto gone = token.on_cancel([&] { ++cleared; });
    gone = {};
    token.cancel();
    EXPECT_EQ(first, 0);
    EXPECT_EQ(second, 1);
    EXPECT_EQ(cleared, 0);
}

TEST(CancelTokenSubscription, OneMovedOnWakesOnceAndEndsWithItsLastHolder) {
    CancelToken token;
    int woken = 0;
    CancelToken::Subscription held;
    {
        auto made = token.on_cancel([&] { ++woken; });
        held = std::move(made);
    }
    CancelToken other;
    auto moved_again = std::move(held);
    held = other.on_cancel([] {});
    token.cancel();
    EXPECT_EQ(woken, 1);

    CancelToken later;
    int late = 0;
    {
        auto ended = later.on_cancel([&] { ++late; });
    }
    later.cancel();
    EXPECT_EQ(late, 0);
}

}  // namespace
}  // namespace quorvane::net::cancel_token_test
