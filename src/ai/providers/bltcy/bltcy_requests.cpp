#include "ai/providers/bltcy/bltcy_requests.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "ai/compatible_config.hpp"
#include "ai/providers/kit/exchange.hpp"
#include "ai/providers/kit/gpt_image_rules.hpp"
#include "ai/providers/kit/request_helpers.hpp"
#include "base/text.hpp"
#include "image/base64.hpp"
#include "image/remote_fetch.hpp"
#include "storage/path_text.hpp"

namespace quorvane::ai::bltcy {

namespace {

bool is_web_url(std::string_view text) {
    return text.starts_with("http://") || text.starts_with("https://");
}

// One GET on a fresh client: capped, time-bounded and counted against the
// memory budget as it arrives, and an answer outside 2xx is refused instead
// of being taken as image bytes.
Result<kit::Bytes> download_reference_bytes(std::string_view url) {
    auto client = kit::reference_download_client();
    RETURN_IF_ERROR_WITH(client, AiError::invalid_request);
    net::HttpRequest request;
    request.url = std::string(url);
    auto answer = kit::exchange_reference_download(*client, request);
    RETURN_IF_ERROR_WITH(answer, AiError::network);
    if (!answer->head.is_success())
        return std::unexpected(AiError::invalid_request(
            fmt::format("failed to download image: HTTP {}", net::status_with_reason(answer->head.status))));
    RETURN_IF_ERROR_WITH(answer->body, AiError::network);
    base::MemoryShare share;
    return kit::take_downloaded_bytes(*answer, share);
}

Result<std::string> chat_image_url(std::string_view source) {
    std::string_view trimmed = base::trim_unicode_white_space(source);
    if (trimmed.starts_with("data:") || is_web_url(trimmed)) return std::string(trimmed);
    std::string mime = kit::image_mime_type_for_extension(bltcy_reference_extension(trimmed));
    auto bytes = load_bltcy_reference_bytes(trimmed);
    RETURN_IF_ERROR(bytes);
    return kit::data_url(mime, *bytes);
}

}  // namespace

bool is_bltcy_gpt_image_2_model(std::string_view upstream_model) {
    return base::ascii_lower(strip_model_provider_prefix(upstream_model)) == "gpt-image-2";
}

codec::Json build_bltcy_generations_body(std::string_view upstream_model, const GenerateRequestDto& request) {
    auto size = kit::resolve_gpt_image_size(request.size, request.aspect_ratio);
    return codec::Json{
        {"model", std::string(upstream_model)},
        {"prompt", request.prompt},
        {"quality", kit::resolve_gpt_image_quality(request)},
        {"response_format", "url"},
        {"size", size ? codec::Json(*size) : codec::Json(nullptr)},
    };
}

Result<std::vector<net::MultipartPart>> build_bltcy_edit_form(std::string_view upstream_model,
                                                              const GenerateRequestDto& request) {
    if (!request.reference_images || request.reference_images->empty())
        return std::unexpected(AiError::invalid_request(std::string(kMissingReferenceText)));
    std::vector<net::MultipartPart> parts;
    auto text_part = [&](std::string name, std::string value) {
        parts.push_back({std::move(name), std::move(value), std::nullopt, std::nullopt});
    };
    text_part("prompt", request.prompt);
    text_part("model", std::string(upstream_model));
    text_part("response_format", "url");
    if (is_bltcy_gpt_image_2_model(upstream_model)) {
        if (auto size = kit::resolve_gpt_image_size(request.size, request.aspect_ratio)) text_part("size", *size);
        text_part("quality", kit::resolve_gpt_image_quality(request));
    } else {
        if (auto tier = resolve_bltcy_image_size_tier(upstream_model, request.size)) text_part("image_size", *tier);
        if (!request.aspect_ratio.empty() && kit::is_supported_image_aspect_ratio(request.aspect_ratio))
            text_part("aspect_ratio", request.aspect_ratio);
    }
    std::size_t n = 0;
    for (const std::string& source : *request.reference_images) {
        auto bytes = load_bltcy_reference_bytes(source);
        RETURN_IF_ERROR(bytes);
        std::string extension = bltcy_reference_extension(source);
        parts.push_back({"image", std::string(bytes->begin(), bytes->end()), fmt::format("image_{}.{}", ++n, extension),
                         kit::image_mime_type_for_extension(extension)});
    }
    return parts;
}

std::string bltcy_chat_message_text(const GenerateRequestDto& request) {
    std::vector<std::string> hints;
    if (std::string size = base::trimmed_copy(request.size); !size.empty())
        hints.push_back(fmt::format("Preferred size: {}.", size));
    if (std::string ratio = base::trimmed_copy(request.aspect_ratio); !ratio.empty())
        hints.push_back(fmt::format("Preferred aspect ratio: {}.", ratio));
    if (hints.empty()) return request.prompt;
    return fmt::format("{}\n\n{}", request.prompt, fmt::join(hints, " "));
}

Result<codec::Json> build_bltcy_chat_body(std::string_view upstream_model, const GenerateRequestDto& request) {
    codec::Json content = codec::Json::array();
    content.push_back({{"text", bltcy_chat_message_text(request)}, {"type", "text"}});
    if (request.reference_images) {
        for (const std::string& source : *request.reference_images) {
            auto url = chat_image_url(source);
            RETURN_IF_ERROR(url);
            content.push_back({{"image_url", {{"url", std::move(*url)}}}, {"type", "image_url"}});
        }
    }
    codec::Json message{{"content", std::move(content)}, {"role", "user"}};
    return codec::Json{
        {"messages", codec::Json::array({std::move(message)})},
        {"model", std::string(upstream_model)},
        {"stream", false},
    };
}

std::optional<std::string> resolve_bltcy_image_size_tier(std::string_view model, std::string_view size) {
    std::string lowered = base::ascii_lower(base::trim_unicode_white_space(model));
    // These model names carry their own size.
    if (lowered == "gpt-image-2" || lowered.ends_with("-4k") || lowered.ends_with("-2k")) return std::nullopt;
    return kit::size_tier_of(size);
}

Result<kit::Bytes> load_bltcy_reference_bytes(std::string_view source) {
    std::string_view trimmed = base::trim_unicode_white_space(source);
    if (trimmed.empty()) return std::unexpected(AiError::invalid_request("image source is empty"));
    if (kit::is_base64_data_url(trimmed)) return kit::decode_base64_payload(trimmed.substr(trimmed.find(',') + 1));
    if (kit::is_raw_base64(trimmed)) return kit::decode_base64_payload(trimmed);
    if (is_web_url(trimmed)) return download_reference_bytes(trimmed);
    std::string path = trimmed.starts_with("file://") ? bltcy_file_url_to_path(trimmed) : std::string(trimmed);
    auto bytes = kit::read_reference_file(path);
    if (!bytes)
        return std::unexpected(
            AiError::invalid_request(fmt::format("failed to read path \"{}\": {}", path, bytes.error().message)));
    return std::move(*bytes);
}

std::string bltcy_reference_extension(std::string_view source) {
    return kit::image_extension_for_source(source);
}

std::string bltcy_file_url_to_path(std::string_view text) {
    return storage::file_url_to_local_path(text);
}

}  // namespace quorvane::ai::bltcy
