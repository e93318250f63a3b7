#pragma once
// The gateway's preparation of a copilot or text stream request: the Chat
// Completions or Responses body from a message list or from the prompt and
// reference images, the token limit, the stream flag and temperature, and
// the POST with its headers and time-out, ready for the stream transport to
// send. Stateless; blocking while images are read.
#include "ai/text_stream/transport.hpp"

namespace quorvane::ai::newapi {

inline constexpr std::chrono::seconds kCopilotRequestTimeout{1000};

class NewApiCopilotRequestPreparer final : public CopilotRequestPreparer {
public:
    [[nodiscard]] base::Result<PreparedStreamRequest> send_newapi_copilot_request(
        const GenerateRequestDto& request, std::optional<std::string_view> endpoint_override,
        std::optional<std::uint32_t> max_output_tokens, std::optional<float> temperature, std::string_view api_key,
        bool stream) const override;
};

}  // namespace quorvane::ai::newapi
