#include "net/http_date.hpp"

#include <gtest/gtest.h>

namespace quorvane::net {
namespace {

constexpr std::uint64_t now = 1'700'000'000'000;

struct Case {
    std::string_view value;
    std::optional<std::uint64_t> expected;
};

TEST(HttpDateTest, RetryAfterHeader) {
    const Case cases[] = {
        {"120", now + 120'000},
        {" 0 ", now},
        {"+120", std::nullopt},
        {"-1", std::nullopt},
        {"", std::nullopt},
        {"1.5", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {"8640000000000", std::nullopt},  // past the latest instant
        {"Wed, 21 Oct 2015 07:28:00 GMT", 1'445'412'480'000},
        {"Wednesday, 21-Oct-15 07:28:00 GMT", 1'445'412'480'000},
        {"Wed Oct 21 07:28:00 2015", 1'445'412'480'000},
        {"Sun Nov  6 08:49:37 1994", 784'111'777'000},
        {"Thu, 21 Oct 2015 07:28:00 GMT", std::nullopt},  // wrong day name
        {"Wed, 21 Oct 2015 07:28:00 UTC", std::nullopt},
        {"wed, 21 Oct 2015 07:28:00 GMT", std::nullopt},
        {"Wed, 21 Oct 2015 7:28:00 GMT", std::nullopt},
        {"Wed, 31 Sep 2015 07:28:00 GMT", std::nullopt},
        {"Tue, 21 Oct 1969 07:28:00 GMT", 0},             // long passed
        {"Wed, 21 Oct 1969 07:28:00 GMT", std::nullopt},  // wrong day name
        {"Wed, 21 Oct 2015 07:28:00 GMT x", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_retry_after_header(c.value, now), c.expected) << c.value;
}

TEST(HttpDateTest, DateAloneTakesNoDelay) {
    struct DateCase {
        std::string_view value;
        std::optional<std::int64_t> expected;
    };
    const DateCase cases[] = {
        {"Wed, 21 Oct 2015 07:28:00 GMT", 1'445'412'480'000},
        {"Wednesday, 21-Oct-15 07:28:00 GMT", 1'445'412'480'000},
        {"Wed Oct 21 07:28:00 2015", 1'445'412'480'000},
        {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
        // Before the epoch: dates still, the day names counted back.
        {"Wed, 31 Dec 1969 23:59:59 GMT", -1'000},
        {"Fri, 01 Jan 1960 00:00:00 GMT", -315'619'200'000},
        {"Thu Dec 31 23:59:59 1959", -315'619'201'000},
        {"Mon, 01 Jan 0001 00:00:00 GMT", -62'135'596'800'000},
        {"Thu, 31 Dec 1969 23:59:59 GMT", std::nullopt},  // wrong day name
        {"120", std::nullopt},
        {"Wed, 21 Oct 2015 07:28:00 GMT, Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_http_date(c.value, now), c.expected) << c.value;
}

}  // namespace
}  // namespace quorvane::net
