#pragma once
// HTTP-dates and the Retry-After header: the three date forms HTTP allows
// (IMF-fixdate, RFC 850, asctime), read strictly, as milliseconds since the
// Unix epoch.
#include <cstdint>
#include <optional>
#include <string_view>

namespace quorvane::net {

// The latest instant a retry time may name (the ECMAScript time range).
inline constexpr std::uint64_t kMaxRetryAtMillis = 8'640'000'000'000'000;

// A delay in seconds or an HTTP-date (IMF-fixdate, RFC 850, asctime) as
// milliseconds since the Unix epoch (0 for a date before it, which has passed
// as well); nothing for anything else or past kMaxRetryAtMillis.
std::optional<std::uint64_t> parse_retry_after_header(std::string_view value, std::uint64_t now_millis);

// An HTTP-date alone (the three forms; `now_millis` places an RFC 850 date's
// two-digit year) as milliseconds since the Unix epoch, negative before it
// (a 1960 Last-Modified sent back); nothing for anything else.
std::optional<std::int64_t> parse_http_date(std::string_view value, std::uint64_t now_millis);

}  // namespace quorvane::net
