/*
 * Pins down the small text functions around provider answers: collecting text from JSON, redacting
 * secrets, composing HTTP error messages, reading the compatible configuration, and converting
 * strings and bytes. Most checks are tables of input and exact expected text, because these texts
 * are compared as a whole. The helpers at the top turn JSON literals into values, and with_config
 * wraps one as a request's compatible_config.
 */
#include <gtest/gtest.h>

#include "ai/compatible_config.hpp"
#include "ai/http_error_message.hpp"
#include "ai/provider_error_texts.hpp"
#include "ai/response_text.hpp"
#include "codec/value.hpp"

namespace quorvane::ai::text_helpers_test {
namespace {

// A literal that does not parse fails the test but gives a default value, so the remaining checks
// still run without reading an empty result.
codec::Json json(std::string_view text) {
    auto parsed = codec::parse_json(text);
    EXPECT_TRUE(parsed) << text;
    return parsed ? *parsed : codec::Json();
}

std::vector<codec::Json> elements(std::string_view array_text) {
    codec::Json array = json(array_text);
    // Copies the elements out, since the array itself is gone when the function returns.
    return {array.begin(), array.end()};
}

TEST(ResponseText, CollectsTextFields) {
    // Texts are trimmed, and blank or non-string ones are left out. The search does not descend,
    // so "deep" inside "a" is not found.
    EXPECT_EQ(collect_json_text_fields(
                  elements(R"([{"text":"  Hello "},{"text":"   "},{"text":42},"x",{"a":{"text":"deep"}}])")),
              (std::vector<std::string>{"Hello"}));
    EXPECT_TRUE(collect_json_text_fields({}).empty());
    // Here the texts are taken from each item's content array, and an item without one adds
    // nothing.
    EXPECT_EQ(collect_output_content_texts(elements(R"([{"id":1},{"content":[{"text":"A"},{"text":" B "}]}])")),
              (std::vector<std::string>{"A", "B"}));
}

TEST(ResponseText, PicksPartsByExactTypeAndAssistantItems) {
    auto parts = elements(
        R"([{"type":"output_text","text":""},{"type":"Output_Text","text":"x"},{"type":"output_text","text":"y"}])");
    // The type must match in case as well, and unlike above an empty text is kept. The result
    // holds views, so parts has to live until the comparison is done.
    EXPECT_EQ(collect_output_texts_of_type(parts, "output_text"), (std::vector<std::string_view>{"", "y"}));

    auto items = elements(R"([{"type":"message"},{"type":"message","role":"assistant","content":"hi"},
                              {"type":"message","role":"user"},{"type":"reasoning"},{"type":"message","role":7}])");
    auto assistant = collect_assistant_message_items(items);
    // Three of five items remain: a message counts as the assistant's when its role is absent, is
    // "assistant" or is not a string, such as 7. Another role or another type drops it.
    ASSERT_EQ(assistant.size(), 3u);
    // One entry for each item, in order, with an empty string where the message has no content.
    EXPECT_EQ(collect_responses_message_texts(assistant), (std::vector<std::string>{"", "hi", ""}));

