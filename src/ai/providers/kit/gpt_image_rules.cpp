/*
 * Works out a pixel size or a quality word for an image request from loosely written text. In
 * resolve_gpt_image_size, "auto" and explicit sizes leave early; otherwise the aspect ratio
 * becomes one float and gpt_image_tier_size looks up the tier. That function answers from a fixed
 * table when the ratio is near a band, or computes two sides and hands them to fit_pixel_size,
 * which snaps them to the grid within the side and area limits. Nothing is stored between calls.
 */
#include "ai/providers/kit/gpt_image_rules.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "base/text.hpp"
#include "storage/path_text.hpp"

namespace quorvane::ai::kit {

namespace {

// The count must match the list: std::array fills missing entries with empty views, and an empty
// ratio would then be found as supported.
constexpr std::array<std::string_view, 14> kSupportedAspectRatios{
    "1:1", "1:4", "1:8", "2:3", "3:2", "3:4", "4:1", "4:3", "4:5", "5:4", "8:1", "9:16", "16:9", "21:9",
};
constexpr std::array<std::string_view, 4> kQualities{"low", "medium", "high", "auto"};

// 240 steps of 16, so snapping a side that is within this limit cannot push it past; only the area
// can go over.
constexpr float kMaxSide = 3840.0f;
constexpr float kMaxArea = 8294400.0f;
constexpr float kBandTolerance = 0.12f;

// Only `square` may be empty: gpt_image_tier_size tests that one and returns `wide` and `tall`
// unchecked.
struct TierRow {
    std::string_view tier;
    std::string_view square;
    std::string_view wide;  // near 16:9
    std::string_view tall;  // near 9:16
};
// An empty entry: that size is computed, not fixed.
constexpr std::array<TierRow, 3> kTierRows{{
    {"1k", "1024x1024", "1536x1024", "1024x1536"},
    {"2k", "2048x2048", "2048x1152", "1152x2048"},
    {"4k", "", "3840x2160", "2160x3840"},
}};

bool is_digits(std::string_view text) {
    return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

// An unsigned 32-bit decimal: an optional "+", then digits only.
std::optional<std::uint32_t> read_u32(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (!is_digits(text)) return std::nullopt;
    std::uint32_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Digits alone can still overflow: 4294967296 is refused, not wrapped.
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// A 32-bit float in the usual decimal grammar (sign, digits with an optional
// fraction and exponent) or "inf", "infinity", "nan" in any case.
std::optional<float> read_f32(std::string_view text) {
    bool negative = false;
    if (text.starts_with('+') || text.starts_with('-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (base::iequals_ascii(text, "inf") || base::iequals_ascii(text, "infinity"))
        return negative ? -std::numeric_limits<float>::infinity() : std::numeric_limits<float>::infinity();
    if (base::iequals_ascii(text, "nan")) return std::numeric_limits<float>::quiet_NaN();
    std::size_t at = 0;
    std::size_t mantissa_digits = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at, ++mantissa_digits;
    if (at < text.size() && text[at] == '.') {
        ++at;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at, ++mantissa_digits;
    }
    // One digit on either side of the point is enough: ".5" and "5." pass, while "." and a second
    // sign as in "+-1" do not.
    if (mantissa_digits == 0) return std::nullopt;
    if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
        ++at;
        if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
        if (!is_digits(text.substr(at))) return std::nullopt;
        at = text.size();
    }
    if (at != text.size()) return std::nullopt;
    float value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error == std::errc::result_out_of_range) {
        // Beyond the float range: infinity, or zero for a tiny value.
        bool huge = text.find_first_of("eE") == std::string_view::npos || text[text.find_first_of("eE") + 1] != '-';
        value = huge ? std::numeric_limits<float>::infinity() : 0.0f;
    } else if (error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return negative ? -value : value;
}

// A side snapped to the nearest multiple of 16 (halves away from zero), at
// least 16; the unit count saturates at the largest 32-bit signed value.
float snap_to_grid(float value) {
    // For example, 1000 / 16 is 62.5, which rounds to 63 units and gives 1008.
    float units = std::max(std::round(value / 16.0f), 1.0f);
    constexpr float kMaxUnits = static_cast<float>(std::numeric_limits<std::int32_t>::max());
    return std::min(units, kMaxUnits) * 16.0f;
}

std::uint32_t side_value(float side) {
    // As a float this limit rounds up to 2147483648. Larger sides are cut off first because
    // converting a float too large for the integer type is undefined.
    constexpr float kLimit = static_cast<float>(std::numeric_limits<std::int32_t>::max());
    return side >= kLimit ? static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max())
                          : static_cast<std::uint32_t>(side);
}

}  // namespace

bool is_supported_image_aspect_ratio(std::string_view ratio) {
    return std::ranges::find(kSupportedAspectRatios, ratio) != kSupportedAspectRatios.end();
}

std::optional<PixelSize> parse_pixel_size(std::string_view text) {
    text = base::trim_unicode_white_space(text);
    std::size_t x = text.find('x');
    if (x == std::string_view::npos) return std::nullopt;
    auto width = read_u32(base::trim_unicode_white_space(text.substr(0, x)));
    // Everything after the first "x" must be one number, so "1024x768x2" is refused.
    auto height = read_u32(base::trim_unicode_white_space(text.substr(x + 1)));
    if (!width || !height || *width == 0 || *height == 0) return std::nullopt;
    return PixelSize{*width, *height};
}

std::string pixel_size_text(PixelSize size) {
    return fmt::format("{}x{}", size.first, size.second);
}

std::optional<std::pair<float, float>> read_ratio_parts(std::string_view ratio) {
    std::size_t colon = ratio.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    auto left = read_f32(base::trim_unicode_white_space(ratio.substr(0, colon)));
    auto right = read_f32(base::trim_unicode_white_space(ratio.substr(colon + 1)));
    if (!left || !right) return std::nullopt;
    // Negative numbers, zero, infinity and NaN come through here; the caller has to check them
    // before dividing.
    return std::pair{*left, *right};
}

std::optional<PixelSize> fit_pixel_size(float width, float height) {
    if (!std::isfinite(width) || !std::isfinite(height) || !(width > 0.0f) || !(height > 0.0f)) return std::nullopt;
    // The tightest limit sets one factor for both sides, which keeps the ratio: 4096x2048 is
    // scaled by 3840 / 4096 = 0.9375 to 3840x1920.
    float scale = std::min({kMaxSide / std::max(width, height), std::sqrt(kMaxArea / (width * height)), 1.0f});
    width *= scale;
    height *= scale;
    // Snapping can round the area up past the limit. At 4k and 4:3 the sides are about 3325.5 and
    // 2494.2, which snap to 3328x2496 = 8306688, above 8294400. One pass at 0.995 gives about
    // 3308.9 and 2481.7, which snap to 3312x2480 and fit.
    while (true) {
        float snapped_width = snap_to_grid(width);
        float snapped_height = snap_to_grid(height);
        bool tiny = snapped_width <= 16.0f || snapped_height <= 16.0f;
        bool inside = std::max(snapped_width, snapped_height) <= kMaxSide && snapped_width * snapped_height <= kMaxArea;
        if (tiny || inside) return PixelSize{side_value(snapped_width), side_value(snapped_height)};
        // At least half a percent a pass, so the loop ends.
        float shrink = std::min({kMaxSide / std::max(snapped_width, snapped_height),
                                 std::sqrt(kMaxArea / (snapped_width * snapped_height)), 1.0f, 0.995f});
        width *= shrink;
        height *= shrink;
    }
}

std::optional<std::string> gpt_image_tier_size(std::string_view tier, float ratio) {
    auto row = std::ranges::find(kTierRows, tier, &TierRow::tier);
    if (row == kTierRows.end()) return std::nullopt;
    // The tolerance is a plain distance between ratio values: 2:3 lies 0.104 from 0.5625 and takes
    // the tall size, while 3:2 lies 0.278 from 16:9 and is computed. At 4k, 1:1 has no fixed size
    // and comes out as 2880x2880.
    if (std::fabs(ratio - 1.0f) < kBandTolerance && !row->square.empty()) return std::string(row->square);
    if (std::fabs(ratio - 16.0f / 9.0f) < kBandTolerance) return std::string(row->wide);
    if (std::fabs(ratio - 0.5625f) < kBandTolerance) return std::string(row->tall);

    float width = 0;
    float height = 0;
    // 1k holds the short side at 1024, 2k the long side at 2048, and 4k the area at its limit. For
    // 2k and 3:2 that is 2048 by 1365.3, fitted to 2048x1360. A zero, negative or NaN ratio leads
    // to a side that fit_pixel_size refuses.
    if (tier == "1k") {
        width = ratio >= 1.0f ? 1024.0f * ratio : 1024.0f;
        height = ratio >= 1.0f ? 1024.0f : 1024.0f / ratio;
    } else if (tier == "2k") {
        width = ratio >= 1.0f ? 2048.0f : 2048.0f * ratio;
        height = ratio >= 1.0f ? 2048.0f / ratio : 2048.0f;
    } else {
        width = std::sqrt(kMaxArea * ratio);
        height = std::sqrt(kMaxArea / ratio);
    }
    auto fitted = fit_pixel_size(width, height);
    if (!fitted) return std::nullopt;
    return pixel_size_text(*fitted);
}

std::optional<std::string> resolve_gpt_image_size(std::string_view size, std::string_view aspect_ratio) {
    std::string tier = base::ascii_lower(base::trim_unicode_white_space(size));
    if (tier.empty() || tier == "auto") return "auto";
    // An explicit size goes on as asked, without the grid.
    if (tier.find('x') != std::string::npos)
        if (auto explicit_size = parse_pixel_size(tier)) return pixel_size_text(*explicit_size);

    float ratio = 1.0f;
    // An unreadable, zero or negative ratio leaves 1.0, a square. The negated comparisons let NaN
    // through to the check below, which gives no size.
    if (auto parts = read_ratio_parts(aspect_ratio); parts && !(parts->first <= 0.0f) && !(parts->second <= 0.0f))
        ratio = parts->first / parts->second;
    // Both ends are included: 3:1 passes, while 4:1 gives no size although
    // is_supported_image_aspect_ratio accepts it as a word.
    if (std::isnan(ratio) || ratio < 1.0f / 3.0f || ratio > 3.0f) return std::nullopt;
    return gpt_image_tier_size(tier, ratio);
}

std::string resolve_gpt_image_quality(const GenerateRequestDto& request) {
    const codec::Json* quality = request.extra_param("quality");
    // The value is read as a string reference below, so its type is tested first; a number counts
    // as no quality given.
    if (quality == nullptr || !quality->is_string()) return "auto";
    std::string word = base::ascii_lower(base::trim_unicode_white_space(quality->get_ref<const std::string&>()));
    if (std::ranges::find(kQualities, word) == kQualities.end()) return "auto";
    return word;
}

}  // namespace quorvane::ai::kit
