#pragma once
// A text stream's call to the core, against a fake chat service, for the
// tests that start many of them.
#include <cstdint>
#include <string>

#include "codec/value.hpp"
#include "support/fake_gateway.hpp"

namespace quorvane::app::testing {

// A text stream's request to the chat service at `endpoint`.
inline codec::Json stream_request(const std::string& endpoint) {
    return {
        {"prompt", "a scene"},
        {"model", "deepseek/deepseek-chat"},
        {"provider", "deepseek"},
        {"api_key", "sk-lanes-key"},
        {"extra_params",
         {{"compatible_config",
           {{"api_format", "openai-chat"}, {"endpoint_url", endpoint}, {"request_model", "deepseek/deepseek-chat"}}}}}};
}

// start_text_stream's arguments: its events go to `channel`.
inline codec::Json stream_args(const test::FakeGateway& gateway, const std::string& request_id, std::uint32_t channel) {
    return {{"requestId", request_id},
            {"request", stream_request(gateway.endpoint() + "/")},
            {"onEvent", "__CHANNEL__:" + std::to_string(channel)}};
}

}  // namespace quorvane::app::testing
