#include "base/time.hpp"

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
    return unix_millis(
        std::chrono::time_point_cast<std::chrono::system_clock::duration>(std::chrono::file_clock::to_sys(time)));
}

std::uint64_t ms_since(std::chrono::steady_clock::time_point start) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

}  // namespace quorvane::base
