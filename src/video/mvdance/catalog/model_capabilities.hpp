#pragma once
// What one model can take and what it costs: the strict capability check,
// the normalised forms handed to the page, and the media rules that media
// preparation and submission apply.
#include <cstdint>
#include <optional>
#include <string_view>

#include "codec/json.hpp"
#include "video/mvdance/catalog/capability_records.hpp"
#include "video/mvdance/catalog/model_list_records.hpp"
#include "video/mvdance/mvdance_error.hpp"
#include "video/mvdance/payload_records.hpp"

namespace quorvane::video::mvdance {

inline constexpr std::string_view kCapabilitiesUnavailableMessage =
    "Refresh available models and check the selected parameters.";
MvdanceError capabilities_unavailable_error();

// Format bits of the media format tokens.
inline constexpr std::uint16_t kImageFormatBits = 0x000F;
inline constexpr std::uint16_t kAudioFormatBits = 0x03F0;
inline constexpr std::uint16_t kVideoFormatBits = 0x1C00;
// The bit of a lower-case token ("png", "mp3", "mov", ...); 0 for any other.
std::uint16_t mvdance_media_format_of(std::string_view token);

struct MvdanceMediaRules {
    std::optional<std::uint16_t> accepted_formats;  // absent: any format of an allowed kind
    std::uint64_t max_file_bytes = 0;
    bool allows_images = false;
    bool mp3_only = false;
    bool allows_videos = false;
    bool allows_audios = false;
    friend bool operator==(const MvdanceMediaRules&, const MvdanceMediaRules&) = default;
};

// Reads and checks one reported capability; "capabilities_unavailable" when unusable.
MvdanceResult<Capability> parse_mvdance_capability(const codec::Json& value);
// The capability's JSON form (keys sorted at every level), or the small
// status object that says why it cannot be used.
codec::Json normalize_mvdance_capability(const codec::Json& value);
// The pricing entry; anything unusable becomes "unavailable" / "pricing_unavailable".
MvdanceModelPricing normalize_mvdance_pricing(const codec::Json& value);

// Rules from the catalog carried in the program (or the fixed legacy rules).
MvdanceResult<MvdanceMediaRules> mvdance_model_capability(std::optional<std::string_view> model_id);
// Rules from a discovered capability.
MvdanceMediaRules summarize_mvdance_request_media(const Capability& capability);
// "invalid_media_kind" when the rules take no media of this kind.
MvdanceResult<void> check_mvdance_media_kind(const MvdanceMediaRules& rules, MvdanceMediaKind kind);
// "media_empty" for no bytes, "media_too_large" above the rules' maximum.
MvdanceResult<void> check_mvdance_media_size(std::uint64_t byte_length, const MvdanceMediaRules& rules);

}  // namespace quorvane::video::mvdance
