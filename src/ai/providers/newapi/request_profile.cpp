/*
 * Translates a request's size, aspect ratio and quality into the parameters that one model family
 * understands. resolve_image_request_profile takes the configured profile name, or else the
 * request's model, and the first family test that matches picks the builder. Each builder sets
 * only the fields its family uses, and unset fields later stay out of the request body. The
 * grok-imagine 2.0 and gpt-image-2 builders can refuse a request; the others drop or default what
 * they can't use. Last, a configured profile gets the real model name back.
 */
#include "ai/providers/newapi/request_profile.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "ai/providers/kit/request_helpers.hpp"
#include "ai/providers/newapi/model_family.hpp"
#include "base/text.hpp"
#include "storage/path_text.hpp"

namespace quorvane::ai::newapi {

namespace {

struct SizeRow {
    std::string_view key;  // aspect ratio (gpt-image-2) or tier (generic)
    // Indexed by tier in kGptImage2Sizes and by shape in kGenericSizes, where the tier picks the
    // row instead.
    std::array<std::string_view, 3> sizes;
};

// Columns 1K, 2K, 4K.
constexpr std::array<SizeRow, 11> kGptImage2Sizes{{
    {"1:1", {"1024x1024", "2048x2048", "2880x2880"}},
    {"5:4", {"1120x896", "2240x1792", "3200x2560"}},
    {"4:3", {"1152x864", "2304x1728", "3264x2448"}},
    {"3:2", {"1248x832", "2496x1664", "3504x2336"}},
    {"4:5", {"896x1120", "1792x2240", "2560x3200"}},
    {"3:4", {"864x1152", "1728x2304", "2448x3264"}},
    {"2:3", {"832x1248", "1664x2496", "2336x3504"}},
    {"16:9", {"1280x720", "2560x1440", "3840x2160"}},
    {"9:16", {"720x1280", "1440x2560", "2160x3840"}},
    {"21:9", {"1456x624", "3024x1296", "3696x1584"}},
    {"9:21", {"624x1456", "1296x3024", "1584x3696"}},
}};

// Columns square, landscape, portrait.
constexpr std::array<SizeRow, 3> kGenericSizes{{
    {"1K", {"1024x1024", "1536x1024", "1024x1536"}},
    {"2K", {"2048x2048", "2304x1536", "1536x2304"}},
    {"4K", {"4096x4096", "3072x2048", "2048x3072"}},
}};

// The order is fixed by the tables: the position found here serves as column of kGptImage2Sizes
// and as row of kGenericSizes.
constexpr std::array<std::string_view, 3> kTiers{"1K", "2K", "4K"};
constexpr std::array<std::string_view, 4> kGptImage2Qualities{"low", "medium", "high", "auto"};

// 0, 1, 2 for "1K", "2K", "4K" after trimming and upper-casing.
std::optional<std::size_t> tier_index(std::string_view size) {
    // " 2k " gives 1. An empty size or one in pixels, such as "2048x2048", gives nothing, and each
    // caller decides what that means.
    std::string upper = base::ascii_upper(base::trim_unicode_white_space(size));
    for (std::size_t i = 0; i < kTiers.size(); ++i)
        if (upper == kTiers[i]) return i;
    return std::nullopt;
}

std::optional<std::string> non_empty(std::string text) {
    if (text.empty()) return std::nullopt;
    return text;
}

// A missing or non-string value gives nothing, but a blank string gives a present, empty text.
// Callers have to cope with both.
std::optional<std::string> quality_parameter(const GenerateRequestDto& request) {
    const codec::Json* value = request.extra_param("quality");
    if (value == nullptr || !value->is_string()) return std::nullopt;
    return base::ascii_lower(base::trim_unicode_white_space(value->get_ref<const std::string&>()));
}

// A side of an aspect ratio read as an f32: decimal or exponent forms, "inf"
// and "nan" in any case, an optional sign.
std::optional<float> read_f32(std::string_view text) {
    if (text.empty()) return std::nullopt;
    std::string_view body = text;
    // from_chars takes no leading plus, so the sign is removed here and a minus is applied to the
    // result at the end.
    if (body.front() == '+' || body.front() == '-') body.remove_prefix(1);
    std::string lower = base::ascii_lower(body);
    if (lower == "inf" || lower == "infinity" || lower == "nan") {
        float value = lower == "nan" ? std::nanf("") : INFINITY;
        return text.front() == '-' ? -value : value;
    }
    // A second sign must be refused here, because from_chars would accept the "-2" left over from
    // "+-2".
    if (body.empty() || body.front() == '+' || body.front() == '-') return std::nullopt;
    float value = 0;
    auto [end, error] = std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::general);
    // Trailing text such as "16px" is refused. The test can come before the range check because
    // from_chars also moves past the number when it is out of range: "1e99" passes here and
    // becomes infinity below.
    if (end != body.data() + body.size()) return std::nullopt;
    // Out of range reads as the infinity or zero that a correctly rounded parse gives.
    if (error == std::errc::result_out_of_range)
        value = std::strtof(std::string(body).c_str(), nullptr);
    else if (error != std::errc())
        return std::nullopt;
    return text.front() == '-' ? -value : value;
}

double aspect_proportion(std::string_view ratio) {
    std::size_t colon = ratio.find(':');
    if (colon == std::string_view::npos) return 1.0;
    auto left = read_f32(base::trim_unicode_white_space(ratio.substr(0, colon)));
    auto right = read_f32(base::trim_unicode_white_space(ratio.substr(colon + 1)));
    // Written as !(x > 0) so that a NaN is refused along with zero and negative sides; x <= 0
    // would let it through. An unusable ratio counts as square.
    if (!left || !right || !(*left > 0) || !(*right > 0)) return 1.0;
    return static_cast<double>(*left / *right);
}

Result<ImageRequestProfile> grok_imagine_2_profile(const GenerateRequestDto& request) {
    std::string size = base::trimmed_copy(request.size);
    std::string tier = base::ascii_upper(size);
    // Size has no default: an empty one or "4K" is an error, whereas a missing or blank quality
    // becomes "medium" below.
    if (tier != "1K" && tier != "2K")
        return std::unexpected(AiError::invalid_request("Unsupported grok-imagine-image-2.0 size: " + size));
    std::string quality = quality_parameter(request).value_or("");
    if (quality.empty()) quality = "medium";
    if (quality != "low" && quality != "medium")
        return std::unexpected(AiError::invalid_request("Unsupported grok-imagine-image-2.0 quality: " + quality));
    ImageRequestProfile profile;
    profile.model = "grok-imagine-image-2.0";
    profile.size = tier;
    profile.aspect_ratio = non_empty(base::trimmed_copy(request.aspect_ratio));
    profile.quality = quality;
    return profile;
}

// The request's size wins over the tier in the model id, and 1K is the last resort. With no size,
// "gpt-image-2-4k-high" and "16:9" give 3840x2160 at quality "high"; with size "2K" the same id
// gives 2560x1440.
Result<ImageRequestProfile> gpt_image_2_profile(const GenerateRequestDto& request, std::string_view id) {
    const std::string lowered = base::ascii_lower(base::trim_unicode_white_space(id));
    std::size_t tier = 0;
    if (auto requested = tier_index(request.size))
        tier = *requested;
    else if (lowered.starts_with("gpt-image-2-2k-"))
        tier = 1;
    else if (lowered.starts_with("gpt-image-2-4k-"))
        tier = 2;
    const std::string ratio = base::trimmed_copy(request.aspect_ratio);
    const SizeRow* row = nullptr;
    // The ratio has to match a key exactly, so an empty one or "16 : 9" ends in the error below.
    for (const SizeRow& candidate : kGptImage2Sizes)
        if (candidate.key == ratio) row = &candidate;
    if (row == nullptr)
        return std::unexpected(AiError::invalid_request("Unsupported gpt-image-2 size/aspect combination: size=" +
                                                        base::trimmed_copy(request.size) + ", aspect_ratio=" + ratio));
    ImageRequestProfile profile;
    profile.model = "gpt-image-2";
    profile.size = std::string(row->sizes[tier]);
    profile.aspect_ratio = ratio;
    // build_image_prompt looks for this value to decide whether to add the canvas sentences.
    profile.image_backend = "auto";
    // A quality outside the list is no error: it falls through to the id's suffix, and without a
    // known suffix the field stays unset.
    if (auto quality = quality_parameter(request);
        quality && std::ranges::find(kGptImage2Qualities, *quality) != kGptImage2Qualities.end())
        profile.quality = *quality;
    else if (lowered.ends_with("-low"))
        profile.quality = "low";
    else if (lowered.ends_with("-medium"))
        profile.quality = "medium";
    else if (lowered.ends_with("-high"))
        profile.quality = "high";
    return profile;
}

ImageRequestProfile gemini_image_profile(const GenerateRequestDto& request, std::string normalized) {
    codec::Json image_config = codec::Json::object();
    if (std::string ratio = base::trimmed_copy(request.aspect_ratio); !ratio.empty())
        image_config["aspect_ratio"] = ratio;
    // Must run before `normalized` is moved into the profile.
    if (auto tier = kit::resolve_image_size_tier(normalized, request.size)) image_config["image_size"] = *tier;
    ImageRequestProfile profile;
    profile.model = std::move(normalized);
    // With neither ratio nor tier, no extra_body is sent, rather than an empty nested object.
    if (!image_config.empty())
        profile.extra_body = codec::Json{{"google", {{"image_config", std::move(image_config)}}}};
    return profile;
}

ImageRequestProfile generic_profile(const GenerateRequestDto& request, std::string normalized) {
    ImageRequestProfile profile;
    if (auto tier = tier_index(request.size)) {
        double proportion = aspect_proportion(request.aspect_ratio);
        // Ratios within 0.12 of 1 count as square: "10:9" (1.11) does, "9:8" (1.125) is landscape.
        // For "2K", "4:3" gives 2304x1536 and "9:16" gives 1536x2304. A size that names no tier
        // leaves the pixel size unset.
        std::size_t column = std::abs(proportion - 1.0) < 0.12 ? 0 : proportion > 1.0 ? 1 : 2;
        profile.size = std::string(kGenericSizes[*tier].sizes[column]);
    }
    profile.aspect_ratio = non_empty(base::trimmed_copy(request.aspect_ratio));
    profile.image_size = kit::resolve_image_size_tier(normalized, request.size);
    profile.model = std::move(normalized);
    return profile;
}

}  // namespace

