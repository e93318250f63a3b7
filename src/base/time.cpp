/*
 * Turns clock readings into millisecond counts and second counts into HTTP dates. The wall-clock
 * functions go through unix_millis, so its clamp to 0 covers file times too. ms_since reads the
 * steady clock instead, so its counts only measure intervals.
 */
#include "base/time.hpp"

#include <ctime>

namespace quorvane::base {

std::int64_t unix_millis(std::chrono::system_clock::time_point time) {
    using namespace std::chrono;
    const auto millis = duration_cast<milliseconds>(time.time_since_epoch()).count();
    return millis < 0 ? 0 : static_cast<std::int64_t>(millis);
}

std::int64_t current_time_millis() {
    return unix_millis(std::chrono::system_clock::now());
}

std::int64_t file_time_millis(std::filesystem::file_time_type time) {
    // The file clock may have an epoch and tick of its own: to_sys moves the epoch, the cast fits
    // the tick.
    return unix_millis(
        std::chrono::time_point_cast<std::chrono::system_clock::duration>(std::chrono::file_clock::to_sys(time)));
}

// `start` must not lie ahead of now: a negative count would wrap to a huge unsigned one.
std::uint64_t ms_since(std::chrono::steady_clock::time_point start) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

std::string http_date(std::int64_t seconds) {
    // Fixed English names, as strftime's would follow the locale; tm_wday counts from Sunday,
    // tm_mon from January, both from 0.
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const auto time = static_cast<std::time_t>(seconds);
    std::tm parts{};
    // The form has four digits for the year.
    if (::gmtime_r(&time, &parts) == nullptr || parts.tm_year < -1900 || parts.tm_year > 9999 - 1900)
        return "Thu, 01 Jan 1970 00:00:00 GMT";
    // Takes 0 to 99: 7 gives "07". The year goes through in halves, 1994 as 19 and 94.
    const auto two = [](int value) {
        return std::string{static_cast<char>('0' + value / 10), static_cast<char>('0' + value % 10)};
    };
    const int year = parts.tm_year + 1900;
    std::string text;
    text.reserve(29);
    text.append(kDays[parts.tm_wday]).append(", ").append(two(parts.tm_mday)).append(" ");
    text.append(kMonths[parts.tm_mon]).append(" ").append(two(year / 100)).append(two(year % 100)).append(" ");
    text.append(two(parts.tm_hour)).append(":").append(two(parts.tm_min)).append(":").append(two(parts.tm_sec));
    text.append(" GMT");
    return text;
}

}  // namespace quorvane::base
