/*
 * Turns MIME types, paths and URLs into file extensions and back, and decides whether an image
 * source names a local file, all by working on text alone. Extensions pass through one normaliser,
 * so the URL lookup, the default-extension helper and the stored-name check agree on spelling. The
 * URL lookup cuts out the last path segment, takes its extension and normalises it, and the MIME
 * lookup builds on that result. Mapping a local source is separate: it tries asset prefixes, then
 * file URLs, then remote schemes, then absolute paths, and that order matters.
 */
#include "image/source_names.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "base/percent.hpp"
#include "base/text.hpp"
#include "codec/utf8.hpp"

namespace quorvane::image {
namespace {

using Pair = std::pair<std::string_view, std::string_view>;

// Keys must be lower case, because the lookup lowers its input first. The array size must equal
// the number of entries: spare slots would be empty pairs, and an empty MIME type would then match
// one and give "" instead of "png".
constexpr std::array<Pair, 26> kExtensionByMime = {{
    {"image/png", "png"},       {"image/jpg", "jpg"},        {"image/jpeg", "jpg"},  {"image/gif", "gif"},
    {"image/bmp", "bmp"},       {"image/webp", "webp"},      {"image/avif", "avif"}, {"audio/mp3", "mp3"},
    {"audio/mpeg", "mp3"},      {"audio/wav", "wav"},        {"audio/wave", "wav"},  {"audio/x-wav", "wav"},
    {"audio/x-pn-wav", "wav"},  {"audio/ogg", "ogg"},        {"audio/mp4", "m4a"},   {"audio/x-m4a", "m4a"},
    {"audio/aac", "aac"},       {"audio/webm", "webm"},      {"audio/flac", "flac"}, {"audio/x-flac", "flac"},
    {"video/mp4", "mp4"},       {"video/ogg", "ogv"},        {"video/webm", "webm"}, {"video/quicktime", "mov"},
    {"video/x-msvideo", "avi"}, {"video/x-matroska", "mkv"},
}};

// Not the inverse of the table above: "audio/ogg" gives "ogg", but "ogg" gives "video/ogg".
constexpr std::array<Pair, 17> kMimeByExtension = {{
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"bmp", "image/bmp"},
    {"webp", "image/webp"},
    {"avif", "image/avif"},
    {"tif", "image/tiff"},
    {"tiff", "image/tiff"},
    {"svg", "image/svg+xml"},
    {"mp4", "video/mp4"},
    {"ogv", "video/ogg"},
    {"ogg", "video/ogg"},
    {"webm", "video/webm"},
    {"mov", "video/quicktime"},
    {"avi", "video/x-msvideo"},
    {"mkv", "video/x-matroska"},
}};

// Lower case, since they are matched against the lowered source.
constexpr std::array<std::string_view, 5> kAssetPrefixes = {
    "http://asset.localhost/", "https://asset.localhost/", "asset://localhost/",
    "//asset.localhost/",      "asset.localhost/",
};

using base::ascii_lower;

// Percent-decoded, or the text as given when the bytes are not UTF-8.
std::string decoded_utf8_or_as_given(std::string_view text) {
    std::string out = base::percent_decode(text);
    // All or nothing: one bad sequence, as in "a%20%FF", keeps the whole text undecoded, "%20"
    // included.
    return codec::is_valid_utf8(out) ? out : std::string(text);
}

// "/C:/x" → "C:/x".
std::string_view strip_slash_before_drive(std::string_view text) {
    // The result is a view into the caller's text, which must outlive it.
    if (text.size() >= 3 && text[0] == '/' && base::is_ascii_letter(text[1]) && text[2] == ':') text.remove_prefix(1);
    return text;
}

}  // namespace

std::string image_extension_for_mime(std::string_view mime) {
    const std::string key = ascii_lower(base::trim_unicode_white_space(mime));
    for (const auto& [type, extension] : kExtensionByMime) {
        if (type == key) return std::string(extension);
    }
    return "png";
}

std::string image_mime_for_path(std::string_view path_or_url) {
    const auto extension = image_extension_from_url(path_or_url);
    if (extension) {
        for (const auto& [ext, mime] : kMimeByExtension) {
            if (ext == *extension) return std::string(mime);
        }
    }
    return "image/png";
}

