/*
 * Supplies text streaming with the gateway's rules as one constant table of three functions, which
 * the accessor returns by reference, so callers share a single object.
 */
#include "ai/providers/newapi/text_stream_gateway.hpp"

#include "ai/providers/kit/request_helpers.hpp"
#include "ai/providers/kit/request_id.hpp"
#include "ai/providers/newapi/config.hpp"

namespace quorvane::ai::newapi {

namespace {

std::optional<GatewayTextDialect> dialect(const GenerateRequestDto& request) {
    auto config = parse_newapi_config(request);
    // Settings that do not parse give no dialect at all, which differs from Other: a valid
    // configuration in a format that is neither of the two text ones.
    if (!config) return std::nullopt;
    switch (config->format) {
        case NewApiFormat::OpenAiCompatible: return GatewayTextDialect::Chat;
        case NewApiFormat::OpenAiResponsesText: return GatewayTextDialect::ResponsesText;
        default: return GatewayTextDialect::Other;
    }
}

std::string compatible_chat_url(std::string_view endpoint_url) {
    return kit::build_compatible_endpoint_url(endpoint_url, CompatibleApiFormat::OpenAiChat);
}

constexpr TextStreamGateway kGateway{dialect, compatible_chat_url, kit::extract_newapi_error_message};

}  // namespace

const TextStreamGateway& newapi_text_stream_gateway() {
    return kGateway;
}

}  // namespace quorvane::ai::newapi
