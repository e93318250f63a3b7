/*
 * Builds the JSON bodies for three request styles, image generations, chat completions and
 * Gemini's generateContent, plus the Gemini URL; sending them is left to the caller. The free-text
 * size and ratio of the request are translated into the fields each style expects. References are
 * read and inlined through the InlineBody the caller passes in, in request order, and the first
 * one that fails ends the build with its error.
 */
#include "ai/providers/compatible/compatible_bodies.hpp"

#include <array>
#include <charconv>
#include <cmath>

#include "ai/providers/kit/references.hpp"
#include "ai/providers/kit/request_helpers.hpp"
#include "base/text.hpp"

namespace quorvane::ai::compatible {

namespace {

struct TierSizes {
    std::string_view tier;
    std::string_view square;
    std::string_view landscape;
    std::string_view portrait;
};

// Landscape and portrait are 3:2 and 2:3 in every tier, so a 16:9 request also gets a 3:2 picture
// size. The tier names must be upper case, because the lookup upper-cases the request's size
// first.
constexpr std::array<TierSizes, 3> kTierSizes{{
    {"1K", "1024x1024", "1536x1024", "1024x1536"},
    {"2K", "2048x2048", "2304x1536", "1536x2304"},
    {"4K", "4096x4096", "3072x2048", "2048x3072"},
}};

// How far width divided by height may be from 1 and still count as square: 10:9 is 1.11 and
// square, 5:4 is 1.25 and landscape.
constexpr float kSquareThreshold = 0.12f;

// A whole text as a single-precision decimal number ("+" allowed in front).
std::optional<float> parse_float(std::string_view text) {
    // std::from_chars takes no leading "+", so one is removed here. The check after it refuses
    // "++5" and "+-5" as well as plain negative numbers.
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty() || text.starts_with('+') || text.starts_with('-')) return std::nullopt;
    float value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Parsing stops at the first character that does not fit, so the end is compared too; "16x"
    // would otherwise pass as 16.
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Width divided by height, so "16:9" gives about 1.78. A text without a colon, an unreadable side
// or a side of zero falls back to 1, which later selects the square size.
float aspect_ratio_value(std::string_view aspect_ratio) {
    std::size_t colon = aspect_ratio.find(':');
    if (colon == std::string_view::npos) return 1.0f;
    auto before = parse_float(base::trim_unicode_white_space(aspect_ratio.substr(0, colon)));
    auto after = parse_float(base::trim_unicode_white_space(aspect_ratio.substr(colon + 1)));
    if (!before || !after || *before <= 0 || *after <= 0) return 1.0f;
    return *before / *after;
}

bool has_references(const GenerateRequestDto& request) {
    return request.reference_images && !request.reference_images->empty();
}

// Gives one URL per reference, in order, and an empty list when the request has none. Each source
// goes through the caller's InlineBody.
Result<std::vector<std::string>> resolve_reference_urls(const GenerateRequestDto& request, kit::InlineBody& body) {
    std::vector<std::string> urls;
    if (!request.reference_images) return urls;
    for (const std::string& source : *request.reference_images) {
        auto url = kit::reference_image_url(source, kit::kImageReaderUrlRule, body);
        RETURN_IF_ERROR(url);
        urls.push_back(std::move(*url));
    }
    return urls;
}

// "image_size" and, only with it, the trimmed "aspect_ratio".
void add_size_tier(codec::Json& body, std::string_view tier_model, const GenerateRequestDto& request) {
    auto tier = kit::resolve_image_size_tier(tier_model, request.size);
    if (!tier) return;
    body["image_size"] = *tier;
    std::string ratio = base::trimmed_copy(request.aspect_ratio);
    if (!ratio.empty()) body["aspect_ratio"] = ratio;
}

}  // namespace

// Trace: "2k" with "16:9" becomes tier "2K" and ratio 1.78, which is beyond the square threshold
// and above 1, so the result is "2304x1536". A size that is no tier name, such as "1024x1024",
// gives nothing.
std::optional<std::string> resolve_pixel_size_for_tier(std::string_view size, std::string_view aspect_ratio) {
    std::string tier = base::ascii_upper(base::trim_unicode_white_space(size));
    for (const TierSizes& row : kTierSizes) {
        if (row.tier != tier) continue;
        float ratio = aspect_ratio_value(aspect_ratio);
        if (std::fabs(ratio - 1.0f) < kSquareThreshold) return std::string(row.square);
        return std::string(ratio > 1.0f ? row.landscape : row.portrait);
    }
    return std::nullopt;
}

// Returns the lower-case form, so " 2K " gives "2k"; the pixel table above uses upper case
// instead.
std::optional<std::string> chat_size_tier(std::string_view size) {
    std::string lowered = base::ascii_lower(base::trim_unicode_white_space(size));
    if (lowered == "1k" || lowered == "2k" || lowered == "4k") return lowered;
    return std::nullopt;
}

// Matches any part of the name, ignoring case, so longer names containing it need a reference too.
bool model_requires_reference_image(std::string_view model) {
    return base::ascii_lower(strip_model_provider_prefix(model)).contains("flux-kontext-dev");
}

Result<codec::Json> build_openai_generations_body(const GenerateRequestDto& request, const CompatibleConfig& config,
                                                  kit::InlineBody& inlined) {
    // Checked before any reference is read or the body is started.
    if (model_requires_reference_image(config.request_model) && !has_references(request))
        return std::unexpected(AiError::invalid_request("This compatible model requires at least one reference image"));
    auto urls = resolve_reference_urls(request, inlined);
    RETURN_IF_ERROR(urls);
    codec::Json body = codec::Json::object();
    body["model"] = strip_model_provider_prefix(config.request_model);
    body["prompt"] = request.prompt;
    body["response_format"] = "url";
    if (auto size = resolve_pixel_size_for_tier(request.size, request.aspect_ratio)) body["size"] = *size;
    add_size_tier(body, config.request_model, request);
    // A single reference is sent as a plain string, several as an array, and with none the field
    // is left out.
    if (urls->size() == 1) body["image"] = urls->front();
    if (urls->size() > 1) body["image"] = *urls;
    return body;
}

Result<codec::Json> build_openai_chat_body(const GenerateRequestDto& request, const CompatibleConfig& config,
                                           kit::InlineBody& inlined) {
    std::string text = kit::append_preferred_size_hints(request);
    // Without references the content stays a plain string. With them it is replaced by an array of
    // parts: the same text first, then the images in request order.
    codec::Json content = text;
    if (has_references(request)) {
        auto urls = resolve_reference_urls(request, inlined);
        RETURN_IF_ERROR(urls);
        content = codec::Json::array({{{"type", "text"}, {"text", text}}});
        for (std::string& url : *urls)
            content.push_back({{"type", "image_url"}, {"image_url", {{"url", std::move(url)}}}});
    }
    codec::Json body = codec::Json::object();
    body["model"] = strip_model_provider_prefix(config.request_model);
    body["messages"] = codec::Json::array({{{"role", "user"}, {"content", std::move(content)}}});
    body["stream"] = false;
    // With neither size nor ratio this is an ordinary chat request. Either one makes it ask for
    // image output as well, even if the size is not a known tier. "size" then holds the lower-case
    // tier, not pixels as in the generations body.
    if (base::is_blank(request.size) && base::is_blank(request.aspect_ratio)) return body;
    body["modalities"] = codec::Json::array({"text", "image"});
    if (auto tier = chat_size_tier(request.size)) body["size"] = *tier;
    add_size_tier(body, config.request_model, request);
    return body;
}

std::string build_gemini_generate_content_url(std::string_view endpoint_url, std::string_view model) {
    std::string base = base::trimmed_copy(endpoint_url);
    while (base.ends_with('/')) base.pop_back();
    // The checks run from the most complete endpoint to the least. A full URL also contains
    // "/models/", so testing that first would append the action twice. An endpoint ending in
    // "/v1beta/" loses its slash and gets "/models/", the model and the action; one without a
    // version gets "/v1beta" too.
    if (base.ends_with(":generateContent")) return base;
    if (base.contains("/models/")) return base + ":generateContent";
    if (base.ends_with("/v1") || base.ends_with("/v1beta"))
        return base + "/models/" + std::string(model) + ":generateContent";
    return base + "/v1beta/models/" + std::string(model) + ":generateContent";
}

Result<codec::Json> build_gemini_generate_content_body(const GenerateRequestDto& request, std::string_view model,
                                                       kit::InlineBody& inlined) {
    // The prompt is the first part, and each reference adds one inlineData part after it.
    codec::Json parts = codec::Json::array({{{"text", request.prompt}}});
    if (request.reference_images) {
        for (const std::string& source : *request.reference_images) {
            auto bytes = inlined.read_image_source(source);
            RETURN_IF_ERROR(bytes);
            // The type comes from the extension of the source, not from the bytes just read.
            std::string mime = kit::image_mime_type_for_extension(kit::image_extension_for_source(source));
            auto data = inlined.inline_bytes("", std::move(*bytes));
            RETURN_IF_ERROR(data);
            parts.push_back({{"inlineData", {{"mimeType", mime}, {"data", std::move(*data)}}}});
        }
    }
    codec::Json image_config = codec::Json::object();
    // The ratio travels as the page wrote it.
    if (!base::is_blank(request.aspect_ratio)) image_config["aspectRatio"] = request.aspect_ratio;
    if (auto tier = kit::resolve_image_size_tier(model, request.size)) image_config["imageSize"] = *tier;
    codec::Json body = codec::Json::object();
    body["contents"] = codec::Json::array({{{"role", "user"}, {"parts", std::move(parts)}}});
    // Only an image is asked for, with no text beside it. imageConfig is sent even when neither
    // ratio nor tier was set, and is then an empty object.
    body["generationConfig"] = {{"responseModalities", codec::Json::array({"IMAGE"})}, {"imageConfig", image_config}};
    return body;
}

}  // namespace quorvane::ai::compatible
