// The AI provider commands through the command registry, against the image
// registry's real providers and the fake gateway.
#include "generation/provider_commands.hpp"

#include <gtest/gtest.h>

#include "desktop/headless_shell.hpp"
#include "generation/commands.hpp"
#include "ipc/registry.hpp"
#include "log/log.hpp"
#include "net/network_policy.hpp"
#include "support/captured_records.hpp"
#include "support/command_calls.hpp"
#include "support/fake_gateway.hpp"
#include "support/temp_dir.hpp"

namespace quorvane::generation {
namespace {

using test::FakeGateway;

// A provider that only answers its id and model list.
class NamedProvider final : public ai::AiProvider {
public:
    NamedProvider(std::string id, std::vector<std::string> models) : id_(std::move(id)), models_(std::move(models)) {}
    std::string_view id() const override { return id_; }
    bool supports_model(std::string_view model) const override {
        // The whole string is compared, case included, and no provider prefix is stripped, so
        // "kie/x" in the list claims the model "kie/x" but not "x".
        return std::ranges::find(models_, model) != models_.end();
    }
    std::vector<std::string> list_models() const override { return models_; }
    // The key is dropped and success reported, so a provider of this kind can stand in a registry
    // without any key set-up.
    ai::Result<void> set_api_key(std::string) const override { return {}; }
    // The answer is the provider's own id rather than an image, so a result would name the
    // provider that produced it.
    ai::Result<std::string> generate(ai::GenerateRequestDto) const override { return id_; }

private:
    std::string id_;
    std::vector<std::string> models_;
};

class ProviderCommandsTest : public ::testing::Test {
protected:
    // The commands are registered in the constructor body, when the registry and the caller built
    // on it already exist. A failed policy store is reported with EXPECT because ASSERT macros
    // return from the function and cannot be used in a constructor.
    ProviderCommandsTest() {
        EXPECT_TRUE(net::store_runtime_network_policy({}));
        register_generation_commands(registry);
    }
    // Builds the arguments of one `generate_image` call. The part of `model` before the slash
    // picks the provider, while newapi_config points the request at the fake gateway in the given
    // format. Size and aspect ratio are sent as empty strings because leaving them out is refused
    // when the request is read.
    codec::Json generation(std::string model, std::string format) const {
        return {{"request",
                 {{"prompt", "a fox"},
                  {"model", std::move(model)},
                  {"size", ""},
                  {"aspect_ratio", ""},
                  {"extra_params",
                   {{"newapi_config",
                     {{"api_format", std::move(format)},
                      {"endpoint_url", gateway.endpoint()},
                      {"request_model", "my-image-model"}}}}}}}};
    }

    // Members are constructed in the order they stand here: the isolated environment comes before
    // everything that might look at the home, and the registry and shell before `commands`, which
    // is built on both.
    test::IsolatedEnvironment env;
    desktop::HeadlessShell shell;
    ipc::CommandRegistry registry;
    test::CommandCalls commands{registry, shell};
    FakeGateway gateway;
};

TEST_F(ProviderCommandsTest, ModelListIsSortedAndHoldsTheGatewayIds) {
    codec::Json models = commands.ok("list_models");
    ASSERT_TRUE(models.is_array());
    std::vector<std::string> ids = models.get<std::vector<std::string>>();
    EXPECT_TRUE(std::ranges::is_sorted(ids));
    // A set drops repeats, so equal sizes mean that no id is listed twice.
    EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), ids.size());
    for (const char* id : {"newapi/storyboard-experimental", "newapi2/storyboard-experimental",
                           "newapi2-high/storyboard-experimental", "mirevo/storyboard-experimental"})
        EXPECT_NE(std::ranges::find(ids, id), ids.end()) << id;
}

TEST_F(ProviderCommandsTest, KeysGoToExactIdsAndGenerationsUseThem) {
    log::CapturedRecords captured;
    // Ids are matched exactly: a different case, a trailing space and an empty id are each
    // refused, and the error repeats the id untrimmed.
    for (const char* id : {"NewAPI", "newapi ", ""})
        EXPECT_EQ(commands.error("set_api_key", {{"provider", id}, {"apiKey", "k"}}),
                  std::string("Unknown provider: ") + id);
    // The record is there although the id was refused, so it shows what was asked for and not that
    // a key was stored.
    EXPECT_TRUE(
        captured.contains(log::Level::Info, "quorvane_lib::commands::ai", "Setting API key for provider: NewAPI"));

    // No key has been set for this provider yet, so the call fails before an image comes back; the
    // record checked below is written all the same.
    EXPECT_EQ(commands.error("generate_image", generation("newapi2-high/x", "openai-chat")),
              "Invalid request: API key not set");
    EXPECT_TRUE(captured.contains(log::Level::Info, "quorvane_lib::commands::ai",
                                  "Generating image with model: newapi2-high/x"));

    // The gateway answers with a markdown image as its chat text. The command is expected to
    // return only the URL between the parentheses.
    gateway.on_chat(FakeGateway::chat_answer(R"j("![x](data:image/png;base64,QUJD)")j"));
    // A command that succeeds without a value answers JSON null, which compares equal to nullptr.
    EXPECT_EQ(commands.ok("set_api_key", {{"provider", "newapi2"}, {"apiKey", "sk-commands-key"}}), nullptr);
    EXPECT_EQ(commands.ok("generate_image", generation("newapi2/x", "openai-chat")), "data:image/png;base64,QUJD");
    // The header ties the two commands together: the key stored by `set_api_key` is the one the
    // later generation sends.
    EXPECT_EQ(gateway.requests().back().header("Authorization"), "Bearer sk-commands-key");
}

