// generate_text against the gateway provider, whose own text path reads the
// answer as text with its verdict and usage.
#include <gtest/gtest.h>

#include "ai/providers/provider_list.hpp"
#include "codec/value.hpp"
#include "net/network_policy.hpp"
#include "support/command_calls.hpp"
#include "support/command_host.hpp"
#include "support/fake_gateway.hpp"
#include "textgen/commands.hpp"

namespace quorvane::textgen {
namespace {

using codec::Json;
using quorvane::test::FakeGateway;
using quorvane::test::Reply;

class GatewayTextTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A failed store ends the test here, before the command is registered, because a fatal
        // failure in SetUp skips the test body.
        ASSERT_TRUE(net::store_runtime_network_policy({}));
        register_textgen_commands(host.registry, {&ai::text_provider_registry(), nullptr});
    }

    // Builds the command's arguments with the model's endpoint set to the fake gateway, so the
    // call reaches the replies queued there.
    Json args(bool with_status) {
        Json request = {
            {"prompt", "board"},
            {"model", "gpt-5"},
            {"provider", "newapi"},
            {"api_key", "sk-gateway-key"},
            {"max_tokens", 64},
            {"extra_params",
             {{"newapi_config",
               {{"api_format", "openai-chat"}, {"endpoint_url", gateway.endpoint()}, {"request_model", "gpt-5"}}}}}};
        // The key is left out rather than sent as false, so the plain call is one that never
        // mentions the status.
        if (with_status) request["include_completion_status"] = true;
        return {{"request", request}};
    }

    FakeGateway gateway;
    ipc::CommandHost host;
    // Built from parts of host, so host has to stay declared before it.
    quorvane::test::CommandCalls calls{host.registry, host.shell};
};

TEST_F(GatewayTextTest, AnswerStoppedAtItsLimitGivesVerdictAndUsage) {
    // The finish_reason "length" comes back as status "incomplete" with reason "length", and
    // prompt_tokens 5 as inputTokens 5.
    gateway.on_chat(
        Reply::json(R"({"choices":[{"message":{"role":"assistant","content":"cut short"},"finish_reason":"length"}],)"
                    R"("usage":{"prompt_tokens":5,"completion_tokens":7}})"));
    EXPECT_EQ(calls.call("generate_text", args(true)).json,
              R"({"text":"cut short","model":"gpt-5","completion":{"status":"incomplete","reason":"length"},)"
              R"("usage":{"inputTokens":5,"outputTokens":7}})");
    // The 64 given as max_tokens goes out under the name max_completion_tokens.
    Json body = Json::parse(gateway.requests().back().body);
    EXPECT_EQ(body.at("max_completion_tokens"), 64);
}

TEST_F(GatewayTextTest, TextMentioningAWebAddressComesBackWhole) {
    // The inner quotes belong to the argument, which is a JSON string literal rather than bare
    // text.
    gateway.on_chat(FakeGateway::chat_answer(R"("See https://example.com/a.png for the board.")"));
    EXPECT_EQ(calls.call("generate_text", args(false)).json,
              R"({"text":"See https://example.com/a.png for the board.","model":"gpt-5"})");
    // Without the completion status no token limit is sent.
    EXPECT_FALSE(Json::parse(gateway.requests().back().body).contains("max_completion_tokens"));
}

}  // namespace
}  // namespace quorvane::textgen
