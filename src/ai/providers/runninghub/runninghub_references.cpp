/*
 * Turns one reference image source, given as a web URL, data URL, raw base64, file URL or path,
 * into the text that stands for it in the submission. upload_image normalizes the source and
 * returns web URLs and image data URIs at once. For the rest it picks a MIME type from the name,
 * obtains the bytes by decoding or reading, checks their size and builds a data URI. Memory is
 * counted in the caller's InlineBody, and a budget failure is passed up unchanged while other read
 * failures become invalid requests.
 */
#include "ai/providers/runninghub/runninghub_references.hpp"

#include <array>
#include <utility>

#include <fmt/format.h>

#include "ai/providers/kit/request_helpers.hpp"
#include "base/text.hpp"
#include "log/log.hpp"
#include "log/targets.hpp"
#include "storage/path_text.hpp"

namespace quorvane::ai::runninghub {

namespace {

constexpr std::string_view kTarget = log::targets::kAiProvidersRunninghub;
// Bounds how much of a refused source is quoted in the error text, as a source can be very long.
constexpr std::size_t kQuotedBytes = 50;

// Keys are lower case and have no dot, because runninghub_mime_for_extension compares them with a
// trimmed, lowered extension.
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
    // text[end] is the first byte left out. If it is a UTF-8 continuation byte (10xxxxxx), the cut
    // falls inside a character and moves back to its lead byte: with limit 50 and a three-byte
    // character at bytes 49 to 51, end becomes 49.
    std::size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

bool is_refused_protocol(std::string_view text) {
    // Our shell serves its page over http, so only these two local schemes exist.
    return text.starts_with("asset://") || text.starts_with("app://");
}

std::string path_failure(std::string_view path, const AiError& error) {
    return fmt::format("failed to read path \"{}\": {}", path, error.message);
}

// Every inline form of a normalized source, decoded counted in `body`;
// nothing for a file.
std::optional<Result<kit::Bytes>> inline_reference_bytes(std::string_view text, kit::InlineBody& body) {
    // Refused here because empty text would otherwise fall through and be treated as a file path.
    if (text.empty()) return std::unexpected(AiError::invalid_request("source is empty"));
    // The payload starts after the first comma. Image data URLs have already been returned by
    // upload_image, so this serves the other base64 data URLs.
    if (kit::is_base64_data_url(text)) return body.decode(text.substr(text.find(',') + 1), "invalid data URL payload");
    if (kit::is_raw_base64(text)) return body.decode(text);
    return std::nullopt;
}

// The file a normalized source names, or why none is read.
base::Result<std::string> local_reference_path(std::string_view text) {
    if (text.size() >= 7 && text.starts_with("file://")) return runninghub_file_url_to_path(text);
    if (is_refused_protocol(text))
        return base::fail(fmt::format(
            "Unsupported protocol in image source: {}. Expected file://, http://, https://, data:, or local path.",
            utf8_prefix(text, kQuotedBytes)));
    // Whatever matched no earlier form is taken as a path, so a bad source shows up as a failure
    // to open it.
    return std::string(text);
}

}  // namespace

// The result is a view into `source`, which must outlive it. The second trim removes blanks that
// stood inside the backticks: "` a.png `" becomes " a.png " and then "a.png".
std::string_view normalize_runninghub_source(std::string_view source) {
    std::string_view text = base::trim_unicode_white_space(source);
    while (text.starts_with('`')) text.remove_prefix(1);
    while (text.ends_with('`')) text.remove_suffix(1);
    return base::trim_unicode_white_space(text);
}

Result<std::string> upload_image(std::string_view source, kit::InlineBody& body) {
    log::info(kTarget, "[RunningHub] upload_image called, source bytes: {}", source.size());
    std::string_view normalized = normalize_runninghub_source(source);
    // The URL is not fetched, so the size limit is not applied to what it points to.
    if (normalized.starts_with("http://") || normalized.starts_with("https://")) {
        log::info(kTarget, "[RunningHub] Source is already a public URL, returning as-is");
        return std::string(normalized);
    }
    if (normalized.starts_with("data:image/")) {
        log::info(kTarget, "[RunningHub] Source is already a data URI, returning as-is");
        // Passed on as it stands, counted from here rather than copied into
        // the tree.
        return body.inline_text(normalized);
    }
    // The type comes from the name, not from the bytes: a PNG saved as photo.jpg is labelled
    // image/jpeg.
    std::string extension = detect_runninghub_reference_extension(normalized);
    std::string mime = runninghub_mime_for_extension(extension);
    log::info(kTarget, "[RunningHub] Detected extension: {}, mime: {}", extension, mime);
    const auto read_failed = [](std::string error) -> Result<std::string> {
        log::info(kTarget, "[RunningHub] Failed to read reference bytes");
        return std::unexpected(
            AiError::invalid_request(fmt::format("Failed to read reference image for RunningHub request: {}", error)));
    };
    const auto too_large = [](std::uint64_t size) -> Result<std::string> {
        return std::unexpected(
            AiError::invalid_request(fmt::format("RunningHub reference image exceeds 10MB limit: {} bytes", size)));
    };
    kit::Bytes bytes;
    // Two layers: an empty optional means the source is not inline and must be a file, while the
    // inner Result says whether decoding worked.
    if (auto held = inline_reference_bytes(normalized, body)) {
        // Wrapped by read_failed, this would look like an unusable image, and prepare_references
        // would skip it instead of stopping.
        if (!*held && kit::is_budget_failure(held->error())) return std::unexpected(std::move(held->error()));
        if (!*held) return read_failed(std::move(held->error().message));
        bytes = std::move(**held);
    } else {
        auto path = local_reference_path(normalized);
        if (!path) return read_failed(std::move(path.error()));
        // The size is judged before the file is read.
        auto part = kit::open_reference_file_part(*path);
        if (!part) return read_failed(path_failure(*path, part.error()));
        if ((*part)->length > kMaxReferenceBytes) return too_large((*part)->length);
        // The part was opened just for its length and is let go before read_file takes the path.
        part->reset();
        auto read = body.read_file(*path);
        if (!read && kit::is_budget_failure(read.error())) return std::unexpected(std::move(read.error()));
        if (!read) return read_failed(path_failure(*path, read.error()));
        bytes = std::move(*read);
    }
    log::info(kTarget, "[RunningHub] Successfully read {} bytes", bytes.size());
    // Taken before the bytes are moved into data_url, as the last log line still needs it.
    const std::size_t size = bytes.size();
    // Inline sources are measured here for the first time, and a file may have grown since its
    // length was checked. Exactly 10'485'760 bytes pass; one more is refused.
    if (size > kMaxReferenceBytes) return too_large(size);
    auto uri = body.data_url(mime, std::move(bytes));
    RETURN_IF_ERROR(uri);
    log::info(kTarget, "[RunningHub] Prepared inline data URI for reference image, bytes: {}", size);
    return std::move(*uri);
}

std::string detect_runninghub_reference_extension(std::string_view source) {
    std::string_view text = normalize_runninghub_source(source);
    std::string path = text.starts_with("file://") ? runninghub_file_url_to_path(text) : std::string(text);
    auto extension = kit::path_extension(path);
    // The "png" default, also used for a blank extension, agrees with the image/png fallback of
    // runninghub_mime_for_extension.
    if (!extension) return "png";
    std::string lowered = base::unicode_lower(base::trim_unicode_white_space(*extension));
    return lowered.empty() ? "png" : lowered;
}

// Both the extension lookup and the file read convert through this function, so they work on the
// same path.
std::string runninghub_file_url_to_path(std::string_view text) {
    return storage::file_url_to_local_path(text);
}

// Trims and lowers again so that it also works on text that did not come from the detector: "JPG "
// gives image/jpeg, and an unlisted "heic" gives image/png.
std::string runninghub_mime_for_extension(std::string_view extension) {
    const std::string lowered = base::ascii_lower(base::trim_unicode_white_space(extension));
    for (const auto& [from, mime] : kMimeTypes)
        if (lowered == from) return std::string(mime);
    return "image/png";
}

}  // namespace quorvane::ai::runninghub
