/*
 * Reads the endpoint settings out of a request's extra parameters and turns them into a checked
 * CompatibleConfig. The JSON value is first decoded into a payload of plain strings; these are
 * then trimmed, tested and, for the format, looked up in a fixed name table. The first failing
 * step ends the parse with its own error.
 */
#include "ai/compatible_config.hpp"

#include <array>
#include <utility>

#include "base/text.hpp"
#include "codec/codec.hpp"

namespace quorvane::codec {
// This specialization must stay ahead of the from_value call below, which needs it to decode the
// payload.
template <>
struct Declaration<ai::CompatibleConfigPayload> {
    static constexpr auto value = record<ai::CompatibleConfigPayload>(
        "CompatibleConfigPayload", req("api_format", &ai::CompatibleConfigPayload::api_format),
        req("endpoint_url", &ai::CompatibleConfigPayload::endpoint_url),
        req("request_model", &ai::CompatibleConfigPayload::request_model),
        dflt("display_name", &ai::CompatibleConfigPayload::display_name));
};
}  // namespace quorvane::codec

namespace quorvane::ai {

namespace {
constexpr std::array<std::pair<std::string_view, CompatibleApiFormat>, 4> kFormats{{
    {"openai-generations", CompatibleApiFormat::OpenAiGenerations},
    {"openai-edits", CompatibleApiFormat::OpenAiEdits},
    {"openai-chat", CompatibleApiFormat::OpenAiChat},
    {"gemini-generate-content", CompatibleApiFormat::GeminiGenerateContent},
}};
}  // namespace

Result<CompatibleApiFormat> parse_compatible_api_format(std::string_view text) {
    std::string_view trimmed = base::trim_unicode_white_space(text);
    // Names compare case-sensitively after trimming: " openai-chat " matches, "OpenAI-Chat" does
    // not.
    for (const auto& [name, format] : kFormats)
        if (name == trimmed) return format;
    return std::unexpected(AiError::invalid_request("Unsupported compatible API format: " + std::string(trimmed)));
}

Result<CompatibleConfig> parse_compatible_config(const GenerateRequestDto& request) {
    const codec::Json* value = request.extra_param("compatible_config");
    if (value == nullptr)
        return std::unexpected(AiError::invalid_request("Missing compatible_config in request extra_params"));
    auto payload = codec::from_value<CompatibleConfigPayload>(*value);
    if (!payload) return std::unexpected(AiError::json(payload.error().text()));

    CompatibleConfig config;
    config.endpoint_url = base::trimmed_copy(payload->endpoint_url);
    config.request_model = base::trimmed_copy(payload->request_model);
    // Tested after trimming, so a URL of blanks counts as missing. With a blank URL and an unknown
    // format together, the URL error is the one reported. An empty display_name is accepted.
    if (config.endpoint_url.empty())
        return std::unexpected(AiError::invalid_request("Compatible endpoint URL is required"));
    if (config.request_model.empty())
        return std::unexpected(AiError::invalid_request("Compatible request model is required"));
    auto format = parse_compatible_api_format(payload->api_format);
    RETURN_IF_ERROR(format);
    config.api_format = *format;
    config.display_name = base::trimmed_copy(payload->display_name);
    return config;
}

std::string strip_model_provider_prefix(std::string_view model) {
    // Cuts at the first slash only: "a/b/c" gives "b/c", and "a/" gives an empty string.
    std::size_t slash = model.find('/');
    return std::string(slash == std::string_view::npos ? model : model.substr(slash + 1));
}

}  // namespace quorvane::ai
