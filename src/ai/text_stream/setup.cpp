#include "ai/text_stream/setup.hpp"

#include <array>
#include <utility>

#include "ai/compatible_config.hpp"
#include "ai/providers/kit/request_helpers.hpp"
#include "codec/codec.hpp"
#include "net/unicode_trim.hpp"

namespace quorvane::ai {
namespace {

// The gateway settings as far as a stream needs them: the format decides
// the dialect; endpoint and model must be given.
struct StreamGatewayConfig {
    std::string api_format;
    std::string endpoint_url;
    std::string request_model;
    std::string display_name;
    bool async_image_task = false;
};

enum class GatewayDialect { Chat, ResponsesText, Other };

constexpr std::array<std::pair<std::string_view, GatewayDialect>, 11> kGatewayFormats{{
    {"", GatewayDialect::Chat},
    {"openai", GatewayDialect::Chat},
    {"openai-chat", GatewayDialect::Chat},
    {"openai-edits", GatewayDialect::Chat},
    {"openai-responses-text", GatewayDialect::ResponsesText},
    {"gemini", GatewayDialect::Other},
    {"gemini-generate-content", GatewayDialect::Other},
    {"openai-images", GatewayDialect::Other},
    {"responses", GatewayDialect::Other},
    {"openai-response", GatewayDialect::Other},
    {"openai-responses", GatewayDialect::Other},
}};

}  // namespace
}  // namespace quorvane::ai

namespace quorvane::codec {
template <>
struct Declaration<ai::StreamGatewayConfig> {
    static constexpr auto value = record<ai::StreamGatewayConfig>(
        "NewApiConfigPayload", dflt("api_format", &ai::StreamGatewayConfig::api_format),
        req("endpoint_url", &ai::StreamGatewayConfig::endpoint_url),
        req("request_model", &ai::StreamGatewayConfig::request_model),
        dflt("display_name", &ai::StreamGatewayConfig::display_name),
        dflt("async_image_task", &ai::StreamGatewayConfig::async_image_task));
};
}  // namespace quorvane::codec

namespace quorvane::ai {
namespace {

std::optional<GatewayDialect> gateway_dialect(const GenerateRequestDto& request) {
    const codec::Json* value = request.extra_param("newapi_config");
    if (value == nullptr) return std::nullopt;
    auto config = codec::from_value<StreamGatewayConfig>(*value);
    if (!config || net::is_blank(config->endpoint_url) || net::is_blank(config->request_model)) return std::nullopt;
    std::string_view format = net::trim_unicode_white_space(config->api_format);
    for (const auto& [name, dialect] : kGatewayFormats)
        if (name == format) return dialect;
    return std::nullopt;
}

}  // namespace

std::expected<bool, std::string> resolve_copilot_provider_config(const GenerateRequestDto& request) {
    auto dialect = gateway_dialect(request);
    if (!dialect) return std::unexpected(std::string("Invalid request: invalid Copilot provider configuration"));
    if (*dialect == GatewayDialect::Chat) return true;
    if (*dialect == GatewayDialect::ResponsesText) return false;
    return std::unexpected(std::string("Invalid request: Copilot requires Responses text or Chat text"));
}

std::expected<std::optional<std::string>, std::string> prepare_compatible_text_stream(
    std::optional<std::string_view> provider_id, GenerateRequestDto& request) {
    if (request.extra_param("copilot_messages") != nullptr)
        return std::unexpected(std::string("Invalid request: text streaming requires text_messages, not copilot_messages"));
    if (provider_id == "mirevo") {
        auto dialect = resolve_copilot_provider_config(request);
        if (!dialect) return std::unexpected(std::move(dialect.error()));
        return std::optional<std::string>{};
    }
    if (provider_id != "compatible" && provider_id != "deepseek")
        return std::unexpected(std::string("Invalid request: unsupported text streaming provider"));

    auto config = parse_compatible_config(request);
    if (!config) return std::unexpected(std::string("Invalid request: invalid compatible text configuration"));
    if (config->api_format != CompatibleApiFormat::OpenAiChat)
        return std::unexpected(std::string("Invalid request: text streaming requires compatible OpenAI Chat"));
    std::string url = kit::build_compatible_endpoint_url(config->endpoint_url, CompatibleApiFormat::OpenAiChat);

    codec::Json gateway = codec::Json::object();
    gateway["api_format"] = "openai-chat";
    gateway["endpoint_url"] = url;
    gateway["request_model"] = strip_model_provider_prefix(config->request_model);
    if (!request.extra_params) request.extra_params.emplace();
    (*request.extra_params)["newapi_config"] = std::move(gateway);
    return url;
}

}  // namespace quorvane::ai
