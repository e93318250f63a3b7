/*
 * Checks the form of generated UUIDs and the conversions of clock times to milliseconds and to
 * HTTP date text.
 */
#include <set>
#include <string_view>

#include <gtest/gtest.h>

#include "base/time.hpp"
#include "base/uuid.hpp"

namespace quorvane::base {
namespace {

TEST(Uuid, VersionFourLowerCaseHyphenatedAndDistinct) {
    std::set<std::string> seen;
    for (int i = 0; i < 64; ++i) {
        const std::string id = new_uuid_v4();
        ASSERT_EQ(id.size(), 36u) << id;
        for (std::size_t p = 0; p < id.size(); ++p) {
            if (p == 8 || p == 13 || p == 18 || p == 23) {
                EXPECT_EQ(id[p], '-') << id;
            } else {
                EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(id[p])) && !std::isupper(id[p])) << id;
            }
        }
        // In the 8-4-4-4-12 layout, offset 14 opens the third group and holds the version.
        EXPECT_EQ(id[14], '4') << id;
        // The fourth group opens with the variant, whose top two bits are 10, leaving only 8, 9, a
        // or b as its first digit.
        EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 64u);
}

TEST(Time, MillisecondsSinceEpochAndZeroBeforeIt) {
    using namespace std::chrono;
    EXPECT_EQ(unix_millis(system_clock::time_point{}), 0);
    EXPECT_EQ(unix_millis(system_clock::time_point{} + milliseconds(1'700'000'000'123)), 1'700'000'000'123);
    // A time before the epoch is held at 0 instead of going negative.
    EXPECT_EQ(unix_millis(system_clock::time_point{} - seconds(5)), 0);
    const auto now = current_time_millis();
    // A loose lower bound that still fails if the count came back in seconds.
    EXPECT_GT(now, 1'600'000'000'000);
}

TEST(Time, MillisecondsSinceAStartOnTheSteadyClock) {
    using namespace std::chrono;
    // Time runs on between the two clock readings, so only a lower bound can hold.
    EXPECT_GE(ms_since(steady_clock::now() - milliseconds(1500)), 1500u);
}

// Seconds before the epoch still give their real date, as -1 shows. A year of five digits doesn't
// fit the fixed form, and the text for second 0 is given instead.
TEST(Time, HttpDateIsTheFixedFormInGmt) {
    struct Case {
        std::int64_t seconds;
        std::string_view text;
    };
    const Case cases[] = {
        {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
        {784'111'777, "Sun, 06 Nov 1994 08:49:37 GMT"},
        {951'782'400, "Tue, 29 Feb 2000 00:00:00 GMT"},
        {1'609'459'199, "Thu, 31 Dec 2020 23:59:59 GMT"},
        {-1, "Wed, 31 Dec 1969 23:59:59 GMT"},
        {253'402'300'799, "Fri, 31 Dec 9999 23:59:59 GMT"},
        // Past what four digits of a year hold.
        {253'402'300'800, "Thu, 01 Jan 1970 00:00:00 GMT"},
    };
    for (const auto& c : cases) EXPECT_EQ(http_date(c.seconds), c.text) << c.seconds;
}

}  // namespace
}  // namespace quorvane::base