std::string normalize_image_extension(std::string_view extension) {
    std::string_view s = base::trim_unicode_white_space(extension);
    while (!s.empty() && s.front() == '.') s.remove_prefix(1);
    // Tested after the dots are gone, so "..." also gives "png".
    if (s.empty()) return "png";
    std::string out = ascii_lower(s);
    if (out == "jpeg") return "jpg";
    return out;
}

std::optional<std::string> file_name_extension(std::string_view file_name) {
    const auto dot = file_name.rfind('.');
    // A trailing dot, as in "a.", gives an empty string rather than none, so callers must check
    // for both.
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    return std::string(file_name.substr(dot + 1));
}

std::optional<std::string> image_extension_from_url(std::string_view url) {
    url = url.substr(0, url.find('#'));
    url = url.substr(0, url.find('?'));
    // Both separators count, so "C:\pics\a.JPEG?v=2" yields the segment "a.JPEG" and then "jpg".
    const auto slash = url.find_last_of("/\\");
    const std::string_view segment = slash == std::string_view::npos ? url : url.substr(slash + 1);
    const auto extension = file_name_extension(segment);
    if (!extension || extension->empty()) return std::nullopt;
    return normalize_image_extension(*extension);
}

std::filesystem::path with_default_image_extension(const std::filesystem::path& path, std::string_view extension) {
    // A lone trailing dot counts as no extension: "shot." becomes "shot.png" when the default is
    // "png".
    if (path.has_extension() && path.extension() != ".") return path;
    std::filesystem::path out = path;
    out.replace_extension(normalize_image_extension(extension));
    return out;
}

std::string_view source_for_message(std::string_view source) {
    if (source.starts_with("data:")) return source.substr(0, std::min<std::size_t>(source.find(','), 64));
    return source;
}

std::string safe_file_extension(std::string_view extension) {
    std::string out = normalize_image_extension(extension);
    // The normaliser never returns an empty string, so only the upper length needs a test.
    const bool safe = out.size() <= 16 && std::all_of(out.begin(), out.end(), [](char c) {
                          return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
                      });
    return safe ? out : std::string("png");
}

std::optional<std::filesystem::path> local_image_source_path(std::string_view source) {
    const std::string_view trimmed = base::trim_unicode_white_space(source);
    if (trimmed.empty()) return std::nullopt;
    const std::string lower = ascii_lower(trimmed);
    if (lower.starts_with("data:") || lower.starts_with("blob:")) return std::nullopt;

    // Lowering ASCII keeps the length, so one offset cuts both the original and the lowered text.
    // Matching uses the lowered one, while the path keeps its original case.
    const std::size_t cut = trimmed.find_first_of("?#");
    const std::string_view head = trimmed.substr(0, cut);
    const std::string_view lower_head = std::string_view(lower).substr(0, cut);
    for (std::string_view prefix : kAssetPrefixes) {
        if (head.empty() || !lower_head.starts_with(prefix)) continue;
        const std::string_view rest = head.substr(prefix.size());
        if (rest.empty()) break;
        // The decoded text is a temporary that the view points into, so it has to be copied within
        // this same expression.
        return std::filesystem::path(std::string(strip_slash_before_drive(decoded_utf8_or_as_given(rest))));
    }

    if (lower.size() >= 7 && lower.starts_with("file://")) {
        std::string_view rest = trimmed;
        while (rest.size() >= 7 && ascii_lower(rest.substr(0, 7)) == "file://") rest.remove_prefix(7);
        const std::string decoded = decoded_utf8_or_as_given(rest);
        return std::filesystem::path(std::string(strip_slash_before_drive(decoded)));
    }
    if (lower.starts_with("http://") || lower.starts_with("https://") || lower.starts_with("asset://")) {
        return std::nullopt;
    }
    // A separator must follow the colon, so "C:x" is not taken as a path.
    const bool drive = trimmed.size() >= 3 && base::is_ascii_letter(trimmed[0]) && trimmed[1] == ':' &&
                       (trimmed[2] == '\\' || trimmed[2] == '/');
    const bool network = trimmed.size() >= 2 && trimmed[0] == '\\' && trimmed[1] == '\\';
    if (drive || network || trimmed.front() == '/') return std::filesystem::path(std::string(trimmed));
    return std::nullopt;
}

}  // namespace quorvane::image
