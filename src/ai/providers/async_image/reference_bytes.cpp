#include "ai/providers/async_image/reference_bytes.hpp"

#include <fmt/format.h>

#include "ai/provider_error_texts.hpp"
#include "ai/providers/kit/exchange.hpp"
#include "ai/providers/kit/request_helpers.hpp"
#include "base/text.hpp"
#include "image/base64.hpp"
#include "image/remote_fetch.hpp"
#include "storage/path_text.hpp"

namespace quorvane::ai::async_image {

namespace {

base::Result<kit::Bytes> decode_base64(std::string_view payload) {
    auto decoded = image::base64_decode(payload);
    RETURN_IF_ERROR_WITH(decoded, invalid_base64_payload_error);
    return std::move(*decoded);
}

base::Result<kit::Bytes> download(std::string_view url, DownloadClientBuilder build_client) {
    auto client = build_client();
    RETURN_IF_ERROR_WITH(client, base::prefixed("failed to build AI http client: "));
    net::HttpRequest request;
    request.url = std::string(url);
    auto answer = kit::exchange(*client, request, kit::kMaxReferenceDownloadBytes);
    if (!answer) return std::unexpected(fmt::format("failed to download image: {}", answer.error().message));
    if (!answer->head.is_success())
        return std::unexpected(
            fmt::format("failed to download image: HTTP {}", net::status_with_reason(answer->head.status)));
    if (!answer->body)
        return std::unexpected(fmt::format("failed to read image bytes: {}", answer->body.error().message));
    return kit::Bytes(answer->body->begin(), answer->body->end());
}

}  // namespace

base::Result<kit::Bytes> read_reference_bytes(std::string_view source, DownloadClientBuilder build_client) {
    std::string_view text = base::trim_unicode_white_space(source);
    if (text.empty()) return std::unexpected(std::string("source is empty"));
    if (kit::is_base64_data_url(text)) return decode_base64(text.substr(text.find(',') + 1));
    if (kit::is_raw_base64(text)) return decode_base64(text);
    if (text.starts_with("http://") || text.starts_with("https://")) return download(text, build_client);
    std::string path = text.starts_with("file://") ? storage::file_url_to_local_path(text) : std::string(text);
    auto bytes = kit::read_reference_file(path);
    if (!bytes) return std::unexpected(fmt::format("failed to read path \"{}\": {}", path, bytes.error().message));
    return std::move(*bytes);
}

}  // namespace quorvane::ai::async_image
