/*
 * Turns generation requests into prepared HTTP POSTs for the chat and Responses text formats and
 * compares the outcome with exact JSON, headers, URLs and error texts. A builder makes a small
 * valid request, each test changes the part it cares about, and the fixture hands it to the
 * preparer and unwraps the body. The runtime network policy is process-wide state, so the fixture
 * stores a default one before each of its tests. The last test skips the preparer and calls the
 * message list builder directly with raw parameter maps.
 */
#include "ai/providers/newapi/copilot_request.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "ai/providers/newapi/message_list.hpp"
#include "base/memory_budget.hpp"
#include "codec/value.hpp"
#include "net/network_policy.hpp"
#include "support/temp_dir.hpp"

namespace quorvane::ai::newapi {
namespace {

using codec::Json;

// Expected bodies contain this data URL verbatim, so an inline reference has to reach the body
// without being re-encoded.
constexpr std::string_view kPng = "data:image/png;base64,iVBORw0KGgo=";

// The odd values are deliberate probes: bodies must show the prompt without its outer spaces, and
// the model from request_model instead of "whatever".
GenerateRequestDto copilot_request(std::string_view format, std::string_view model = "gpt-5") {
    GenerateRequestDto request;
    request.prompt = "  draw a cat ";
    request.model = "whatever";
    // extra_params is optional and starts empty; it must hold a map before the next statement
    // dereferences it.
    request.extra_params.emplace();
    (*request.extra_params)["newapi_config"] = Json{{"api_format", std::string(format)},
                                                    {"endpoint_url", "https://gw.test/v1"},
                                                    {"request_model", std::string(model)}};
    return request;
}

class CopilotRequestTest : public ::testing::Test {
protected:
    // A fatal assertion here keeps the test body from running when the policy could not be stored.
    void SetUp() override { ASSERT_TRUE(net::store_runtime_network_policy({})); }

    // Takes the arguments in order of how often the tests vary them, which differs from the order
    // of the preparer's own call. Without a URL the preparer derives one from endpoint_url and the
    // format.
    base::Result<PreparedStreamRequest> prepare(const GenerateRequestDto& request,
                                                std::optional<std::uint32_t> max_tokens = std::nullopt,
                                                std::optional<float> temperature = std::nullopt, bool stream = true,
                                                std::optional<std::string_view> url = std::nullopt) {
        return preparer.send_newapi_copilot_request(request, url, max_tokens, temperature, "sk-key", stream);
    }
    // A failed preparation is recorded as a non-fatal failure and yields an empty string, so the
    // caller's comparison fails too instead of reading a missing body. std::get throws if the body
    // is not held as a shared string.
    std::string body_of(const GenerateRequestDto& request, std::optional<std::uint32_t> max_tokens = std::nullopt,
                        std::optional<float> temperature = std::nullopt, bool stream = true) {
        auto prepared = prepare(request, max_tokens, temperature, stream);
        EXPECT_TRUE(prepared) << prepared.error();
        return prepared ? *std::get<std::shared_ptr<const std::string>>(prepared->request.body) : std::string();
    }

    NewApiCopilotRequestPreparer preparer;
};

TEST_F(CopilotRequestTest, ChatBodyWithAndWithoutReferences) {
    GenerateRequestDto request = copilot_request("openai-chat");
    // Members come out in alphabetical order, which makes a plain text comparison possible. The
    // temperature is a float widened to double, so 0.7f is written as 0.699999988079071.
    EXPECT_EQ(body_of(request, 300, 0.7f),
              R"({"max_completion_tokens":300,"messages":[{"content":"draw a cat","role":"user"}],"model":"gpt-5",)"
              R"("stream":true,"temperature":0.699999988079071})");

    // With references the content changes from a plain string to an array: the text part first,
    // then one image part per reference in the given order. No token limit is passed, so no limit
    // member may appear, and 1.0f is exact, hence "1.0".
    request.reference_images = {std::string(kPng), "https://img.test/a.png"};
    EXPECT_EQ(body_of(request, std::nullopt, 1.0f, false),
              R"({"messages":[{"content":[{"text":"draw a cat","type":"text"},)"
              R"({"image_url":{"url":")" +
                  std::string(kPng) +
                  R"("},"type":"image_url"},)"
                  R"({"image_url":{"url":"https://img.test/a.png"},"type":"image_url"}],"role":"user"}],)"
                  R"("model":"gpt-5","stream":false,"temperature":1.0})");
}

