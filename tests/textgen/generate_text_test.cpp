/*
 * Runs the text generation command against two recording fakes and checks which provider is asked,
 * what request and key reach it, and what JSON comes back. Registry, command host and call helper
 * are rebuilt for each test, while the active model entry lives outside the fixture and carries
 * over from one test to the next. The tests at the end drive that entry directly, for its log
 * lines and for writers on several threads.
 */
#include "textgen/generate_text.hpp"

#include <gtest/gtest.h>

#include "codec/codec.hpp"
#include "log/log.hpp"
#include "support/captured_records.hpp"
#include "support/command_calls.hpp"
#include "support/command_host.hpp"
#include "textgen/active_text_model.hpp"
#include "textgen/commands.hpp"
#include "textgen/fake_provider.hpp"

namespace quorvane::textgen {
namespace {

using codec::Json;
using test::FakeStatusProvider;
using test::FakeTextProvider;

// Spelled out here instead of taken from the code under test, so a change to the wording fails a
// test. It ends in a blank line, and the prompt follows directly.
constexpr std::string_view kLead =
    "You are a professional screenwriting assistant. Output only the requested content without any prefatory or "
    "explanatory text.\n\n";

class GenerateTextTest : public ::testing::Test {
protected:
    // Members are initialised before this body runs, so host and registry are ready here. The
    // command gets a pointer to registry, which is declared before host and so destroyed after it.
    GenerateTextTest() { register_textgen_commands(host.registry, {&registry, nullptr}); }

    // Offers m1, the model that request() names by default.
    std::shared_ptr<FakeTextProvider> first =
        std::make_shared<FakeTextProvider>("ppio", std::vector<std::string>{"m1"});
    // Unlike the plain fake, this one answers with a verdict and usage and records the token limit
    // it is given.
    std::shared_ptr<FakeStatusProvider> gateway =
        std::make_shared<FakeStatusProvider>("gateway", std::vector<std::string>{"g1"});
    // The order matters: ppio comes first and is the one asked when neither provider nor model
    // points anywhere. The fakes are shared with the registry, so a test can read what they
    // recorded.
    ai::AiProviderRegistry registry{{first, gateway}};
    ipc::CommandHost host;
    quorvane::test::CommandCalls calls{host.registry, host.shell};

