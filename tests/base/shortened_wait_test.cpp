#include "base/shortened_wait.hpp"

#include <cstdlib>
#include <optional>

#include <gtest/gtest.h>

namespace quorvane::base::shortened_wait_test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kName = "QUORVANE_SHORTENED_WAIT_TEST";

// Only a whole number of seconds from 1 up to the product's own wait is
// taken; anything else, longer waits included, keeps the product's.
TEST(ShortenedWait, OnlyAWholeShorterWaitIsTaken) {
    struct Case {
        std::optional<const char*> value;
        std::chrono::seconds expected;
    };
    const Case cases[] = {
        {std::nullopt, 30s},
        {"5", 5s},
        {"1", 1s},
        {"30", 30s},
        {"31", 30s},
        {"0", 30s},
        {"-5", 30s},
        {"", 30s},
        {"5s", 30s},
        {" 5", 30s},
        {"5.5", 30s},
        {"abc", 30s},
        {"99999999999999999999", 30s},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value.value_or("<unset>"));
        if (c.value)
            ASSERT_EQ(::setenv(kName, *c.value, 1), 0);
        else
            ASSERT_EQ(::unsetenv(kName), 0);
        EXPECT_EQ(shortened_wait(kName, 30s), c.expected);
    }
    ::unsetenv(kName);
}

}  // namespace
}  // namespace quorvane::base::shortened_wait_test