Result<ImageRequestProfile> resolve_image_request_profile(const GenerateRequestDto& request,
                                                          std::string_view request_model) {
    const std::optional<std::string> configured = configured_request_profile(request);
    // A view into `configured`, which therefore has to outlive every use of `id`.
    const std::string_view id = configured ? std::string_view(*configured) : request_model;

    Result<ImageRequestProfile> profile;
    // Tested ahead of the general grok-imagine check, so the 2.0 rules apply whatever that check
    // accepts.
    if (base::ascii_lower(base::trim_unicode_white_space(id)) == "grok-imagine-image-2.0") {
        profile = grok_imagine_2_profile(request);
    } else if (is_grok_imagine_model(id)) {
        // Size and quality are dropped without an error; only the model and ratio are kept.
        ImageRequestProfile grok;
        grok.model = base::trimmed_copy(id);
        grok.aspect_ratio = non_empty(base::trimmed_copy(request.aspect_ratio));
        profile = std::move(grok);
    } else if (is_gpt_image_2_model(id)) {
        profile = gpt_image_2_profile(request, id);
    } else if (std::string normalized = normalize_image_model_id(id); is_gemini_image_model(normalized)) {
        profile = gemini_image_profile(request, std::move(normalized));
    } else {
        // `normalized` comes from the condition above and is still whole, since only the Gemini
        // branch moves it.
        profile = generic_profile(request, std::move(normalized));
    }
    // The configured name chooses the rules, not the model: with "gpt-image-2" configured and
    // request model "my-image", the gpt-image-2 sizes are sent under "my-image". An error passes
    // through untouched.
    if (profile && configured) profile->model = base::trimmed_copy(request_model);
    return profile;
}

}  // namespace quorvane::ai::newapi