// A key that could never go into a header is refused when set, and the key
// already there keeps working.
TEST_F(ProviderCommandsTest, KeysWithLineBreaksOrNulAreRefusedAndTheOldKeyStays) {
    gateway.on_chat(FakeGateway::chat_answer(R"j("![x](data:image/png;base64,QUJD)")j"));
    ASSERT_EQ(commands.ok("set_api_key", {{"provider", "newapi2"}, {"apiKey", "sk-good-key"}}), nullptr);
    // The length 6 is needed for the last key: built from a plain C string it would end at the NUL
    // and become "sk", with nothing left to refuse.
    for (std::string bad : {std::string("sk-new\r\nX-Evil: 1"), std::string("sk-new\n"), std::string("sk\0new", 6)}) {
        EXPECT_EQ(commands.error("set_api_key", {{"provider", "newapi2"}, {"apiKey", bad}}),
                  "Invalid API key: it must not contain a line break or a NUL character");
        // Generating inside the loop checks the old key after each refusal, so one bad key that
        // replaced it could not be hidden by a later one.
        EXPECT_EQ(commands.ok("generate_image", generation("newapi2/x", "openai-chat")), "data:image/png;base64,QUJD");
        EXPECT_EQ(gateway.requests().back().header("Authorization"), "Bearer sk-good-key");
    }
}

TEST_F(ProviderCommandsTest, RequestArgumentIsReadStrictly) {
    const std::string prefix = "invalid args `request` for command `generate_image`: ";
    struct Row {
        const char* request;
        const char* error;
    };
    // The first row lacks two fields and the error names only `size`, the earlier one. The second
    // shows that the camel-case spelling does not count as `aspect_ratio`. An array is read by
    // position and must have exactly six elements, so four and seven both fail, with different
    // texts.
    const Row rows[] = {
        {R"({"prompt":"p","model":"m"})", "missing field `size`"},
        {R"({"prompt":"p","model":"m","size":"","aspectRatio":""})", "missing field `aspect_ratio`"},
        {R"({"prompt":"p","model":"m","size":null,"aspect_ratio":""})", "invalid type: null, expected a string"},
        {R"(["p","m","",""])", "invalid length 4, expected struct GenerateRequestDto with 6 elements"},
        {R"(["p","m","","",null,null,1])", "invalid length 7, expected fewer elements in array"},
        {"5", "invalid type: integer `5`, expected struct GenerateRequestDto"},
    };
    for (const Row& row : rows)
        EXPECT_EQ(commands.error("generate_image", {{"request", codec::parse_json(row.request).value()}}),
                  prefix + row.error)
            << row.request;
    // The six-element array form reads like the object form (the model names no
    // provider, so the default one answers).
    log::CapturedRecords captured;
    // The missing-key error can only come after the request was read, so the array form was
    // accepted. Its elements are prompt, model, size and aspect ratio, then two that may be null.
    EXPECT_EQ(
        commands.error("generate_image", {{"request", codec::parse_json(R"(["p","zz/x","","",null,null])").value()}}),
        "Invalid request: API key not set");
    // Finding "zz/x" in the record shows that the second array element was taken as the model.
    EXPECT_TRUE(captured.contains(log::Level::Info, "quorvane_lib::commands::ai", "Generating image with model: zz/x"));
}

TEST(ResolveGenerationProvider, PrefixThenClaimThenDefault) {
    // "ppio" lists no models, so when it is chosen below for a name without its prefix, that is by
    // default and not by a claim.
    ai::AiProviderRegistry registry({std::make_shared<NamedProvider>("ppio", std::vector<std::string>{}),
                                     std::make_shared<NamedProvider>("kie", std::vector<std::string>{"shared"}),
                                     std::make_shared<NamedProvider>("other", std::vector<std::string>{"kie/x"})});
    EXPECT_EQ(resolve_generation_provider(registry, "kie/anything")->id(), "kie");
    // Without a slash there is no prefix to go by, so the provider whose list holds "shared" is
    // chosen.
    EXPECT_EQ(resolve_generation_provider(registry, "shared")->id(), "kie");
    // "nobody" is no registered id and no list holds "nobody/x", so both earlier steps fail and
    // the default answers.
    EXPECT_EQ(resolve_generation_provider(registry, "nobody/x")->id(), "ppio");
    EXPECT_EQ(resolve_generation_provider(registry, "plain")->id(), "ppio");
    // Without the default provider a model nobody claims has no provider.
    ai::AiProviderRegistry empty({std::make_shared<NamedProvider>("kie", std::vector<std::string>{})});
    // The one provider here neither matches "x" by id nor lists it, and it is not taken just for
    // being the only one. The result is null, so a caller has to check it before use.
    EXPECT_EQ(resolve_generation_provider(empty, "x"), nullptr);
    // The same lookup through `generate_image` turns the null provider into an error text.
    EXPECT_EQ(generate_image(empty, {"p", "x", "", "", std::nullopt, std::nullopt}).error(), "Provider not found");
}

}  // namespace
}  // namespace quorvane::generation