// The body with its inlined references stays counted for as long as the
// prepared request holds it: the stream that sends it keeps the share.
TEST_F(CopilotRequestTest, TheBodyKeepsItsShareWithTheRequest) {
    test::TempDir dir;
    // The file is 8 signature bytes plus 400,000, or 400,008 bytes. Base64 turns every 3 bytes
    // into 4 characters, giving 533,344, which is why the body must exceed 500,000.
    test::write_file(dir / "ref.png", "\x89PNG\r\n\x1a\n" + std::string(400'000, 'c'));
    GenerateRequestDto request = copilot_request("openai-chat");
    request.reference_images = {(dir / "ref.png").string()};
    // The baseline is read before preparing, so the later difference covers what preparation
    // itself still holds.
    const std::uint64_t before = base::memory_budget_held();
    {
        // The inner scope ends the prepared request's life before the last check. Without it the
        // share would still be held there and the count could not return to the baseline.
        auto prepared = prepare(request);
        ASSERT_TRUE(prepared) << prepared.error();
        const std::string& body = *std::get<std::shared_ptr<const std::string>>(prepared->request.body);
        EXPECT_GT(body.size(), 500'000u);
        EXPECT_GE(prepared->body_share.bytes(), body.size());
        EXPECT_GE(base::memory_budget_held() - before, body.size());
    }
    EXPECT_EQ(base::memory_budget_held(), before);
}

TEST_F(CopilotRequestTest, ResponsesBodyWithAndWithoutReferences) {
    GenerateRequestDto request = copilot_request("openai-responses-text");
    // This format names things differently from chat: input, input_text and max_output_tokens.
    // Even a lone prompt is wrapped in a content array here, while chat sends it as a string.
    EXPECT_EQ(body_of(request, 50),
              R"({"input":[{"content":[{"text":"draw a cat","type":"input_text"}],"role":"user"}],)"
              R"("max_output_tokens":50,"model":"gpt-5","stream":true})");
    request.reference_images = {std::string(kPng)};
    // The image URL is a direct string under image_url in this format, not an object with a url
    // member as in chat.
    EXPECT_EQ(body_of(request), R"({"input":[{"content":[{"text":"draw a cat","type":"input_text"},)"
                                R"({"image_url":")" +
                                    std::string(kPng) +
                                    R"(","type":"input_image"}],"role":"user"}],)"
                                    R"("model":"gpt-5","stream":true})");
}

