#pragma once
// What text streaming reads from the providers without depending on them: how
// the gateway provider (newapi) resolves its settings, where a compatible
// endpoint takes Chat requests, and the reason text of an error answer. The
// providers library installs its rules while the program starts, next to the
// fixed provider list; until then every member is null.
#include <optional>
#include <string>
#include <string_view>

#include "ai/provider.hpp"
#include "codec/json.hpp"

namespace quorvane::ai {

enum class GatewayTextDialect { Chat, ResponsesText, Other };

struct TextStreamGateway {
    // The dialect of the request's gateway settings; none when they are invalid.
    std::optional<GatewayTextDialect> (*dialect)(const GenerateRequestDto& request) = nullptr;
    // The OpenAI Chat URL of a compatible provider's endpoint.
    std::string (*compatible_chat_url)(std::string_view endpoint_url) = nullptr;
    // The reason of a JSON error answer.
    std::optional<std::string> (*error_reason)(const codec::Json& body) = nullptr;
};

// Makes `gateway` (of static lifetime) the one every stream reads; the
// previous one is returned so that a test can put it back.
const TextStreamGateway& install_text_stream_gateway(const TextStreamGateway& gateway);
const TextStreamGateway& text_stream_gateway();

}  // namespace quorvane::ai
