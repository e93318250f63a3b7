// Text generation through the gateway: the Chat and Responses bodies, the
// token-limit member, the retry policy, answer reading and message lists.
#include <gtest/gtest.h>

#include "ai/providers/newapi/message_list.hpp"
#include "ai/providers/newapi/provider.hpp"
#include "ai/providers/newapi/text_requests.hpp"
#include "ai/text_stream/answer_extraction.hpp"
#include "codec/codec.hpp"
#include "image/codecs.hpp"
#include "net/network_policy.hpp"
#include "support/fake_gateway.hpp"
#include "support/temp_dir.hpp"

namespace quorvane::ai::newapi::newapi_text_test {
namespace {

using test::FakeGateway;
using test::Reply;
using Params = std::map<std::string, codec::Json>;

// Unwraps the parse result without checking it, so pass only text that is known to be valid JSON.
codec::Json json(std::string_view text) {
    return codec::parse_json(text).value();
}

// Fixture with a provider wired to a fake gateway. Members are built in declaration order, so the
// environment and the gateway exist before the constructor body makes the provider, and the
// provider is destroyed before both of them. Keep that order when adding members.
class NewApiTextTest : public ::testing::Test {
protected:
    // The sleep hook counts instead of waiting, which keeps the tests fast and lets them check how
    // many retry pauses were asked for. It captures this, so the provider must not outlive the
    // fixture; as a member it can't.
    NewApiTextTest() {
        EXPECT_TRUE(net::store_runtime_network_policy({}));
        ExchangeOptions options;
        options.sleep = [this](std::chrono::milliseconds) { ++pauses; };
        provider = std::make_unique<NewApiProvider>("mirevo", options);
        EXPECT_TRUE(provider->set_api_key("sk-text-key-123"));
    }
    // Takes the extras by value because it adds the gateway settings to them, replacing any
    // newapi_config the caller passed. The blanks around the prompt are deliberate: the bodies
    // expected below hold "write a poem", so they also check the trimming.
    GenerateRequestDto request(std::string_view format, std::string_view model, Params extra = {}) const {
        extra["newapi_config"] = {
            {"api_format", format}, {"endpoint_url", gateway.endpoint()}, {"request_model", model}};
        return {" write a poem ", "mirevo/x", "", "", std::nullopt, std::move(extra)};
    }
    // Calls back() on the recorded requests, so at least one must have reached the gateway first.
    // After several calls it shows the newest body only.
    std::string last_body() const { return gateway.requests().back().body; }

