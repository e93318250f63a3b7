/*
 * Checks how a generate request is made ready for text streaming before anything is sent. Each
 * test builds a request from a JSON text of extra parameters, then lets
 * prepare_compatible_text_stream check it and, for compatible providers, rewrite its
 * newapi_config. resolve_copilot_provider_config tells which dialect results: true for Chat, false
 * for Responses text. Both functions read the gateway through one installed set of rules shared by
 * the whole program, so the last test, which swaps that set, has to put the first one back.
 */
#include <gtest/gtest.h>

#include "ai/providers/newapi/text_stream_gateway.hpp"
#include "ai/text_stream/gateway.hpp"
#include "ai/text_stream/setup.hpp"
#include "codec/value.hpp"

namespace quorvane::ai {
namespace {

// The text must be a JSON object, whose members become the extra parameters one by one. The
// optional map is created first, so "{}" gives a present but empty map, not an absent one.
GenerateRequestDto request_with(std::string_view extra_params_json) {
    GenerateRequestDto request;
    auto parsed = codec::parse_json(extra_params_json);
    EXPECT_TRUE(parsed);
    request.extra_params.emplace();
    for (auto& [key, value] : parsed->items()) (*request.extra_params)[key] = value;
    return request;
}

TEST(StreamSetup, CompatibleProvidersBecomeGatewayChatRequests) {
    for (std::string_view provider : {"compatible", "deepseek"}) {
        GenerateRequestDto request = request_with(
            R"({"compatible_config":{"api_format":"openai-chat","endpoint_url":"https://api.example.com/","request_model":"vendor/chat-model"},
                "newapi_config":{"old":true}})");
        auto endpoint = prepare_compatible_text_stream(provider, request);
        ASSERT_TRUE(endpoint) << endpoint.error();
        EXPECT_EQ(*endpoint, "https://api.example.com/v1/chat/completions");
        // The earlier newapi_config is replaced, not merged: its member "old" is gone. The
        // endpoint has gained /v1/chat/completions, and the model has lost its vendor/ prefix.
        EXPECT_EQ(
            codec::write_json(*request.extra_param("newapi_config")),
            R"({"api_format":"openai-chat","endpoint_url":"https://api.example.com/v1/chat/completions","request_model":"chat-model"})");
        EXPECT_EQ(resolve_copilot_provider_config(request), true);
    }
}

// A refusal must give its exact reason and leave the request as it was. In some rows the
// configuration is good and only the provider name is at fault, as with newapi2-high.
TEST(StreamSetup, RefusalsTable) {
    const std::string chat_gateway =
        R"({"newapi_config":{"api_format":"openai-chat","endpoint_url":"u","request_model":"m"}})";
    struct Case {
        // An absent provider is a case of its own and is refused like an unknown one.
        std::optional<std::string_view> provider;
        std::string extra_params;
        const char* error;
    };
    const Case cases[] = {
        {"mirevo", R"({"copilot_messages":[],"newapi_config":{"endpoint_url":"u","request_model":"m"}})",
         "Invalid request: text streaming requires text_messages, not copilot_messages"},
        {std::nullopt, chat_gateway, "Invalid request: unsupported text streaming provider"},
        {"newapi", chat_gateway, "Invalid request: unsupported text streaming provider"},
        {"newapi2-high", chat_gateway, "Invalid request: unsupported text streaming provider"},
        {"compatible", "{}", "Invalid request: invalid compatible text configuration"},
        {"compatible",
         R"({"compatible_config":{"api_format":"openai-generations","endpoint_url":"u","request_model":"m"}})",
         "Invalid request: text streaming requires compatible OpenAI Chat"},
        {"mirevo", "{}", "Invalid request: invalid Copilot provider configuration"},
        {"mirevo", R"({"newapi_config":{"api_format":"openai-responses","endpoint_url":"u","request_model":"m"}})",
         "Invalid request: Copilot requires Responses text or Chat text"},
        {"mirevo",
         R"({"newapi_config":{"api_format":"gemini-generate-content","endpoint_url":"u","request_model":"m"}})",
         "Invalid request: Copilot requires Responses text or Chat text"},
        {"mirevo", R"({"newapi_config":{"api_format":"openai-chat","endpoint_url":"  ","request_model":"m"}})",
         "Invalid request: invalid Copilot provider configuration"},
        // A gpt-image-2 model without a request profile resolves to the Images API, whatever the format says.
        {"mirevo",
         R"({"newapi_config":{"api_format":"openai-chat","endpoint_url":"u","request_model":" GPT-Image-2-4k-low "}})",
         "Invalid request: Copilot requires Responses text or Chat text"},
        {"mirevo",
         R"({"newapi_config":{"api_format":"openai-responses-text","endpoint_url":"u","request_model":"gpt-image-2"}})",
         "Invalid request: Copilot requires Responses text or Chat text"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.extra_params);
        GenerateRequestDto request = request_with(c.extra_params);
        // A full copy taken before the call, because a successful call changes the request in
        // place.
        GenerateRequestDto before = request;
        auto result = prepare_compatible_text_stream(c.provider, request);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), c.error);
        EXPECT_EQ(request.extra_params, before.extra_params);
    }
}

