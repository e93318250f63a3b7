/*
 * Drives the test_provider_connection command through the command registry against a scripted
 * provider, then reads its request type on its own. A generation that fails is still an ok answer,
 * with success false in its JSON; an unknown provider, a key that cannot be stored or an
 * unreadable request fails the command itself. The fixture and the provider registry share one
 * provider object, so a test sets its reply before a call and looks at the key and requests it
 * recorded after it.
 */
#include "generation/connection_test.hpp"

#include <gtest/gtest.h>

#include "codec/codec.hpp"
#include "generation/commands.hpp"
#include "support/command_calls.hpp"
#include "support/command_host.hpp"

namespace quorvane::generation {
namespace {

using codec::Json;

// Stores keys and answers every generation from `reply`.
class ScriptedProvider : public ai::AiProvider {
public:
    std::string_view id() const override { return "scripted"; }
    bool supports_model(std::string_view) const override { return true; }
    std::vector<std::string> list_models() const override { return {}; }
    ai::Result<void> set_api_key(std::string key) const override {
        if (refuse_key) return std::unexpected(ai::AiError::provider("key store broken").unsent());
        stored_key = std::move(key);
        return {};
    }
    ai::Result<std::string> generate(ai::GenerateRequestDto request) const override {
        // Recorded before the reply is returned, so a request whose generation fails is kept as
        // well.
        sent.push_back(std::move(request));
        return reply;
    }

    bool refuse_key = false;
    ai::Result<std::string> reply = std::string("a reply the page never sees");
    // The provider interface is const throughout, so what its methods record has to be mutable.
    mutable std::optional<std::string> stored_key;
    mutable std::vector<ai::GenerateRequestDto> sent;
};

class ConnectionTestTest : public ::testing::Test {
protected:
    // The body runs once all members below are built, so both registries are ready to use here.
    ConnectionTestTest() { register_generation_commands(host.registry, registry); }

    // Lays the given fields over a complete request. A field given as null replaces the value and
    // does not drop the key, which is how the model row below gets its "invalid type: null" error.
    Json args(Json fields) {
        Json request = {{"provider", "scripted"}, {"api_key", " key "}, {"model", "any-model"}};
        for (auto& [key, value] : fields.items()) request[key] = value;
        return {{"request", request}};
    }

    // The order matters: registry is built from provider and calls from host, so each must come
    // after what it uses.
    std::shared_ptr<ScriptedProvider> provider = std::make_shared<ScriptedProvider>();
    ai::AiProviderRegistry registry{{provider}};
    ipc::CommandHost host;
    quorvane::test::CommandCalls calls{host.registry, host.shell};
};

TEST_F(ConnectionTestTest, SuccessSendsHelloAndKeepsTheKeyAsSent) {
    EXPECT_EQ(calls.call("test_provider_connection", args({{"extra_params", Json::object()}})).json,
              R"({"success":true,"message":"连接成功"})");
    EXPECT_EQ(provider->stored_key, " key ");
    ASSERT_EQ(provider->sent.size(), 1u);
    EXPECT_EQ(provider->sent[0].prompt, "Hello");
    EXPECT_EQ(provider->sent[0].model, "any-model");
    // The empty object sent as extra_params reaches the provider as no parameters at all, while
    // the filled one in the next call does arrive.
    EXPECT_FALSE(provider->sent[0].extra_params);
    EXPECT_FALSE(provider->sent[0].reference_images);

    calls.ok("test_provider_connection", args({{"api_key", ""}, {"extra_params", {{"compatible_config", 1}}}}));
    EXPECT_EQ(provider->stored_key, "");
    EXPECT_TRUE(provider->sent[1].extra_params);
}

// The ok column is the command's own outcome, not the connection's: a refused connection has ok
// true and says success false inside the answer.
TEST_F(ConnectionTestTest, OutcomesTable) {
    struct Case {
        Json fields;
        ai::Result<std::string> reply;
        bool refuse_key;
        bool ok;
        std::string answer;
    };
    const Case cases[] = {
        {{},
         std::unexpected(ai::AiError::network({net::HttpErrorKind::Connect, "connection refused"})),
         false,
         true,
         R"({"success":false,"message":"连接失败: Network error: connection refused"})"},
        {{},
         std::unexpected(ai::AiError::unsupported_model("m")),
         false,
         true,
         R"({"success":false,"message":"连接失败: Model not supported: m"})"},
        {{{"provider", "scripted "}}, std::string("x"), false, false, R"("Provider 'scripted ' not found")"},
        {{}, std::string("x"), true, false, R"("Provider error: key store broken")"},
        {{{"model", nullptr}},
         std::string("x"),
         false,
         false,
         R"("invalid args `request` for command `test_provider_connection`: invalid type: null, expected a string")"},
    };
    for (const Case& c : cases) {
        // One provider serves all rows, so both settings are written anew each time; a refuse_key
        // left over from an earlier row would hide the reply of the next.
        provider->reply = c.reply;
        provider->refuse_key = c.refuse_key;
        shell::Answer answer = calls.call("test_provider_connection", args(c.fields));
        EXPECT_EQ(answer.ok, c.ok) << c.answer;
        EXPECT_EQ(answer.json, c.answer);
    }
}

TEST(TestConnectionRequestReader, Table) {
    // A request also reads from an array by position. There all four places must be filled, if
    // only with null, whereas an object may leave extra_params out.
    const std::pair<const char*, const char*> cases[] = {
        {R"({"provider":"p","api_key":"k","model":"m"})", ""},
        {R"({"provider":"p","api_key":"k","model":"m","extra_params":null,"x":1})", ""},
        {R"({"provider":"p","api_key":"k"})", "missing field `model`"},
        {R"({"api_key":"k"})", "missing field `provider`"},
        {R"({"provider":"p","api_key":"k","model":"m","extra_params":[]})", "invalid type: sequence, expected a map"},
        {R"(["p","k","m",null])", ""},
        {R"(["p","k","m"])", "invalid length 3, expected struct TestConnectionRequest with 4 elements"},
        {R"(7)", "invalid type: integer `7`, expected struct TestConnectionRequest"},
    };
    for (const auto& [json, error] : cases) {
        auto read = codec::from_value<TestConnectionRequest>(Json::parse(json));
        EXPECT_EQ(read ? std::string() : read.error().text(), error) << json;
    }
}

}  // namespace
}  // namespace quorvane::generation
