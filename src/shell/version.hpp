#pragma once
#include <string_view>

namespace quorvane::shell {

// The version and identifier the shell reports.
inline constexpr std::string_view kAppVersion = "0.1.12";

}  // namespace quorvane::shell
