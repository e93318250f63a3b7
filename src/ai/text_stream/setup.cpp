/*
 * Decides whether a request can be streamed as text and readies it for that. The gateway provider
 * needs just a check of its dialect, while a compatible endpoint gets its settings rewritten as
 * gateway settings for OpenAI Chat. The provider rules come through the installed
 * TextStreamGateway, whose null members are handled as errors.
 */
#include "ai/text_stream/setup.hpp"

#include <utility>

#include "ai/compatible_config.hpp"
#include "ai/text_stream/gateway.hpp"
#include "base/result.hpp"
#include "base/text.hpp"
#include "codec/value.hpp"

namespace quorvane::ai {
namespace {

// The gateway's own reading of its settings, so a configuration that resolves
// to an image format (a gpt-image-2 model, say) is never streamed as text.
std::optional<GatewayTextDialect> gateway_dialect(const GenerateRequestDto& request) {
    // With no rule installed the answer is none, which the caller reports as an invalid
    // configuration.
    auto read = text_stream_gateway().dialect;
    return read == nullptr ? std::nullopt : read(request);
}

}  // namespace

base::Result<bool> resolve_copilot_provider_config(const GenerateRequestDto& request) {
    auto dialect = gateway_dialect(request);
    if (!dialect) return std::unexpected(std::string("Invalid request: invalid Copilot provider configuration"));
    // True stands for Chat and false for Responses text; false is a valid answer, not a failure.
    if (*dialect == GatewayTextDialect::Chat) return true;
    if (*dialect == GatewayTextDialect::ResponsesText) return false;
    return std::unexpected(std::string("Invalid request: Copilot requires Responses text or Chat text"));
}

base::Result<std::optional<std::string>> prepare_compatible_text_stream(std::optional<std::string_view> provider_id,
                                                                        GenerateRequestDto& request) {
    if (request.extra_param("copilot_messages") != nullptr)
        return std::unexpected(
            std::string("Invalid request: text streaming requires text_messages, not copilot_messages"));
    if (provider_id == "mirevo") {
        // Run for its error alone: the dialect is discarded, the request stays as it was, and the
        // empty optional tells the caller that no URL was derived.
        auto dialect = resolve_copilot_provider_config(request);
        RETURN_IF_ERROR(dialect);
        return std::optional<std::string>{};
    }
    // An absent provider id equals neither name, so it is refused here too.
    if (provider_id != "compatible" && provider_id != "deepseek")
        return std::unexpected(std::string("Invalid request: unsupported text streaming provider"));

    auto config = parse_compatible_config(request);
    if (!config) return std::unexpected(std::string("Invalid request: invalid compatible text configuration"));
    if (config->api_format != CompatibleApiFormat::OpenAiChat)
        return std::unexpected(std::string("Invalid request: text streaming requires compatible OpenAI Chat"));
    auto chat_url = text_stream_gateway().compatible_chat_url;
    if (chat_url == nullptr) return std::unexpected(std::string("Invalid request: no text streaming gateway"));
    std::string url = chat_url(config->endpoint_url);

    codec::Json gateway = codec::Json::object();
    gateway["api_format"] = "openai-chat";
    gateway["endpoint_url"] = url;
    gateway["request_model"] = strip_model_provider_prefix(config->request_model);
    // Reached after the last check, so a refused request is left unchanged. An existing
    // newapi_config is replaced whole, not merged.
    if (!request.extra_params) request.extra_params.emplace();
    (*request.extra_params)["newapi_config"] = std::move(gateway);
    return url;
}

}  // namespace quorvane::ai
