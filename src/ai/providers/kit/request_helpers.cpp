/*
 * Builds the endpoint, size and image-type strings that go into provider requests, and reads error
 * texts that come back, using constant tables and no shared state. Image types pass through a
 * chain: path_extension cuts out the raw text after the last dot, image_extension_for_source
 * lower-cases it and maps it with canonical_image_extension, and image_mime_type_for_extension
 * expects that canonical form. An image kind that the tables do not know ends as png instead of an
 * error.
 */
#include "ai/providers/kit/request_helpers.hpp"

#include <array>
#include <utility>

#include "base/percent.hpp"
#include "base/text.hpp"
#include "codec/json_pointer.hpp"
#include "codec/utf8.hpp"
#include "storage/path_text.hpp"

namespace quorvane::ai::kit {

namespace {

using base::ascii_lower;

std::string_view endpoint_suffix(CompatibleApiFormat format) {
    switch (format) {
        case CompatibleApiFormat::OpenAiGenerations: return "/images/generations";
        case CompatibleApiFormat::OpenAiEdits: return "/images/edits";
        case CompatibleApiFormat::OpenAiChat: return "/chat/completions";
        case CompatibleApiFormat::GeminiGenerateContent: return "";
    }
    return "";
}

// Compared with the start of a lower-cased source, so the keys must stay lower case; parameters
// such as ";base64" may follow them.
constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kDataUrlExtensions{{
    {"data:image/jpeg", "jpg"},
    {"data:image/jpg", "jpg"},
    {"data:image/webp", "webp"},
    {"data:image/gif", "gif"},
    {"data:image/bmp", "bmp"},
    {"data:image/avif", "avif"},
    {"data:image/png", "png"},
}};

// Doubles as the list of accepted extensions: only jpeg changes, to jpg, and a text that is not a
// key here has no canonical form.
constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kCanonicalExtensions{{
    {"jpeg", "jpg"},
    {"jpg", "jpg"},
    {"png", "png"},
    {"webp", "webp"},
    {"gif", "gif"},
    {"bmp", "bmp"},
    {"avif", "avif"},
}};

// png is absent because it is the fallback of image_mime_type_for_extension. There is no jpeg key
// either, so the extension must be canonical first: "jpg" gives image/jpeg, while "jpeg" would
// fall through to image/png.
constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kMimeTypes{{
    {"webp", "image/webp"},
    {"avif", "image/avif"},
    {"jpg", "image/jpeg"},
    {"gif", "image/gif"},
    {"bmp", "image/bmp"},
}};

// Kept in lower case, since is_json_decode_error_message lowers the text before it searches.
constexpr std::array<std::string_view, 5> kJsonDecodeMarkers{"unexpected end of json input",
                                                             "unterminated string starting at", "json decode error",
                                                             "json_invalid", "eof while parsing"};

// The reason pointers of a generic error answer; "/error" itself is not read.
constexpr std::array<std::string_view, 7> kErrorMessagePointers{
    "/error/message", "/error/status", "/message", "/detail", "/details", "/msg", "/choices/0/message/refusal"};

}  // namespace

// The result is a view into `path` and lives only as long as that text. "photo.tar.gz" gives "gz"
// and ".png" gives nothing, but "photo." gives an empty view, which callers must expect.
std::optional<std::string_view> path_extension(std::string_view path) {
    std::size_t slash = path.find_last_of("/\\");
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    // The last dot of ".." is at index 1, so the test for a leading dot below would let it through
    // with an empty extension.
    if (name == "..") return std::nullopt;
    std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    return name.substr(dot + 1);
}

std::string build_compatible_endpoint_url(std::string_view endpoint_url, CompatibleApiFormat format) {
    std::string base = base::trimmed_copy(endpoint_url);
    while (base.ends_with('/')) base.pop_back();
    std::string_view suffix = endpoint_suffix(format);
    // Also the exit for GeminiGenerateContent: its suffix is empty, every string ends with that,
    // and the base goes back without "/v1". For OpenAiEdits a base ending in "/v1/images/edits"
    // stays as it is, one ending in "/v1" gains "/images/edits", and a bare host gains
    // "/v1/images/edits".
    if (base.ends_with(suffix)) return base;
    if (base.ends_with("/v1")) return base + std::string(suffix);
    return base + "/v1" + std::string(suffix);
}

std::string append_preferred_size_hints(const GenerateRequestDto& request) {
    std::string size = base::trimmed_copy(request.size);
    std::string ratio = base::trimmed_copy(request.aspect_ratio);
    // The hints need names of their own because `parts` holds only views; a temporary string would
    // be gone before the loop reads it.
    const std::string size_hint = size.empty() ? std::string() : "Preferred size: " + size + ".";
    const std::string ratio_hint = ratio.empty() ? std::string() : "Preferred aspect ratio: " + ratio + ".";
    // The prompt is read in place: a large one is copied once, into the result.
    const std::string_view parts[] = {base::trim_unicode_white_space(request.prompt), size_hint, ratio_hint};
    std::string out;
    // The 4 covers the two joins of two bytes each when all three parts are present.
    out.reserve(parts[0].size() + size_hint.size() + ratio_hint.size() + 4);
    for (const std::string_view part : parts) {
        if (part.empty()) continue;
        if (!out.empty()) out += "\n\n";
        out += part;
    }
    return out;
}

// "monkey-2" and "monkey-pro" must be the whole name, while the other marks may stand anywhere in
// it: "monkey-2-x" is refused, "x-3.5" is accepted.
std::optional<std::string> resolve_image_size_tier(std::string_view model, std::string_view size) {
    std::string m = ascii_lower(base::trim_unicode_white_space(model));
    bool accepts = m.contains("nano-banana-pro") || m.contains("monkey-image") || m == "monkey-2" ||
                   m == "monkey-pro" || m.contains("3.") || m.contains("preview");
    if (!accepts) return std::nullopt;
    return size_tier_of(size);
}

// " 2k " gives "2K"; a pixel size such as "1024x1024" gives nothing.
std::optional<std::string> size_tier_of(std::string_view size) {
    std::string tier = base::ascii_upper(base::trim_unicode_white_space(size));
    if (tier == "1K" || tier == "2K" || tier == "4K") return tier;
    return std::nullopt;
}

std::string image_extension_for_source(std::string_view source) {
    std::string_view t = base::trim_unicode_white_space(source);
    std::string l = ascii_lower(t);
    // Tested before the path rules, since a data URL's payload is not a path. Lowering is for this
    // comparison only; the path below keeps its case.
    for (const auto& [prefix, extension] : kDataUrlExtensions)
        if (l.starts_with(prefix)) return std::string(extension);
    // Must stay a named string, because the extension found next is a view into it. "photo.JPEG"
    // then goes from "JPEG" to "jpeg" to "jpg".
    std::string path = t.starts_with("file://") ? storage::file_url_to_local_path(t) : std::string(t);
    auto extension = path_extension(path);
    if (!extension || !codec::is_valid_utf8(*extension)) return "png";
    std::string cleaned = ascii_lower(base::trim_unicode_white_space(*extension));
    if (cleaned.empty()) return "png";
    return canonical_image_extension(std::move(cleaned)).value_or("png");
}

std::optional<std::string> canonical_image_extension(std::string extension) {
    for (const auto& [from, to] : kCanonicalExtensions)
        if (extension == from) return std::string(to);
    return std::nullopt;
}

std::string image_mime_type_for_extension(std::string_view extension) {
    for (const auto& [from, mime] : kMimeTypes)
        if (extension == from) return std::string(mime);
    return "image/png";
}

bool is_json_decode_error_message(std::string_view text) {
    std::string lowered = ascii_lower(base::trim_unicode_white_space(text));
    for (std::string_view marker : kJsonDecodeMarkers)
        if (lowered.contains(marker)) return true;
    return false;
}

std::optional<std::string> extract_error_message_from_response(const codec::Json& value) {
    return codec::first_string_at(value, kErrorMessagePointers);
}

}  // namespace quorvane::ai::kit
