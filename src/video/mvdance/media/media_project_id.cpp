/*
 * Decides whether a project id can serve as a folder name: length and characters first, then the
 * lowercased id against a table of Windows device names.
 */
#include "video/mvdance/media/media_project_id.hpp"

#include <algorithm>
#include <array>
#include <string>

#include "base/text.hpp"

namespace quorvane::video::mvdance {
namespace {

constexpr std::array<std::string_view, 22> kReservedDeviceNames{
    "con",  "prn",  "aux",  "nul",  "com1", "com2", "com3", "com4", "com5", "com6", "com7",
    "com8", "com9", "lpt1", "lpt2", "lpt3", "lpt4", "lpt5", "lpt6", "lpt7", "lpt8", "lpt9",
};

}  // namespace

MvdanceResult<void> validate_mvdance_media_project(std::string_view project_id) {
    const auto invalid = [] {
        return std::unexpected(mvdance_error_new("invalid_project_id", kInvalidProjectIdMessage));
    };
    // Emptiness is ruled out first because front() and back() below need at least one character.
    if (project_id.empty() || project_id.size() > 128) return invalid();
    if (!std::ranges::all_of(project_id, [](char c) { return base::is_ascii_alphanumeric(c) || c == '-' || c == '_'; }))
        return invalid();
    if (!base::is_ascii_alphanumeric(project_id.front()) || !base::is_ascii_alphanumeric(project_id.back()))
        return invalid();
    // Lowercasing refuses "CON" and "Con" like "con". The whole id must match, so "con-1" passes.
    const std::string lowered = base::ascii_lower(project_id);
    if (std::ranges::find(kReservedDeviceNames, lowered) != kReservedDeviceNames.end()) return invalid();
    return {};
}

}  // namespace quorvane::video::mvdance