TEST(StreamSetup, GatewayDialects) {
    // Endpoint and model stay fixed, so the answer depends on the format alone.
    auto dialect = [](std::string_view format) {
        return resolve_copilot_provider_config(request_with(std::string(R"({"newapi_config":{"api_format":")") +
                                                            std::string(format) +
                                                            R"(","endpoint_url":"u","request_model":"m"}})"));
    };
    EXPECT_EQ(dialect("openai-responses-text"), false);
    // Spaces around the format are ignored. An empty format and openai-edits also count as Chat
    // instead of being refused.
    EXPECT_EQ(dialect(" openai "), true);
    EXPECT_EQ(dialect(""), true);
    EXPECT_EQ(dialect("openai-edits"), true);
    // With a request profile the configured format stands, also for a gpt-image-2 model.
    EXPECT_EQ(
        resolve_copilot_provider_config(request_with(
            R"({"newapi_config":{"api_format":"openai-chat","endpoint_url":"u","request_model":"gpt-image-2","request_profile":"gpt-image-2"}})")),
        true);
    GenerateRequestDto gateway = request_with(R"({"newapi_config":{"endpoint_url":"u","request_model":"m"}})");
    // Success without a value inside: the configuration can be used as it stands and there is no
    // endpoint to override. The missing api_format is accepted too.
    auto none = prepare_compatible_text_stream("mirevo", gateway);
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->has_value());
}

// The set-up knows the gateway only through the rules the providers install:
// the program starts with newapi's, and a replacement is what it then reads.
TEST(StreamSetup, ReadsTheGatewayThroughTheInstalledRules) {
    EXPECT_EQ(&text_stream_gateway(), &newapi::newapi_text_stream_gateway());
    // Static storage, because the installed rules are used by reference and must outlive each call
    // that reads them.
    static constexpr TextStreamGateway kStub{
        [](const GenerateRequestDto&) -> std::optional<GatewayTextDialect> {
            return GatewayTextDialect::ResponsesText;
        },
        [](std::string_view endpoint) { return std::string(endpoint) + "#chat"; },
        [](const codec::Json&) -> std::optional<std::string> { return std::nullopt; },
    };
    static constexpr TextStreamGateway kNone{};
    // Installing hands back the rules that were replaced. The checks from here on are EXPECT, not
    // ASSERT, so that a failure cannot leave the test before the old rules are back.
    const TextStreamGateway& installed = install_text_stream_gateway(kStub);
    GenerateRequestDto request = request_with(
        R"({"compatible_config":{"api_format":"openai-chat","endpoint_url":"e","request_model":"m"},
            "newapi_config":{"api_format":"openai-chat","endpoint_url":"u","request_model":"m"}})");
    // The configured format is openai-chat, so false can only come from the stub.
    EXPECT_EQ(resolve_copilot_provider_config(request), false);
    EXPECT_EQ(prepare_compatible_text_stream("compatible", request).value_or(std::nullopt), "e#chat");

    // With an empty set of rules, both functions refuse the same request, each with its own text.
    install_text_stream_gateway(kNone);
    EXPECT_EQ(resolve_copilot_provider_config(request),
              std::unexpected(std::string("Invalid request: invalid Copilot provider configuration")));
    EXPECT_EQ(prepare_compatible_text_stream("compatible", request),
              std::unexpected(std::string("Invalid request: no text streaming gateway")));
    install_text_stream_gateway(installed);
}

}  // namespace
}  // namespace quorvane::ai
