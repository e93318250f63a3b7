#pragma once
// Version texts of the tool, and the answer record of the action commands.
#include <compare>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane::dreamina {

// Trimmed, every leading "v"/"V" removed; none when nothing is left.
std::optional<std::string> normalize_dreamina_version(const std::optional<std::string>& version);
// Numbers compared piece by piece ("1.10" > "1.9"); everything from the first
// "-" on is ignored, an unreadable piece counts as 0.
std::strong_ordering compare_dreamina_versions(std::string_view first, std::string_view second);

struct DreaminaCliActionResult {
    std::string message;
    std::optional<std::string> detail;
};

}  // namespace quorvane::dreamina