    // Given fields replace the defaults or add to them. A nullptr value overwrites a default with
    // JSON null; it does not remove the key.
    Json request(Json fields) {
        Json out = {{"prompt", "write"}, {"model", "m1"}, {"api_key", "key"}};
        for (auto& [key, value] : fields.items()) out[key] = value;
        return Json{{"request", out}};
    }
};

TEST_F(GenerateTextTest, ChoosesTheProviderInTheStepsOrder) {
    struct Case {
        Json fields;
        std::string error;   // empty: answered
        std::string chosen;  // provider asked
    };
    // A provider name is trimmed, the wide space U+3000 included, and decides alone: an unknown
    // one is an error even when the model would lead to gateway. A blank name leaves the choice to
    // the model, by a listed model such as g1 or by the prefix in gateway/x, and then to the first
    // provider. The key is checked after the provider, so "nope" with a null key still reports the
    // provider.
    const Case cases[] = {
        {{{"provider", "  gateway\u3000"}}, "", "gateway"},
        {{{"provider", "   "}, {"model", "g1"}}, "", "gateway"},
        {{{"provider", ""}, {"model", "gateway/x"}}, "", "gateway"},
        {{{"model", "unknown"}}, "", "ppio"},
        {{{"provider", " nope "}, {"model", "gateway/x"}}, "Provider 'nope' not found", ""},
        {{{"provider", "nope"}, {"api_key", nullptr}}, "Provider 'nope' not found", ""},
        {{{"api_key", " \t "}}, "API key not set", ""},
        {{{"api_key", nullptr}}, "API key not set", ""},
    };
    for (const Case& c : cases) {
        // The fakes live through the whole table, so without clearing them the count of one below
        // would include earlier cases.
        first->requests.clear();
        gateway->requests.clear();
        if (!c.error.empty()) {
            EXPECT_EQ(calls.error("generate_text", request(c.fields)), c.error) << c.fields;
            continue;
        }
        Json answer = calls.ok("generate_text", request(c.fields));
        // Just text and model: no completion or usage unless asked for.
        EXPECT_EQ(answer.size(), 2u) << answer;
        EXPECT_EQ((c.chosen == "ppio" ? first->requests : gateway->requests).size(), 1u) << c.fields;
    }
}

TEST_F(GenerateTextTest, EmptyRegistryHasNoProvider) {
    ai::AiProviderRegistry empty{{}};
    // Filled by position; "k" is the API key, so a missing key cannot be the reason for the error.
    TextGenerationRequestDto dto{"p", "m", {}, {}, {}, {}, "k", {}, {}};
    EXPECT_EQ(generate_text(empty, dto).error(), "Provider not found");
}

TEST_F(GenerateTextTest, SendsTheLeadAndTheTrimmedKeyAndDropsEmptyExtras) {
    Json answer = calls.ok("generate_text", request({{"prompt", "  scene one  "},
                                                     {"api_key", "\u3000 sk-live \n"},
                                                     {"reference_images", Json::array()},
                                                     {"extra_params", Json::object()}}));
    EXPECT_EQ(answer, Json::parse(R"({"text":"generated","model":"m1"})"));
    ASSERT_EQ(first->requests.size(), 1u);
    const ai::GenerateRequestDto& sent = first->requests[0];
    // Only the key is trimmed; the prompt keeps its outer spaces after the lead.
    EXPECT_EQ(sent.prompt, std::string(kLead) + "  scene one  ");
    EXPECT_EQ(sent.model, "m1");
    EXPECT_EQ(sent.size, "");
    EXPECT_EQ(sent.aspect_ratio, "");
    // The empty list and empty object from the call arrive as absent values, not as empty ones.
    EXPECT_FALSE(sent.reference_images);
    EXPECT_FALSE(sent.extra_params);
    EXPECT_EQ(first->keys, std::vector<std::string>{"sk-live"});

    // An empty prompt is accepted and sends the lead alone. This is the second call on the same
    // fake, hence index 1.
    calls.ok("generate_text", request({{"prompt", ""}, {"reference_images", {"a.png"}}, {"extra_params", {{"k", 1}}}}));
    EXPECT_EQ(first->requests[1].prompt, kLead);
    EXPECT_EQ(first->requests[1].reference_images, std::vector<std::string>{"a.png"});
    EXPECT_TRUE(first->requests[1].extra_params);
}

TEST_F(GenerateTextTest, CompletionStatusOnlyWhenAsked) {
    // Not asked: only the text, and no token limit reaches the provider.
    EXPECT_EQ(calls.call("generate_text", request({{"provider", "gateway"}})).json,
              R"({"text":"generated","model":"m1"})");
    EXPECT_EQ(gateway->limits.front(), std::nullopt);

    shell::Answer asked = calls.call(
        "generate_text", request({{"provider", "gateway"}, {"include_completion_status", true}, {"max_tokens", 9}}));
    EXPECT_EQ(asked.json, R"({"text":"generated","model":"m1","completion":{"status":"incomplete","reason":"length"},)"
                          R"("usage":{"inputTokens":12,"outputTokens":34}})");
    EXPECT_EQ(gateway->limits.back(), 9u);

    // A provider without a verdict of its own: "unknown", no usage.
    EXPECT_EQ(calls.call("generate_text", request({{"include_completion_status", true}})).json,
              R"({"text":"generated","model":"m1","completion":{"status":"unknown"}})");
}

TEST_F(GenerateTextTest, ProviderFailureIsItsTextAfterTheActivation) {
    // The provider is asked only after the activation is recorded, so the entry names ppio and m1
    // although the call fails.
    first->failure = ai::AiError::network({net::HttpErrorKind::Connect, "connection refused"});
    EXPECT_EQ(calls.error("generate_text", request({{"model", "m1"}})), "Network error: connection refused");
    ActiveTextModelStatus status = get_active_text_model_status();
    EXPECT_EQ(status.provider, "ppio");
    EXPECT_EQ(status.model, "m1");
}

TEST(ActiveTextModel, LogsDeactivateOnlyWhenProviderOrModelDiffers) {
    auto now = std::chrono::steady_clock::now();
    record_text_model_activation(now, "p", "model");  // whatever ran before, the entry is now this
    // Capturing starts after the priming call, so its lines stay out of the list.
    log::CapturedRecords records;
    record_text_model_activation(now, "p", "model");
    record_text_model_activation(now, "p", "model");
    record_text_model_activation(now, "p", "Model");
    // The start is set 1500 ms back to give the switch a known minimum cost. The trailing space
    // makes "p " a different provider, as the capital did for the model before.
    record_text_model_activation(now - std::chrono::milliseconds(1500), "p ", "Model");

    std::vector<std::string> lines;
    // The part from ", switched" on is cut off because it holds timings that vary. A message
    // without it is kept whole, since find then gives npos.
    for (const log::Record& r : records.records())
        if (r.target == "quorvane_lib::commands::text_gen")
            lines.push_back(r.message.substr(0, r.message.find(", switched")));
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "[TextModelActivation] activate provider=p, model=model",
                         "[TextModelActivation] activate provider=p, model=model",
                         "[TextModelActivation] deactivate provider=p, model=model",
                         "[TextModelActivation] activate provider=p, model=Model",
                         "[TextModelActivation] deactivate provider=p, model=Model",
                         "[TextModelActivation] activate provider=p , model=Model",
                     }));
    ActiveTextModelStatus status = get_active_text_model_status();
    EXPECT_TRUE(status.active);
    EXPECT_EQ(status.provider, "p ");
    EXPECT_GE(*status.switch_cost_ms, 1500u);
    // A count of seconds would be a thousand times smaller and fail here.
    EXPECT_GT(*status.switched_at_ms, 1'700'000'000'000);
    // An entry never set writes each field as null instead of leaving it out.
    EXPECT_EQ(codec::to_text(ActiveTextModelStatus{}),
              R"({"active":false,"provider":null,"model":null,"switched_at_ms":null,"switch_cost_ms":null})");
}

TEST(ActiveTextModel, ConcurrentWritersLeaveOneWholeEntry) {
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([i] {
            for (int n = 0; n < 50; ++n) {
                // Thread i writes the pair "p" and "m" with its own number, so a pair with unequal
                // numbers can only be a mix of two writes.
                record_text_model_activation(std::chrono::steady_clock::now(), "p" + std::to_string(i),
                                             "m" + std::to_string(i));
                (void)get_active_text_model_status();
            }
        });
    for (auto& t : threads) t.join();
    ActiveTextModelStatus status = get_active_text_model_status();
    ASSERT_TRUE(status.provider && status.model);
    // Any thread may be last; "p3" with "m3" passes, "p3" with "m5" would not.
    EXPECT_EQ(status.provider->substr(1), status.model->substr(1));
}

}  // namespace
}  // namespace quorvane::textgen
