/*
 * Turns the three HTTP date spellings and the Retry-After value into milliseconds since the Unix
 * epoch. Each reader walks the text with a Cursor and hands back a DateParts only if the whole
 * text fits its form; date_millis then checks the ranges and the weekday and does the calendar
 * arithmetic. parse_retry_after_header takes a plain number as a delay and leaves everything else
 * to parse_http_date. Nothing is kept between calls: the current time comes in as an argument and
 * matters only for a delay and for a two-digit year.
 */
#include "net/http_date.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include "base/text.hpp"

namespace quorvane::net {
namespace {

constexpr std::array<std::string_view, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
// Sunday is 0 here and in kLongDays, the numbering date_millis compares with.
constexpr std::array<std::string_view, 7> kDays{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDays{"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                    "Thursday", "Friday", "Saturday"};

// Counts days in 400-year eras of 146097 days, with years starting in March so that a leap day
// comes last. 1970-01-01 falls in year 1969 that way: era 4, yoe 369, doy 306, doe 135080, and 4 *
// 146097 + 135080 - 719468 = 0.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    // Rounds down for negative years too, which keeps yoe within 0 to 399.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// `m` must be 1 to 12, as it indexes the table.
unsigned days_in_month(std::int64_t y, unsigned m) {
    static constexpr std::array<unsigned, 12> kLengths{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return m == 2 && leap ? 29 : kLengths[m - 1];
}

// A strict reader over one header value.
struct Cursor {
    std::string_view text;
    std::size_t at = 0;

    // A step that fails leaves `at` where it was, so name() can try one word after another and
    // read_asctime_date can probe for a second space.
    bool literal(std::string_view s) {
        if (text.substr(at, s.size()) != s) return false;
        at += s.size();
        return true;
    }
    std::optional<unsigned> digits(std::size_t count) {
        if (at + count > text.size()) return std::nullopt;
        unsigned value = 0;
        for (std::size_t i = 0; i < count; ++i) {
            const char c = text[at + i];
            if (c < '0' || c > '9') return std::nullopt;
            value = value * 10 + static_cast<unsigned>(c - '0');
        }
        at += count;
        return value;
    }
    template <std::size_t N>
    std::optional<unsigned> name(const std::array<std::string_view, N>& names) {
        for (unsigned i = 0; i < N; ++i) {
            if (literal(names[i])) return i;
        }
        return std::nullopt;
    }
    bool done() const { return at == text.size(); }
};

struct DateParts {
    std::int64_t year = 0;
    unsigned month = 0, day = 0, hour = 0, minute = 0, second = 0, weekday = 0;
};

// Checks the form only: 99:99:99 passes here and is refused by date_millis.
bool read_time(Cursor& c, DateParts& p) {
    auto h = c.digits(2);
    if (!h || !c.literal(":")) return false;
    auto m = c.digits(2);
    if (!m || !c.literal(":")) return false;
    auto s = c.digits(2);
    if (!s) return false;
    p.hour = *h, p.minute = *m, p.second = *s;
    return true;
}

std::optional<DateParts> read_imf_fixdate(std::string_view text) {
    Cursor c{text};
    DateParts p;
    auto wd = c.name(kDays);
    if (!wd || !c.literal(", ")) return std::nullopt;
    auto day = c.digits(2);
    if (!day || !c.literal(" ")) return std::nullopt;
    auto month = c.name(kMonths);
    if (!month || !c.literal(" ")) return std::nullopt;
    auto year = c.digits(4);
    if (!year || !c.literal(" ") || !read_time(c, p) || !c.literal(" GMT") || !c.done()) return std::nullopt;
    p.weekday = *wd, p.day = *day, p.month = *month + 1, p.year = *year;
    return p;
}

std::optional<DateParts> read_rfc850_date(std::string_view text, std::int64_t now_year) {
    Cursor c{text};
    DateParts p;
    auto wd = c.name(kLongDays);
    if (!wd || !c.literal(", ")) return std::nullopt;
    auto day = c.digits(2);
    if (!day || !c.literal("-")) return std::nullopt;
    auto month = c.name(kMonths);
    if (!month || !c.literal("-")) return std::nullopt;
    auto yy = c.digits(2);
    if (!yy || !c.literal(" ") || !read_time(c, p) || !c.literal(" GMT") || !c.done()) return std::nullopt;
    // A two-digit year more than 50 years ahead means the century before.
    std::int64_t year = now_year - now_year % 100 + *yy;
    // In 2024, 74 gives 2074 and stays, while 75 gives 2075 and becomes 1975.
    if (year > now_year + 50) year -= 100;
    p.weekday = *wd, p.day = *day, p.month = *month + 1, p.year = year;
    return p;
}

std::optional<DateParts> read_asctime_date(std::string_view text) {
    Cursor c{text};
    DateParts p;
    auto wd = c.name(kDays);
    if (!wd || !c.literal(" ")) return std::nullopt;
    auto month = c.name(kMonths);
    if (!month || !c.literal(" ")) return std::nullopt;
    // A second space after the month pads a one-digit day; without it two digits must follow.
    std::optional<unsigned> day = c.literal(" ") ? c.digits(1) : c.digits(2);
    if (!day || !c.literal(" ") || !read_time(c, p) || !c.literal(" ")) return std::nullopt;
    auto year = c.digits(4);
    if (!year || !c.done()) return std::nullopt;
    p.weekday = *wd, p.day = *day, p.month = *month + 1, p.year = *year;
    return p;
}

std::optional<std::int64_t> date_millis(const DateParts& p) {
    // The month is tested before days_in_month runs, which would read outside its table for 0 or
    // 13.
    if (p.month < 1 || p.month > 12 || p.day < 1 || p.day > days_in_month(p.year, p.month)) return std::nullopt;
    // Second 60 admits a leap second, which counts as the first second of the next minute.
    if (p.hour > 23 || p.minute > 59 || p.second > 60) return std::nullopt;
    // Day 0 gives (0 + 11) % 7 = 4, Thursday, and day -1 gives 10 % 7 = 3, Wednesday. Adding 11
    // keeps the sum positive, since days % 7 is never below -6.
    const std::int64_t days = days_from_civil(p.year, p.month, p.day);
    // The day name must be the date's own (days before the epoch count back
    // from a Thursday too).
    if (static_cast<unsigned>(((days % 7) + 11) % 7) != p.weekday) return std::nullopt;
    const std::int64_t seconds = days * 86400 + p.hour * 3600 + p.minute * 60 + p.second;
    // Four-digit years stay far inside the ECMAScript range either way.
    return seconds * 1000;
}

std::int64_t year_of(std::uint64_t millis) {
    // Civil year from days since the epoch (inverse of days_from_civil).
    std::int64_t z = static_cast<std::int64_t>(millis / 86'400'000) + 719468;
    // z is never negative here, so plain division finds the era. For millis 0, z is 719468, doe
    // 135080, yoe 369 and m 1, which makes 369 + 1600 + 1 = 1970.
    const std::int64_t era = z / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    return static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2);
}

}  // namespace

std::optional<std::uint64_t> parse_retry_after_header(std::string_view value, std::uint64_t now_millis) {
    const std::string_view text = base::trim_unicode_white_space(value);
    if (text.empty()) return std::nullopt;
    // Digits alone are a delay from now: "120" at 1000 gives 121000.
    if (std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        std::uint64_t seconds = 0;
        for (char c : text) {
            // Stops while the next digit, even a 9, still fits 64 bits.
            if (seconds > (std::numeric_limits<std::uint64_t>::max() - 9) / 10) return std::nullopt;
            seconds = seconds * 10 + static_cast<std::uint64_t>(c - '0');
        }
        // Covers the product and the sum below at once, so neither can wrap.
        if (seconds > (std::numeric_limits<std::uint64_t>::max() - now_millis) / 1000) return std::nullopt;
        const std::uint64_t at = now_millis + seconds * 1000;
        if (at > kMaxRetryAtMillis) return std::nullopt;
        return at;
    }
    const auto at = parse_http_date(text, now_millis);
    if (!at) return std::nullopt;
    // A date before the epoch has long passed, as 0 has.
    if (*at > static_cast<std::int64_t>(kMaxRetryAtMillis)) return std::nullopt;
    // The clamp works on the signed value: cast first, -1 would become a huge number.
    return static_cast<std::uint64_t>(std::max<std::int64_t>(*at, 0));
}

std::optional<std::int64_t> parse_http_date(std::string_view value, std::uint64_t now_millis) {
    const std::string_view text = base::trim_unicode_white_space(value);
    // No text fits two of the forms, so the order of the readers does not change the result. A
    // text that fits one but names an impossible date ends as nothing in date_millis.
    std::optional<DateParts> parts = read_imf_fixdate(text);
    if (!parts) parts = read_rfc850_date(text, year_of(std::min(now_millis, kMaxRetryAtMillis)));
    if (!parts) parts = read_asctime_date(text);
    if (!parts) return std::nullopt;
    return date_millis(*parts);
}

}  // namespace quorvane::net
