#pragma once
// The latest-release check: the release API's tag, or the tag that the
// latest-release web page's redirect names when the API gives none.
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace quorvane::system {

// The release repository on the code-hosting service.
inline constexpr std::string_view kReleaseOwner = "quorvane";
inline constexpr std::string_view kReleaseRepository = "quorvane-studio";

// Trimmed, then every leading "v" or "V" removed; the rest is kept as it is
// (not trimmed again) and may be empty.
std::string normalize_release_tag(std::string_view tag);

// The normalised text after the last "/tag/" of a redirect's Location (a
// further "/", a query or a fragment is kept); none when there is no
// "/tag/" or nothing is left.
std::optional<std::string> parse_release_tag_from_location(std::string_view location);

// The latest release's version text ("0.1.13" for the tag v0.1.13).
[[nodiscard]] base::Result<std::string> check_latest_release_tag();

}  // namespace quorvane::system
