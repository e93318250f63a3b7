#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

namespace quorvane::base {

// Whole milliseconds since the Unix epoch; 0 for a time before the epoch.
std::int64_t unix_millis(std::chrono::system_clock::time_point time);
// The system clock now, as above.
std::int64_t current_time_millis();
// A file time (modification time and the like), as above.
std::int64_t file_time_millis(std::filesystem::file_time_type time);
// Whole milliseconds elapsed on the steady clock since `start`.
std::uint64_t ms_since(std::chrono::steady_clock::time_point start);
// An IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT") of whole seconds since the
// Unix epoch, as HTTP's Date and Last-Modified carry it.
std::string http_date(std::int64_t seconds);

}  // namespace quorvane::base
