/*
 * Recognises what form a reference image source has and delivers it as held bytes, as an inlined
 * data URL or as a multipart part. The held and multipart entry points share one recogniser for
 * data URLs, raw Base64 and web URLs, and treat whatever it declines as a local path. Memory for
 * decoded or downloaded bytes is tracked in a MemoryShare that travels with them to the caller, so
 * the two must stay together.
 */
#include "ai/providers/async_image/reference_bytes.hpp"

#include <optional>
#include <utility>

#include <fmt/format.h>

#include "ai/provider_error_texts.hpp"
#include "ai/providers/kit/exchange.hpp"
#include "ai/providers/kit/request_helpers.hpp"
#include "base/memory_budget.hpp"
#include "base/text.hpp"
#include "image/base64.hpp"
#include "image/remote_fetch.hpp"
#include "process/shutdown.hpp"
#include "storage/path_text.hpp"

namespace quorvane::ai::async_image {

namespace {

base::Result<kit::Bytes> decode_base64(std::string_view payload) {
    auto decoded = image::base64_decode(payload);
    RETURN_IF_ERROR_WITH(decoded, invalid_base64_payload_error);
    return std::move(*decoded);
}

// Counted against the memory budget as it arrives, and while it is held.
base::Result<kit::Bytes> download(std::string_view url, DownloadClientBuilder build_client, base::MemoryShare& share) {
    auto client = build_client();
    RETURN_IF_ERROR_WITH(client, base::prefixed("failed to build AI http client: "));
    net::HttpRequest request;
    request.url = std::string(url);
    auto answer = kit::exchange_reference_download(*client, request);
    if (!answer) return std::unexpected(fmt::format("failed to download image: {}", answer.error().message));
    // The status is judged before the body, so a 404 is reported as such even when its body could
    // not be read.
    if (!answer->head.is_success())
        return std::unexpected(
            fmt::format("failed to download image: HTTP {}", net::status_with_reason(answer->head.status)));
    // The body has its own result, as the head can arrive and the transfer still fail afterwards.
    if (!answer->body)
        return std::unexpected(fmt::format("failed to read image bytes: {}", answer->body.error().message));
    return kit::take_downloaded_bytes(*answer, share);
}

// What an inline source decodes to, counted before it is decoded.
base::Result<kit::Bytes> decode_counted(std::string_view payload, base::MemoryShare& share) {
    // Four Base64 characters carry three bytes, and the division drops a partial group, which the
    // added 3 makes up for: 10 characters reserve 10 / 4 * 3 + 3 = 9 bytes for at most 7 decoded.
    auto taken = base::reserve_memory(payload.size() / 4 * 3 + 3, "a reference image", process::stop_token(),
                                      base::memory_wait_deadline());
    RETURN_IF_ERROR(taken);
    // Handed to the caller's share before decoding, so the memory is already accounted for when
    // the bytes appear.
    share = std::move(*taken);
    auto bytes = decode_base64(payload);
    // Gives back the surplus of the estimate: 8 characters reserve 9 bytes but decode to at most
    // 6.
    if (bytes) share.shrink_to(bytes->size());
    return bytes;
}

// Every form but a local file, in read_reference_bytes's order, with the
// share of what is held.
std::optional<base::Result<kit::Bytes>> held_reference_bytes(std::string_view text, DownloadClientBuilder build_client,
                                                             base::MemoryShare& share) {
    // The payload starts after the first comma, so "data:image/png;base64,AAAA" decodes "AAAA".
    if (kit::is_base64_data_url(text)) return decode_counted(text.substr(text.find(',') + 1), share);
    if (kit::is_raw_base64(text)) return decode_counted(text, share);
    if (text.starts_with("http://") || text.starts_with("https://")) return download(text, build_client, share);
    // Nullopt means that the form was not recognised, which is different from a recognised source
    // that failed; only the former sends the caller on to the file path.
    return std::nullopt;
}

std::string local_path(std::string_view text) {
    return text.starts_with("file://") ? storage::file_url_to_local_path(text) : std::string(text);
}

std::string path_failure(std::string_view path, const AiError& error) {
    return fmt::format("failed to read path \"{}\": {}", path, error.message);
}

}  // namespace

base::Result<kit::HeldReference> read_reference_bytes(std::string_view source, DownloadClientBuilder build_client) {
    std::string_view text = base::trim_unicode_white_space(source);
    if (text.empty()) return std::unexpected(std::string("source is empty"));
    base::MemoryShare share;
    if (auto held = held_reference_bytes(text, build_client, share)) {
        // The outer optional says the form was recognised, the inner result whether it worked. A
        // failure ends here and is not retried as a path.
        RETURN_IF_ERROR(*held);
        return kit::HeldReference{std::move(**held), std::move(share)};
    }
    std::string path = local_path(text);
    auto read = kit::read_reference_file_held(path, process::stop_token(), base::memory_wait_deadline());
    if (!read) return std::unexpected(path_failure(path, read.error()));
    return std::move(*read);
}

// Tells only raw Base64 from a path: a web URL given here would be looked up as a file, so callers
// have to deal with that form beforehand.
base::Result<std::string> inline_reference(std::string_view source, std::string_view mime_type, kit::InlineBody& body) {
    std::string_view text = base::trim_unicode_white_space(source);
    if (text.empty()) return std::unexpected(std::string("source is empty"));
    if (kit::is_raw_base64(text)) {
        auto bytes = body.decode(text);
        // Only the message of the error is kept, since callers expect a plain reason text to wrap.
        if (!bytes) return std::unexpected(std::move(bytes.error().message));
        auto url = body.data_url(mime_type, std::move(*bytes));
        if (!url) return std::unexpected(std::move(url.error().message));
        return std::move(*url);
    }
    std::string path = local_path(text);
    auto bytes = body.read_file(path);
    if (!bytes) return std::unexpected(path_failure(path, bytes.error()));
    auto url = body.data_url(mime_type, std::move(*bytes));
    if (!url) return std::unexpected(std::move(url.error().message));
    return std::move(*url);
}

// Follows the same recognition as read_reference_bytes, so a source means the same image in both;
// they differ in how a local file is handled.
base::Result<kit::ReferencePart> reference_part(std::string_view source, DownloadClientBuilder build_client) {
    std::string_view text = base::trim_unicode_white_space(source);
    if (text.empty()) return std::unexpected(std::string("source is empty"));
    base::MemoryShare share;
    if (auto held = held_reference_bytes(text, build_client, share)) {
        RETURN_IF_ERROR(*held);
        return kit::held_reference_part(std::move(**held), std::move(share));
    }
    std::string path = local_path(text);
    // Opened here rather than read, so a path that cannot be opened fails now, before a request is
    // sent.
    auto part = kit::open_reference_file_part(path);
    if (!part) return std::unexpected(path_failure(path, part.error()));
    return std::move(*part);
}

}  // namespace quorvane::ai::async_image
