/*
 * Decides which names count as gpt-image models and turns a request's aspect ratio and size into
 * the one value that goes upstream. The ratio is trimmed and clamped first. With no size it goes
 * out as a ratio word from the table, a pixel size or "auto"; with a size, explicit pixels win,
 * and otherwise the tier and the ratio's value are worked into pixels. Nothing here keeps state.
 */
#include "ai/providers/grsai/grsai_params.hpp"

#include <algorithm>
#include <array>

#include "ai/providers/kit/gpt_image_rules.hpp"
#include "base/text.hpp"
#include "storage/path_text.hpp"

namespace quorvane::ai::grsai {

namespace {

constexpr std::array<std::string_view, 15> kGptImageAspectRatios{
    "1:1", "2:3", "3:2", "3:4", "4:3", "4:5", "5:4", "1:3", "3:1", "1:2", "2:1", "9:16", "16:9", "21:9", "9:21",
};
// The service takes nothing narrower than 1:3 or wider than 3:1.
constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kRatioClamps{{
    {"1:4", "1:3"},
    {"1:8", "1:3"},
    {"4:1", "3:1"},
    {"8:1", "3:1"},
}};

bool is_auto_or_empty(std::string_view trimmed) {
    return trimmed.empty() || base::ascii_lower(trimmed) == "auto";
}

}  // namespace

bool is_grsai_gpt_image_model(std::string_view model) {
    std::string name = base::ascii_lower_trimmed(model);
    // Names outside the nano-banana family count as gpt-image, unknown and empty ones too.
    if (name == "nano-banana" || name == "nano-banana-2" || name == "nano-banana-fast") return false;
    return !name.starts_with("nano-banana-pro");
}

std::string normalize_grsai_gpt_image_model(std::string_view model) {
    std::string name = base::ascii_lower_trimmed(model);
    if (name.empty() || name == "gpt-image-2" || name == "gpt-image-2-vip") return "gpt-image-2-vip";
    return name;
}

std::string resolve_grsai_gpt_image_quality(const GenerateRequestDto& request) {
    return kit::resolve_gpt_image_quality(request);
}

std::string normalize_grsai_aspect_ratio(std::string_view ratio) {
    std::string_view trimmed = base::trim_unicode_white_space(ratio);
    for (const auto& [from, to] : kRatioClamps)
        if (trimmed == from) return std::string(to);
    return std::string(trimmed);
}

std::string resolve_grsai_gpt_image_aspect_ratio(const GenerateRequestDto& request) {
    std::string_view requested = base::trim_unicode_white_space(request.aspect_ratio);
    if (is_auto_or_empty(requested)) return "auto";
    std::string ratio = normalize_grsai_aspect_ratio(requested);
    auto ratio_as_size = kit::parse_pixel_size(ratio);

    std::string_view size = base::trim_unicode_white_space(request.size);
    if (is_auto_or_empty(size)) {
        // A pixel size skips the table, which holds ratio words only. "7:5" is not in it and
        // becomes "auto".
        if (ratio_as_size) return ratio;
        bool supported = std::ranges::find(kGptImageAspectRatios, ratio) != kGptImageAspectRatios.end();
        return supported ? ratio : "auto";
    }

    // A ratio that is itself a pixel size wins over the tier.
    std::string tier = base::ascii_lower(size);
    if (ratio_as_size) return kit::pixel_size_text(*ratio_as_size);
    if (auto explicit_size = kit::parse_pixel_size(tier)) return kit::pixel_size_text(*explicit_size);

    // A ratio that cannot be read as two positive numbers counts as square.
    float value = 1.0f;
    if (auto parts = kit::read_ratio_parts(ratio); parts && parts->first > 0.0f && parts->second > 0.0f)
        value = parts->first / parts->second;
    // Only a value from 1/3 to 3 and a two-character tier go to the lookup: "16:9" with "2K" gives
    // 1.78 and "2k". Otherwise the ratio text itself is sent.
    if (value < 1.0f / 3.0f || value > 3.0f || tier.size() != 2) return ratio;
    return kit::gpt_image_tier_size(tier, value).value_or(ratio);
}

}  // namespace quorvane::ai::grsai