    codec::Json content =
        json(R"([{"type":"output_text","text":"a"},{"type":"refusal","text":"no"},{"type":"output_text","text":"b"}])");
    // The parts are joined without a separator and the refusal is skipped. Content that is neither
    // text nor an array, like the number below, gives an empty string.
    EXPECT_EQ(responses_message_output_text(&content, "output_text"), "ab");
    codec::Json number = 5;
    EXPECT_EQ(responses_message_output_text(&number, "output_text"), "");
}

// A suspicious word is replaced as a whole, so task-42, which contains sk-, disappears entirely,
// while a known secret is cut out of the middle of its word. Runs of white space shrink to one
// space and are trimmed at the ends; other control characters vanish without leaving a gap.
TEST(Redaction, CleansWordsSecretsAndControls) {
    const std::tuple<std::string, std::string, std::string> cases[] = {
        {"Authorization: Bearer abc123", "", "Authorization: [redacted] [redacted]"},
        {"task-42 failed", "", "[redacted] failed"},
        {"DATA:IMAGE/PNG;BASE64,xyz here", "", "[redacted] here"},
        {"url?key=KEY123&x=1", "KEY123", "url?key=[redacted]&x=1"},
        {"  a \n\n b\t\tc  ", "", "a b c"},
        {" \t ", "", ""},
        {"bad\x01"
         "byte \xC2\x85"
         "x",
         "", "badbyte x"},  // U+0085 is White_Space: a separator
        {"ctl\xC2\x90"
         "x",
         "", "ctlx"},
        {"\u3000wide\u3000space", "", "wide space"},
    };
    for (const auto& [input, secret, expected] : cases)
        EXPECT_EQ(redact_sensitive_text(input, secret), expected) << input;
    std::string long_text(5000, 'a');
    // The text is cut to 1200 characters, with nothing added to mark the cut.
    EXPECT_EQ(redact_sensitive_text(long_text, "").size(), 1200u);
    std::string wide;
    for (int i = 0; i < 1300; ++i) wide += "\xE4\xB8\xAD";  // characters, not bytes, are counted
    // 1300 characters of three bytes each come down to 1200 characters, or 3600 bytes, so the cut
    // never falls inside a character.
    EXPECT_EQ(redact_sensitive_text(wide, "").size(), 1200u * 3);
}

TEST(HttpErrorMessage, ComposesStatusBodyLinesAndRequestId) {
    struct Case {
        const char* body;  // nullptr: absent
        std::optional<std::string_view> request_id;
        const char* expected;
    };
    // An empty error message does not fall back to the outer one, and a numeric code gets no line,
    // while an empty code still gets its label. A request id with a space or a slash is left out,
    // but an empty one is printed.
    const Case cases[] = {
        {R"({"error":{"message":"Not found","code":"model_not_found"}})", "abc-123",
         "Provider error: HTTP 404\nNot found\ncode: model_not_found\nrequest_id: abc-123"},
        {R"({"error":{"message":""},"message":"ignored"})", std::nullopt, "Provider error: HTTP 404"},
        {R"({"error":{"code":429}})", std::nullopt, "Provider error: HTTP 404"},
        {R"({"detail":"sk-live-1 leaked","code":"","param":"model"})", std::nullopt,
         "Provider error: HTTP 404\n[redacted] leaked\ncode: \nparam: model"},
        {R"({"error":"plain"})", "has space", "Provider error: HTTP 404\nplain"},
        {nullptr, "", "Provider error: HTTP 404\nrequest_id: "},
        {nullptr, "a/b", "Provider error: HTTP 404"},
    };
    for (const Case& c : cases) {
        codec::Json body = c.body ? json(c.body) : codec::Json();
        // An absent body is passed as a null pointer, which is different from a body that holds
        // JSON null.
        EXPECT_EQ(format_http_error_message(404, c.body ? &body : nullptr, c.request_id, "KEY"), c.expected);
    }
    // An id of 129 characters is too long and is dropped, not shortened.
    EXPECT_EQ(format_http_error_message(500, nullptr, std::string(129, 'a'), ""), "Provider error: HTTP 500");
}

GenerateRequestDto with_config(std::string_view config_json) {
    GenerateRequestDto request;
    request.extra_params.emplace();
    (*request.extra_params)["compatible_config"] = json(config_json);
    return request;
}

TEST(CompatibleConfigTest, ReadsAndChecksTheConfiguration) {
    // The three required values are trimmed, the unknown member timeout is ignored, and a missing
    // display_name becomes an empty string.
    auto ok = parse_compatible_config(with_config(
        R"({"api_format":"  openai-chat ","endpoint_url":" https://x/v1 ","request_model":" m ","timeout":30})"));
    ASSERT_TRUE(ok) << ok.error().text();
    EXPECT_EQ(ok->endpoint_url, "https://x/v1");
    EXPECT_EQ(ok->request_model, "m");
    EXPECT_EQ(ok->display_name, "");
    EXPECT_EQ(ok->api_format, CompatibleApiFormat::OpenAiChat);

    // The second row has both endpoint and model blank and reports the endpoint, which fixes the
    // order of the checks. Formats are case-sensitive, and a display_name of null is an error
    // although a missing one is not.
    const std::pair<const char*, const char*> failures[] = {
        {R"("text")", "JSON error: invalid type: string \"text\", expected struct CompatibleConfigPayload"},
        {R"({"api_format":"openai-chat","endpoint_url":"  ","request_model":""})",
         "Invalid request: Compatible endpoint URL is required"},
        {R"({"api_format":"openai-chat","endpoint_url":"u","request_model":"  "})",
         "Invalid request: Compatible request model is required"},
        {R"({"api_format":"OpenAI-Chat","endpoint_url":"u","request_model":"m"})",
         "Invalid request: Unsupported compatible API format: OpenAI-Chat"},
        {R"({"api_format":"openai-chat","endpoint_url":"u","request_model":"m","display_name":null})",
         "JSON error: invalid type: null, expected a string"},
        {R"({"endpoint_url":"u"})", "JSON error: missing field `api_format`"},
    };
    for (const auto& [config, expected] : failures) {
        auto failed = parse_compatible_config(with_config(config));
        ASSERT_FALSE(failed) << config;
        EXPECT_EQ(failed.error().text(), expected);
    }
    // The configuration may also be an array, with format, endpoint and model taken by position.
    auto array = parse_compatible_config(with_config(R"(["openai-edits","u","m"])"));
    ASSERT_TRUE(array) << array.error().text();
    EXPECT_EQ(array->api_format, CompatibleApiFormat::OpenAiEdits);

    // A request without extra parameters and one with an empty map give the same error.
    GenerateRequestDto bare;
    EXPECT_EQ(parse_compatible_config(bare).error().text(),
              "Invalid request: Missing compatible_config in request extra_params");
    bare.extra_params.emplace();
    EXPECT_EQ(parse_compatible_config(bare).error().text(),
              "Invalid request: Missing compatible_config in request extra_params");
}

// Only the part up to the first slash goes, so a/b/c keeps b/c. A name that ends at its first
// slash becomes empty.
TEST(CompatibleConfigTest, StripsTheProviderPrefix) {
    const std::pair<const char*, const char*> cases[] = {
        {"vendor/model", "model"}, {"a/b/c", "b/c"}, {"model", "model"}, {"/model", "model"}, {"vendor/", ""}};
    for (const auto& [input, expected] : cases) EXPECT_EQ(strip_model_provider_prefix(input), expected);
}

TEST(ProviderTexts, FixedTextsAndFallbacks) {
    codec::Json answer = json(R"({"status":"ok","data":[1]})");
    // The answer is printed with its keys in sorted order, data before status, although the input
    // had them the other way round.
    EXPECT_EQ(zhenzhen_missing_edit_task_id_error(answer).answered(200).text(),
              R"(Provider error: Zhenzhen async edit response missing task_id: {"data":[1],"status":"ok"})");
    // An answer that is a string is shown bare, without JSON quotes.
    EXPECT_EQ(comfly_task_result_missing_error("raw text").answered(200).text(),
              "Provider error: Task succeeded but no URL or base64 data. Response was: raw text");
    EXPECT_EQ(grsai_reference_image_read_error("gone", "/a.png").text(),
              "Invalid request: Failed to read reference image for GRSAI upload: gone; source=/a.png");
    EXPECT_EQ(kie_task_failure_message(std::nullopt), "KIE task failed");
    EXPECT_EQ(kie_task_failure_message("quota"), "quota");
    EXPECT_EQ(image_extension_or_png(std::nullopt), "png");
    // A reason already given wins over the one in the JSON, and a failure_reason that is not a
    // string counts as none.
    EXPECT_EQ(read_grsai_failure_reason(std::nullopt, json(R"({"failure_reason":"nsfw"})")), "nsfw");
    EXPECT_EQ(read_grsai_failure_reason(std::nullopt, json(R"({"failure_reason":3})")), std::nullopt);
    EXPECT_EQ(read_grsai_failure_reason("first", json(R"({"failure_reason":"nsfw"})")), "first");
}

TEST(ProviderTexts, SmallConversions) {
    // Blank text becomes an empty string and stays present; only an absent value stays absent.
    EXPECT_EQ(trim_optional_string("   "), "");
    EXPECT_EQ(trim_optional_string(std::nullopt), std::nullopt);
    EXPECT_EQ(parse_optional_json_text("{bad"), std::nullopt);
    EXPECT_EQ(parse_optional_json_text("[1]"), json("[1]"));
    EXPECT_EQ(utf8_text_of_bytes(std::vector<std::uint8_t>{0xE4, 0xB8, 0xAD}), "\xE4\xB8\xAD");
    // Invalid UTF-8 gives no text at all, not a repaired one: first a character cut after two of
    // its three bytes, then C0 AF, an overlong form of the slash.
    EXPECT_EQ(utf8_text_of_bytes(std::vector<std::uint8_t>{0xE4, 0xB8}), std::nullopt);
    EXPECT_EQ(utf8_text_of_bytes(std::vector<std::uint8_t>{0xC0, 0xAF}), std::nullopt);

    using Pieces = std::vector<std::uint32_t>;
    EXPECT_EQ(version_number_pieces("1.10.3"), (Pieces{1, 10, 3}));
    // A piece that is empty or not a number counts as 0 and keeps its place, so later pieces do
    // not shift. A leading plus is accepted, a minus is not.
    EXPECT_EQ(version_number_pieces("2..x"), (Pieces{2, 0, 0}));
    EXPECT_EQ(version_number_pieces("+4.5"), (Pieces{4, 5}));
    // Larger than 4294967295, the most a 32-bit piece can hold, so it becomes 0 and does not wrap.
    EXPECT_EQ(version_number_pieces("99999999999"), (Pieces{0}));
    EXPECT_EQ(version_number_pieces("-1.+"), (Pieces{0, 0}));

    EXPECT_EQ(encode_uri_path_segments("my-file_1.png"), "my-file_1.png");
    // Slashes stay as separators, and a character outside ASCII is escaped byte by byte, so é
    // becomes %C3%A9.
    EXPECT_EQ(encode_uri_path_segments("a b/\xC3\xA9.png"), "a%20b/%C3%A9.png");
    // Goes through the whole printable ASCII range: besides letters, digits and the slash, only -
    // . _ and ~ remain as they are. Hex digits are upper case, and control bytes get two digits,
    // as in %01.
    EXPECT_EQ(encode_uri_path_segments(
                  " !\"#$%&'()*+,-./"
                  "0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_`abcdefghijklmnopqrstuvwxyz{|}~\x7F\x01\xC3\xA9"),
              "%20%21%22%23%24%25%26%27%28%29%2A%2B%2C-./"
              "0123456789%3A%3B%3C%3D%3E%3F%40ABCDEFGHIJKLMNOPQRSTUVWXYZ%5B%5C%5D%5E_%60abcdefghijklmnopqrstuvwxyz%7B%"
              "7C%7D~%7F%01%C3%A9");
}

}  // namespace
}  // namespace quorvane::ai::text_helpers_test