TEST_F(CopilotRequestTest, MessageListReplacesPromptAndReferences) {
    // One message has no images and one has empty text with an image, so both content shapes are
    // covered. The input uses imageUrl, which must be rewritten to each format's own image part.
    const Json messages =
        Json::parse(R"([{"role":"system","content":"be brief"},)"
                    R"({"role":"user","content":"","images":[{"imageUrl":"https://i.test/x.png"}]}])");
    for (bool chat : {true, false}) {
        GenerateRequestDto request = copilot_request(chat ? "openai-chat" : "openai-responses-text");
        // The same path makes preparation fail in RefusalsInStepOrder, so success here shows that
        // the file is not read.
        request.reference_images = {"/no/such/file.png"};  // ignored with a list
        (*request.extra_params)["copilot_messages"] = messages;
        Json body = Json::parse(body_of(request));
        const Json& list = body.at(chat ? "messages" : "input");
        ASSERT_EQ(list.size(), 2u) << body;
        // A message without images keeps its string content in both formats, even in Responses,
        // where a lone prompt becomes an array.
        EXPECT_EQ(list[0], Json::parse(R"({"content":"be brief","role":"system"})"));
        const Json expected_image =
            chat ? Json::parse(R"({"image_url":{"url":"https://i.test/x.png"},"type":"image_url"})")
                 : Json::parse(R"({"image_url":"https://i.test/x.png","type":"input_image"})");
        // The image sits at index 1 because the text part is kept at index 0 even when its text is
        // empty.
        EXPECT_EQ(list[1].at("content")[1], expected_image);
        EXPECT_EQ(list[1].at("content")[0].at("text"), "");
    }
}

TEST_F(CopilotRequestTest, HeadersUrlAndTimeOut) {
    GenerateRequestDto request = copilot_request("openai-chat");
    auto prepared = prepare(request, std::nullopt, std::nullopt, false);
    ASSERT_TRUE(prepared) << prepared.error();
    const net::HttpRequest& http = prepared->request;
    EXPECT_EQ(http.method, "POST");
    EXPECT_EQ(http.url, "https://gw.test/v1/chat/completions");
    // Copied into name and value pairs so that one comparison checks the set, the spelling and the
    // order of the headers.
    std::vector<std::pair<std::string, std::string>> headers;
    for (const auto& h : http.headers) headers.emplace_back(h.name, h.value);
    EXPECT_EQ(headers, (std::vector<std::pair<std::string, std::string>>{{"Authorization", "Bearer sk-key"},
                                                                         {"Accept", "application/json"},
                                                                         {"Content-Type", "application/json"}}));
    // 1,000,000 ms is 1,000 seconds, the limit used when the request itself sets none.
    EXPECT_EQ(http.timeout, std::chrono::milliseconds(1'000'000));

    // The path follows the format: the same endpoint_url gets /responses here and
    // /chat/completions above.
    EXPECT_EQ(prepare(copilot_request("openai-responses-text"))->request.url, "https://gw.test/v1/responses");
    // A caller's URL is used as given.
    EXPECT_EQ(prepare(request, std::nullopt, std::nullopt, true, "http://127.0.0.1:9/elsewhere")->request.url,
              "http://127.0.0.1:9/elsewhere");
}

TEST_F(CopilotRequestTest, TokenLimitMemberByModel) {
    // The rows pin the edges of the choice. A provider prefix and letter case do not matter
    // ("openai/GPT-5"), an "o" counts only with a digit after it ("o3" but not "omni" or "o"), and
    // a trailing slash leaves no model name to match ("gpt-5/").
    const std::pair<const char*, const char*> cases[] = {
        {"gpt-4o", "max_completion_tokens"},
        {"openai/GPT-5", "max_completion_tokens"},
        {"o3", "max_completion_tokens"},
        {"o3-mini", "max_completion_tokens"},
        {"deepseek-chat", "max_tokens"},
        {"omni", "max_tokens"},
        {"o", "max_tokens"},
        {"gpt-5/", "max_tokens"},
    };
    for (const auto& [model, member] : cases) {
        // The null default makes a missing member show up as a mismatch together with the body,
        // rather than as an exception from the lookup.
        Json body = Json::parse(body_of(copilot_request("openai-chat", model), 8));
        EXPECT_EQ(body.value(member, Json()), 8) << model << ": " << body;
    }
}

// Each row expects the error of the first step that fails, so reordering the preparer's checks can
// change these texts even when every check is still present.
TEST_F(CopilotRequestTest, RefusalsInStepOrder) {
    GenerateRequestDto no_config = copilot_request("openai-chat");
    no_config.extra_params->erase("newapi_config");
    // Both lists are empty, yet the expected error is about using them together: presence of the
    // two keys is enough, and it is reported before the contents are judged.
    GenerateRequestDto both_lists = copilot_request("openai-chat");
    (*both_lists.extra_params)["copilot_messages"] = Json::array();
    (*both_lists.extra_params)["text_messages"] = Json::array();
    // A key holding null counts as a given, malformed list. It does not fall back to the prompt.
    GenerateRequestDto null_list = copilot_request("openai-responses-text");
    (*null_list.extra_params)["copilot_messages"] = nullptr;
    GenerateRequestDto unreadable = copilot_request("openai-chat");
    unreadable.reference_images = {"/no/such/file.png"};
    // Two faults in one request: an unreadable file here and a NaN temperature in the table. The
    // image error must win, which fixes reading references before checking the temperature.
    GenerateRequestDto nan_after_images = copilot_request("openai-chat");
    nan_after_images.reference_images = {"/no/such/file.png"};

    struct Case {
        GenerateRequestDto request;
        std::optional<float> temperature;
        std::string error;
    };
    const Case cases[] = {
        {no_config, std::nullopt, "Invalid request: invalid Copilot provider configuration"},
        {copilot_request("openai-responses"), std::nullopt,
         "Invalid request: Copilot requires Responses text or Chat text"},
        {copilot_request("openai-images"), std::nullopt,
         "Invalid request: Copilot requires Responses text or Chat text"},
        {both_lists, std::nullopt, "Invalid request: text_messages and copilot_messages cannot be used together"},
        {null_list, std::nullopt,
         "Invalid request: invalid copilot_messages: expected role/content messages with user-only images"},
        {unreadable, std::nullopt, "Image processing error: unable to read reference image"},
        {nan_after_images, std::numeric_limits<float>::quiet_NaN(),
         "Image processing error: unable to read reference image"},
        {copilot_request("openai-chat"), std::numeric_limits<float>::infinity(),
         "Invalid request: temperature must be finite"},
    };
    for (const Case& c : cases) {
        auto prepared = prepare(c.request, std::nullopt, c.temperature);
        ASSERT_FALSE(prepared) << c.error;
        EXPECT_EQ(prepared.error(), c.error);
    }
}

TEST(NewApiMessageList, RefusesEveryMalformedList) {
    // The second value is the key that the error must name. The rows cover an empty or null list,
    // a wrongly cased role, missing content, an unknown member, null images, images on a non-user
    // message, a blank URL and an unknown image member.
    const std::pair<const char*, const char*> cases[] = {
        {R"({"text_messages":[]})", "text_messages"},
        {R"({"copilot_messages":null})", "copilot_messages"},
        {R"({"text_messages":[{"role":"User","content":"x"}]})", "text_messages"},
        {R"({"text_messages":[{"role":"user"}]})", "text_messages"},
        {R"({"text_messages":[{"role":"user","content":"x","name":"n"}]})", "text_messages"},
        {R"({"text_messages":[{"role":"user","content":"x","images":null}]})", "text_messages"},
        {R"({"text_messages":[{"role":"assistant","content":"x","images":[{"imageUrl":"a"}]}]})", "text_messages"},
        {R"({"text_messages":[{"role":"user","content":"x","images":[{"imageUrl":"  "}]}]})", "text_messages"},
        {R"({"text_messages":[{"role":"user","content":"x","images":[{"imageUrl":"a","alt":"b"}]}]})", "text_messages"},
    };
    for (const auto& [params, key] : cases) {
        std::map<std::string, Json> extra = Json::parse(params).get<std::map<std::string, Json>>();
        // A new body counter for each row keeps one refused list from affecting the next.
        kit::InlineBody counted({}, base::memory_wait_deadline());
        auto list = build_newapi_message_list(extra, true, counted);
        ASSERT_FALSE(list) << params;
        EXPECT_EQ(list.error().text(), "Invalid request: invalid " + std::string(key) +
                                           ": expected role/content messages with user-only images");
    }
    kit::InlineBody counted({}, base::memory_wait_deadline());
    // The result has two layers: success with an empty optional means that no list was given,
    // which is different from a refused one.
    auto none = build_newapi_message_list(std::map<std::string, Json>{{"other", 1}}, true, counted);
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    // An empty images array is accepted even on a system message, so the user-only rule bites only
    // when there are images. The member is then dropped from the output.
    auto accepted = build_newapi_message_list(
        Json::parse(R"({"text_messages":[{"role":"system","content":"s","images":[]},{"role":"user","content":"u"}]})")
            .get<std::map<std::string, Json>>(),
        false, counted);
    // Both layers must be checked before the double dereference below.
    ASSERT_TRUE(accepted && *accepted);
    EXPECT_EQ(codec::write_json(Json(**accepted)),
              R"([{"content":"s","role":"system"},{"content":"u","role":"user"}])");
}

}  // namespace
}  // namespace quorvane::ai::newapi
