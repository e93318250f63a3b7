#pragma once
// How a page-side image description (a size tier "1K"/"2K"/"4K", "auto" or
// an explicit WxH, plus an aspect ratio) becomes what gpt-image style
// services take: an exact pixel size inside their grid, a quality word and
// the ratio words that may be passed on as they are. Pure functions shared by
// every provider that speaks to such a service.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "ai/provider.hpp"

namespace quorvane::ai::kit {

using PixelSize = std::pair<std::uint32_t, std::uint32_t>;  // width, height

// Byte for byte one of the fourteen ratios image services accept as words.
bool is_supported_image_aspect_ratio(std::string_view ratio);

// "auto", "{w}x{h}", or nothing when the size and ratio give no size.
std::optional<std::string> resolve_gpt_image_size(std::string_view size, std::string_view aspect_ratio);

// The size brought inside the grid (sides multiples of 16 up to 3840, area up
// to 3840x2160), never scaled up; nothing for a side that is not a positive
// finite number.
std::optional<PixelSize> fit_pixel_size(float width, float height);

// "low", "medium", "high" or "auto" from the extra parameter "quality".
std::string resolve_gpt_image_quality(const GenerateRequestDto& request);

// "{w}x{h}" with a lower-case x: trimmed, split at the first "x", each side a
// non-zero unsigned 32-bit decimal (a leading "+" allowed).
std::optional<PixelSize> parse_pixel_size(std::string_view text);
std::string pixel_size_text(PixelSize size);

// The two numbers of "w:h" read as 32-bit floats (each side trimmed), or
// nothing without a ":" or with a side that is not a number.
std::optional<std::pair<float, float>> read_ratio_parts(std::string_view ratio);

// The size of a tier ("1k", "2k", "4k", lower case) for the ratio value:
// the fixed sizes of the near-square, near-16:9 and near-9:16 bands, any
// other ratio computed and fitted. Nothing for another tier or when fitting
// gives none.
std::optional<std::string> gpt_image_tier_size(std::string_view tier, float ratio);

}  // namespace quorvane::ai::kit