    test::IsolatedEnvironment env;
    FakeGateway gateway;
    std::unique_ptr<NewApiProvider> provider;
    int pauses = 0;
};

TEST(NewApiTokenLimit, MemberByModelAndBodyKind) {
    struct Row {
        const char* model;
        bool responses;
        const char* member;
    };
    // Matching ignores case and looks past a vendor prefix, as "openai/gpt-5.4" shows. A leading
    // "o" is not enough: "o3" gets the newer member and "ox-1" does not. "gpt-/" has nothing after
    // its slash and falls back to max_tokens. The last row shows the Responses flag deciding the
    // member for a model that gets max_tokens in a Chat body.
    const Row rows[] = {
        {"gpt-5.4-2026-03-05", false, "max_completion_tokens"},
        {"GPT-5.4-2026-03-05", false, "max_completion_tokens"},
        {"openai/gpt-5.4", false, "max_completion_tokens"},
        {"o3", false, "max_completion_tokens"},
        {"ox-1", false, "max_tokens"},
        {"deepseek-v4-flash", false, "max_tokens"},
        {"gpt-/", false, "max_tokens"},
        {"deepseek-v4-flash", true, "max_output_tokens"},
    };
    for (const Row& row : rows) {
        codec::Json body = codec::Json::object();
        token_limit_field_for_format(body, row.model, row.responses, 500);
        // Compares the whole object, so a second limit member written beside the right one would
        // fail too.
        EXPECT_EQ(body, (codec::Json{{row.member, 500}})) << row.model;
    }
    codec::Json body = codec::Json::object();
    // An absent limit must leave the body untouched, not write a null or a zero.
    token_limit_field_for_format(body, "gpt-5", false, std::nullopt);
    EXPECT_TRUE(body.empty());
}

TEST(NewApiRetryPolicy, ManualOnlyForTheExactWordWithoutCopilotMessages) {
    struct Row {
        Params extra;
        bool manual;
    };
    // Only the lower-case string "manual" counts; a different case or a boolean does not. The mere
    // presence of copilot_messages turns the manual policy off, even when its list is empty.
    const Row rows[] = {
        {{{"text_retry_policy", "manual"}}, true},
        {{{"text_retry_policy", "Manual"}}, false},
        {{{"text_retry_policy", "manual"}, {"copilot_messages", codec::Json::array()}}, false},
        {{{"text_retry_policy", true}}, false},
        {{}, false},
    };
    for (const Row& row : rows) {
        GenerateRequestDto dto{"p", "m", "", "", std::nullopt, row.extra};
        EXPECT_EQ(is_manual_text_retry_policy(dto), row.manual) << codec::to_text(codec::Json(row.extra));
    }
}

TEST_F(NewApiTextTest, ChatBodyOrderAndCompletion) {
    gateway.on_chat(Reply::json(
        R"({"choices":[{"finish_reason":"length","message":{"content":"roses"}}],"usage":{"prompt_tokens":4,"completion_tokens":2}})"));
    GenerateRequestDto dto = request("openai-chat", "gpt-5.4", {{"text_retry_policy", "manual"}});
    // A list that is present but empty must act like no list: the message content expected below
    // stays a plain string and does not become an array of parts.
    dto.reference_images = std::vector<std::string>{};
    auto output = provider->generate_with_completion_status(dto, 500);
    ASSERT_TRUE(output) << output.error().text();
    EXPECT_EQ(output->text, "roses");
    // The finish_reason "length" means the token limit cut the answer short. The call still
    // succeeds and hands back the partial text, and the completion status carries the warning.
    EXPECT_EQ(output->completion, (CompletionStatus{CompletionState::Incomplete, CompletionReason::Length}));
    // Prompt and completion counts are filled in from the answer; the two counts the gateway did
    // not send stay unset and are not turned into zero.
    EXPECT_EQ(output->usage, (TokenUsage{4, 2, std::nullopt, std::nullopt}));
    // Compared as text, so the alphabetical member order is checked as well. It also shows that
    // text_retry_policy and newapi_config steer the provider and are not sent on.
    EXPECT_EQ(
        last_body(),
        R"({"max_completion_tokens":500,"messages":[{"content":"write a poem","role":"user"}],"model":"gpt-5.4","stream":false})");

    // Without a limit no member; a retryable status is not retried under the manual policy.
    gateway.on_chat(Reply::json(R"({"error":{"message":"busy"}})", 503));
    auto failed = provider->generate_with_completion_status(dto, std::nullopt);
    EXPECT_TRUE(failed.error().message.starts_with("NewAPI openai-chat request failed 503")) << failed.error().text();
    // Searching for the shared prefix "max_" rules out all three limit names at once.
    EXPECT_FALSE(last_body().contains("max_"));
    // Zero pauses shows that the 503 was reported without waiting for another attempt.
    EXPECT_EQ(pauses, 0);
}

TEST_F(NewApiTextTest, ResponsesTextAndOtherFormats) {
    // The text sits in output[].content[] here, not in an output_text member at the top as in the
    // message-list test below; both shapes are accepted answers.
    gateway.on_responses(Reply::json(
        R"({"status":"incomplete","incomplete_details":{"reason":"max_output_tokens"},"output":[{"type":"message","content":[{"type":"output_text","text":"half"}]}]})"));
    auto output = provider->generate_with_completion_status(request("openai-responses-text", "gpt-5"), 64);
    ASSERT_TRUE(output) << output.error().text();
    EXPECT_EQ(output->text, "half");
    // The incomplete reason "max_output_tokens" maps to the same Length verdict as the Chat
    // "length", so callers need not know which format was used.
    EXPECT_EQ(output->completion, (CompletionStatus{CompletionState::Incomplete, CompletionReason::Length}));
    // Unlike the Chat body, this one wraps the prompt in an input_text part even without images,
    // names the limit max_output_tokens and carries no stream member.
    EXPECT_EQ(
        last_body(),
        R"({"input":[{"content":[{"text":"write a poem","type":"input_text"}],"role":"user"}],"max_output_tokens":64,"model":"gpt-5"})");

    // Image formats run generate and say nothing of completion; no key is read first.
    gateway.on_images_generations(FakeGateway::image_url_answer("https://cdn.example/i.png"));
    auto image = provider->generate_with_completion_status(request("openai-images", "img"), 10);
    ASSERT_TRUE(image) << image.error().text();
    // For an image format the text field carries the image address, since the call returns the
    // same output type for both kinds.
    EXPECT_EQ(image->text, "https://cdn.example/i.png");
    EXPECT_EQ(image->completion, (CompletionStatus{CompletionState::Unknown, std::nullopt}));
    EXPECT_FALSE(image->usage);

    NewApiProvider keyless("mirevo");
    GenerateRequestDto no_config{"p", "m", "", "", std::nullopt, std::nullopt};
    // This provider lacks a key and the request lacks its settings. The settings error comes out,
    // which fixes the order of the two checks.
    EXPECT_EQ(keyless.generate_with_completion_status(no_config, 1).error().text(),
              "Invalid request: Missing newapi_config in request extra_params");
    // With the settings in place, the missing key is the next thing reported.
    EXPECT_EQ(keyless.generate_with_completion_status(request("openai-chat", "m"), 1).error().text(),
              "Invalid request: API key not set");
}

TEST_F(NewApiTextTest, ResponsesImageBudgetAndNoMessageList) {
    // The request goes through the HTTP client when small; its time-out
    // mirrors the curl budget, which the body does not show. Check the body.
    gateway.on_responses(FakeGateway::responses_image_answer("QUJD"));
    // text_messages is valid here but must have no effect: the image format builds its input from
    // the prompt, so the text checked below is the poem and not "x".
    GenerateRequestDto dto =
        request("openai-responses", "gpt-image-1", {{"text_messages", json(R"([{"role":"user","content":"x"}])")}});
    dto.size = " 4K ";
    ASSERT_TRUE(provider->generate(dto));
    codec::Json body = json(last_body());
    EXPECT_EQ(body["input"][0]["content"][0]["text"], "write a poem");
    EXPECT_FALSE(body.contains("max_output_tokens"));
    EXPECT_EQ(body["tools"][0]["type"], "image_generation");
    // The size is trimmed and compared without case, then has to match as a whole: " 4K " and "4k"
    // get 2400 seconds, while "4K-ultra" drops to the 1000 that other and empty sizes get.
    EXPECT_EQ(image_time_budget_secs(" 4K "), 2400u);
    EXPECT_EQ(image_time_budget_secs("4k"), 2400u);
    EXPECT_EQ(image_time_budget_secs("4K-ultra"), 1000u);
    EXPECT_EQ(image_time_budget_secs("2K"), 1000u);
    EXPECT_EQ(image_time_budget_secs(""), 1000u);
}

TEST_F(NewApiTextTest, MessageListsInBothFormats) {
    gateway.on_chat(FakeGateway::chat_answer(R"("ok")"));
    gateway.on_responses(Reply::json(R"({"output_text":"ok"})"));
    // One list covers the edge cases: a message without an images member, a user message with
    // empty text and one image, and an assistant message whose images list is empty and so does
    // not break the user-only rule.
    const codec::Json list = json(R"([{"role":"system","content":"be brief"},
        {"role":"user","content":"","images":[{"imageUrl":"https://x/a.png"}]},
        {"role":"assistant","content":"sure","images":[]}])");
    ASSERT_TRUE(provider->generate_with_completion_status(request("openai-chat", "m", {{"copilot_messages", list}}),
                                                          std::nullopt));
    // Only the message with an image turns into an array of parts. Its text part comes first and
    // is kept though empty; the other two contents stay plain strings.
    EXPECT_EQ(json(last_body())["messages"], json(R"([{"content":"be brief","role":"system"},
                  {"content":[{"text":"","type":"text"},{"image_url":{"url":"https://x/a.png"},"type":"image_url"}],"role":"user"},
                  {"content":"sure","role":"assistant"}])"));
    ASSERT_TRUE(provider->generate_with_completion_status(
        request("openai-responses-text", "m", {{"text_messages", list}}), std::nullopt));
    // The Responses form differs in two ways: the part type is input_image, and image_url is the
    // address itself, not an object with a url member. Index 1 of content is the image because the
    // text part takes index 0.
    EXPECT_EQ(json(last_body())["input"][1]["content"][1],
              json(R"({"image_url":"https://x/a.png","type":"input_image"})"));
    EXPECT_EQ(json(last_body())["input"][2]["content"], "sure");
}

TEST(NewApiMessageList, RefusalsBeforeAnyImageIsRead) {
    const std::string invalid_copilot =
        "Invalid request: invalid copilot_messages: expected role/content messages with user-only images";
    const std::string invalid_text =
        "Invalid request: invalid text_messages: expected role/content messages with user-only images";
    struct Row {
        Params extra;
        std::string error;
    };
    // A key that is present with null or an empty list is refused, not treated as absent. Using
    // both keys is reported before either value is looked at, since the 3 would be invalid by
    // itself. Roles are case-sensitive, content is required, images may not be null, and unknown
    // members are refused in the message as well as in the image entry.
    const Row rows[] = {
        {{{"copilot_messages", nullptr}}, invalid_copilot},
        {{{"text_messages", codec::Json::array()}}, invalid_text},
        {{{"text_messages", json(R"([{"role":"user","content":"a"}])")}, {"copilot_messages", 3}},
         "Invalid request: text_messages and copilot_messages cannot be used together"},
        {{{"copilot_messages", json(R"([{"role":"system","content":"a","images":[{"imageUrl":"https://x"}]}])")}},
         invalid_copilot},
        {{{"copilot_messages", json(R"([{"role":"user","content":"a","images":null}])")}}, invalid_copilot},
        {{{"copilot_messages", json(R"([{"role":"user","content":"a","extra":1}])")}}, invalid_copilot},
        {{{"copilot_messages", json(R"([{"role":"user","content":"a","images":[{"imageUrl":"x","w":1}]}])")}},
         invalid_copilot},
        {{{"copilot_messages", json(R"([{"role":"User","content":"a"}])")}}, invalid_copilot},
        {{{"copilot_messages", json(R"([{"role":"user"}])")}}, invalid_copilot},
        // The unreadable first image is never read: the blank one later fails the check first.
        {{{"copilot_messages", json(R"([{"role":"user","content":"a","images":[{"imageUrl":"/no/such.png"}]},
                    {"role":"user","content":"b","images":[{"imageUrl":"   "}]}])")}},
         invalid_copilot},
        {{{"copilot_messages", json(R"([{"role":"user","content":"a","images":[{"imageUrl":"/no/such.png"}]}])")}},
         "Provider error: unable to read Copilot reference image"},
    };
    kit::InlineBody counted({}, base::memory_wait_deadline());
    for (const Row& row : rows) {
        auto list = build_newapi_message_list(row.extra, true, counted);
        // Must stop here on an unexpected success, because the next line reads the error, which
        // only a failed result has.
        ASSERT_FALSE(list) << codec::to_text(codec::Json(row.extra));
        EXPECT_EQ(list.error().text(), row.error) << codec::to_text(codec::Json(row.extra));
    }
    // With neither key given the result is a success that holds no list, as distinct from an
    // error; the caller can then fall back to the plain prompt.
    EXPECT_EQ(build_newapi_message_list(Params{{"other", 1}}, true, counted), std::nullopt);
    EXPECT_EQ(build_newapi_message_list(std::nullopt, false, counted), std::nullopt);
}

TEST(NewApiMessageList, OneSourceIsReadOncePerCall) {
    test::IsolatedEnvironment env;
    // Called ahead of encode_png so that the image library is ready before its first use.
    image::ensure_image_library();
    auto png = image::encode_png(image::Image::rgba8(2, 2, 1, 2, 3, 255));
    const auto path = env.root() / "ref.png";
    test::write_file(path, std::string(png->begin(), png->end()));
    const std::string source = path.string();
    codec::Json list = codec::Json::array();
    // The third message names the same file with a leading blank, so it must be trimmed before the
    // path can be read.
    for (const std::string& url : {source, source, " " + source})
        list.push_back({{"role", "user"}, {"content", "c"}, {"images", {{{"imageUrl", url}}}}});
    kit::InlineBody counted({}, base::memory_wait_deadline());
    // False selects the Responses form, which is why image_url can be read as a plain string
    // below; the refusal test above passes true for Chat.
    auto built = build_newapi_message_list(Params{{"text_messages", list}}, false, counted);
    ASSERT_TRUE(built) << built.error().text();
    // The tree holds stand-ins; the body the data URLs.
    EXPECT_EQ((**built)[0]["content"][1], (**built)[1]["content"][1]);
    auto written = counted.write(**built);
    ASSERT_TRUE(written) << written.error().text();
    const codec::Json messages = json(**written);
    EXPECT_TRUE(messages[0]["content"][1]["image_url"].get<std::string>().starts_with("data:image/png;base64,"));
    EXPECT_EQ(messages[0]["content"][1], messages[1]["content"][1]);
    // The padded spelling must end up with the same data URL as the clean one.
    EXPECT_EQ(messages[0]["content"][1], messages[2]["content"][1]);
}

TEST(NewApiAnswerReading, FailureTextsAndVerdicts) {
    using F = NewApiTextFormat;
    // An error member means failure even when it is an empty object and the status says
    // "completed". With no message inside it, the status text becomes the message.
    EXPECT_EQ(extract_newapi_chat_text(json(R"({"error":{},"status":"completed"})"), F::Chat).error().text(),
              "Provider error: completed");
    // With neither a message nor a status to quote, the text falls back to the word "error"; the
    // code 1 is not shown.
    EXPECT_EQ(extract_newapi_chat_text(json(R"({"error":{"code":1}})"), F::ResponsesText).error().text(),
              "Provider error: error");
    // A cancelled status is a failure by itself, with no error member needed.
    EXPECT_EQ(extract_newapi_chat_text(json(R"({"status":"cancelled"})"), F::ResponsesText).error().text(),
              "Provider error: cancelled");
    EXPECT_EQ(extract_newapi_chat_text(json(R"({"choices":[{"finish_reason":"error"}]})"), F::Chat).error().text(),
              "Provider error: NewAPI chat generation failed");
    // An answer with none of the known members is not a failure: it gives empty text and an
    // Unknown completion, so callers must check for empty text themselves.
    auto none = extract_newapi_chat_text(json(R"({"id":"x"})"), F::Chat);
    ASSERT_TRUE(none);
    EXPECT_EQ(none->text, "");
    EXPECT_EQ(none->completion, (CompletionStatus{CompletionState::Unknown, std::nullopt}));
    auto function_call = extract_newapi_chat_text(json(R"({"choices":[{"finish_reason":"function_call"}]})"), F::Chat);
    EXPECT_EQ(function_call->completion, (CompletionStatus{CompletionState::Incomplete, CompletionReason::ToolCalls}));
    auto filtered = extract_newapi_chat_text(
        json(
            R"({"status":"incomplete","incomplete_details":{"reason":"content_filter"},"usage":{"input_tokens":7,"input_tokens_details":{"cache_write_tokens":2}}})"),
        F::ResponsesText);
    EXPECT_EQ(filtered->completion, (CompletionStatus{CompletionState::Incomplete, CompletionReason::ContentFilter}));
    // The cache-write count is nested in input_tokens_details and lands in the fourth field. Input
    // is 7, and the output and third counts stay unset because the answer omits them.
    EXPECT_EQ(filtered->usage, (TokenUsage{7, std::nullopt, std::nullopt, 2}));
}

TEST_F(NewApiTextTest, AnUnreadableSecondReferenceFailsBeforeSending) {
    // Both endpoints would answer successfully, so a request sent in spite of the bad reference
    // would make the test fail.
    gateway.on_chat(FakeGateway::chat_answer(R"("ok")"));
    gateway.on_responses(Reply::json(R"({"output_text":"ok"})"));
    for (const char* format : {"openai-chat", "openai-responses-text"}) {
        GenerateRequestDto dto = request(format, "m");
        // The remote address comes first and is no obstacle; the local path after it can't be
        // read. One bad reference fails the whole call and is not skipped.
        dto.reference_images = std::vector<std::string>{"https://x/a.png", "/no/such/picture.png"};
        auto output = provider->generate_with_completion_status(dto, std::nullopt);
        ASSERT_FALSE(output) << format;
        EXPECT_TRUE(output.error().message.starts_with("Failed to read local image source: ")) << output.error().text();
    }
    // Checked after both formats have run: all references are resolved before anything is sent.
    EXPECT_TRUE(gateway.requests().empty());
}

}  // namespace
}  // namespace quorvane::ai::newapi::newapi_text_test
