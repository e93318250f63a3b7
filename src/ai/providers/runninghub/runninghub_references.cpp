#include "ai/providers/runninghub/runninghub_references.hpp"

#include <array>
#include <utility>

#include <fmt/format.h>

#include "ai/providers/kit/request_helpers.hpp"
#include "base/text.hpp"
#include "image/base64.hpp"
#include "log/log.hpp"
#include "log/targets.hpp"
#include "storage/path_text.hpp"

namespace quorvane::ai::runninghub {

namespace {

constexpr std::string_view kTarget = log::targets::kAiProvidersRunninghub;
constexpr std::size_t kQuotedBytes = 50;

constexpr std::array<std::pair<std::string_view, std::string_view>, 9> kMimeTypes{{
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"png", "image/png"},
    {"gif", "image/gif"},
    {"bmp", "image/bmp"},
    {"tif", "image/tiff"},
    {"tiff", "image/tiff"},
    {"webp", "image/webp"},
    {"avif", "image/avif"},
}};

// At most `limit` bytes of `text`, shortened so that no character is split.
std::string_view utf8_prefix(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return text;
    std::size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

bool is_refused_protocol(std::string_view text) {
    // Our shell serves its page over http, so only these two local schemes exist.
    return text.starts_with("asset://") || text.starts_with("app://");
}

}  // namespace

std::string_view normalize_runninghub_source(std::string_view source) {
    std::string_view text = base::trim_unicode_white_space(source);
    while (text.starts_with('`')) text.remove_prefix(1);
    while (text.ends_with('`')) text.remove_suffix(1);
    return base::trim_unicode_white_space(text);
}

base::Result<std::string> upload_image(std::string_view source) {
    log::info(kTarget, "[RunningHub] upload_image called, source bytes: {}", source.size());
    std::string_view normalized = normalize_runninghub_source(source);
    if (normalized.starts_with("http://") || normalized.starts_with("https://")) {
        log::info(kTarget, "[RunningHub] Source is already a public URL, returning as-is");
        return std::string(normalized);
    }
    if (normalized.starts_with("data:image/")) {
        log::info(kTarget, "[RunningHub] Source is already a data URI, returning as-is");
        return std::string(normalized);
    }
    std::string extension = detect_runninghub_reference_extension(normalized);
    std::string mime = runninghub_mime_for_extension(extension);
    log::info(kTarget, "[RunningHub] Detected extension: {}, mime: {}", extension, mime);
    auto bytes = read_runninghub_reference_bytes(normalized);
    if (!bytes) {
        log::info(kTarget, "[RunningHub] Failed to read reference bytes");
        return base::fail(fmt::format("Failed to read reference image for RunningHub request: {}", bytes.error()));
    }
    log::info(kTarget, "[RunningHub] Successfully read {} bytes", bytes->size());
    if (bytes->size() > kMaxReferenceBytes)
        return base::fail(fmt::format("RunningHub reference image exceeds 10MB limit: {} bytes", bytes->size()));
    std::string uri = kit::data_url(mime, *bytes);
    log::info(kTarget, "[RunningHub] Prepared inline data URI for reference image, bytes: {}", bytes->size());
    return uri;
}

base::Result<kit::Bytes> read_runninghub_reference_bytes(std::string_view source) {
    std::string_view text = normalize_runninghub_source(source);
    if (text.empty()) return base::fail("source is empty");
    if (kit::is_base64_data_url(text)) {
        auto decoded = image::base64_decode(text.substr(text.find(',') + 1));
        if (!decoded) return base::fail(fmt::format("invalid data URL payload: {}", decoded.error()));
        return std::move(*decoded);
    }
    if (kit::is_raw_base64(text)) {
        auto decoded = image::base64_decode(text);
        if (!decoded) return base::fail(fmt::format("invalid base64 payload: {}", decoded.error()));
        return std::move(*decoded);
    }
    std::string path;
    if (text.size() >= 7 && text.starts_with("file://")) {
        path = runninghub_file_url_to_path(text);
    } else if (is_refused_protocol(text)) {
        return base::fail(fmt::format(
            "Unsupported protocol in image source: {}. Expected file://, http://, https://, data:, or local path.",
            utf8_prefix(text, kQuotedBytes)));
    } else {
        path = std::string(text);
    }
    auto bytes = kit::read_reference_file(path);
    if (!bytes) return base::fail(fmt::format("failed to read path \"{}\": {}", path, bytes.error().message));
    return std::move(*bytes);
}

std::string detect_runninghub_reference_extension(std::string_view source) {
    std::string_view text = normalize_runninghub_source(source);
    std::string path = text.starts_with("file://") ? runninghub_file_url_to_path(text) : std::string(text);
    auto extension = kit::path_extension(path);
    if (!extension) return "png";
    std::string lowered = base::unicode_lower(base::trim_unicode_white_space(*extension));
    return lowered.empty() ? "png" : lowered;
}

std::string runninghub_file_url_to_path(std::string_view text) {
    return storage::file_url_to_local_path(text);
}

std::string runninghub_mime_for_extension(std::string_view extension) {
    const std::string lowered = base::ascii_lower(base::trim_unicode_white_space(extension));
    for (const auto& [from, mime] : kMimeTypes)
        if (lowered == from) return std::string(mime);
    return "image/png";
}

}  // namespace quorvane::ai::runninghub
