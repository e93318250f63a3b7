/*
 * Drives the Alibaba text provider from its model table down to the bytes it sends and the answers
 * it accepts. The first tests work on plain values: which model names are claimed, how the strict
 * answer records fail, and how the request body is written. The AlibabaFlow tests route the
 * service's origin to a fake HTTP server, queue replies on kPath, call generate and then read back
 * the recorded requests. A key has to be set before generate sends anything, and the checks on
 * headers and redaction depend on which key that was. Failures are compared by their whole text,
 * so a change of wording in the provider breaks these tests.
 */
#include "ai/providers/alibaba/alibaba_provider.hpp"

#include <future>

#include <gtest/gtest.h>

#include "ai/provider_codec.hpp"
#include "ai/providers/alibaba/alibaba_records.hpp"
#include "ai/providers/coding/coding_provider.hpp"
#include "ai/providers/provider_list.hpp"
#include "codec/codec.hpp"
#include "log/log.hpp"
#include "support/captured_records.hpp"
#include "support/temp_dir.hpp"
#include "text_provider_fixture.hpp"

namespace quorvane::ai::alibaba {
namespace {

using namespace std::chrono_literals;
// Used both to register replies on the fake and to check the path of the recorded request, so the
// two cannot drift apart.
constexpr std::string_view kPath = "/api/v1/services/aigc/text-generation/generation";

// Takes both strings by value and moves them in; the fields not set here keep their defaults, so
// no image list is present unless a test adds one.
GenerateRequestDto request_for(std::string model, std::string prompt = "hi") {
    GenerateRequestDto request;
    request.prompt = std::move(prompt);
    request.model = std::move(model);
    return request;
}

// The values of `names` in the order the request carried them.
std::vector<std::string> headers_in_order(const test::RecordedRequest& request, std::vector<std::string> names) {
    // Walks the request's headers rather than `names`, so the result shows the order on the wire
    // and a swapped pair fails the comparison. Names are compared exactly, case included.
    std::vector<std::string> out;
    for (const auto& [name, value] : request.headers)
        if (std::ranges::find(names, name) != names.end()) out.push_back(name + ": " + value);
    return out;
}

// A model is claimed by its prefix, not by its place in the table: "qwen3-next" and "llama9-1t"
// are absent from the list yet accepted, while "gl" and "llam" stop short of a prefix. Case, a
// leading blank or an "alibaba/" in front make the name foreign.
TEST(AlibabaModels, TableAndPrefixesCaseSensitiveAndUntrimmed) {
    const std::vector<std::string> table = alibaba_model_ids();
    EXPECT_EQ(table, (std::vector<std::string>{
                         "qwen-turbo",
                         "qwen-plus",
                         "qwen-max",
                         "qwen-max-longcontext",
                         "qwen2.5-0.5b-instruct",
                         "qwen2.5-1.5b-instruct",
                         "qwen2.5-3b-instruct",
                         "qwen2.5-7b-instruct",
                         "qwen2.5-14b-instruct",
                         "qwen2.5-32b-instruct",
                         "qwen2.5-72b-instruct",
                         "qwen2.5-coder-1.5b-instruct",
                         "qwen2.5-coder-7b-instruct",
                         "qwen2.5-coder-32b-instruct",
                         "llama3-8b-instruct",
                         "llama3-70b-instruct",
                         "llama3.1-8b-instruct",
                         "llama3.1-70b-instruct",
                         "llama3.1-405b-instruct",
                         "glm-4-flash",
                         "glm-4-plus",
                         "glm-4-flashx",
                         "glm-4-long",
                     }));

    // The flag says whether the name is claimed; supports_model, resolve_alibaba_model and
    // generate have to agree on it.
    const std::tuple<const char*, bool> rows[] = {
        {"qwen-plus", true},   {"qwen3-next", true}, {"glm", true}, {"llama9-1t", true},   {"Qwen-plus", false},
        {"gl", false},         {"llam", false},      {"", false},   {" qwen-plus", false}, {"alibaba/qwen-plus", false},
        {"GLM-4-long", false},
    };
    AlibabaProvider provider;
    for (const auto& [model, accepted] : rows) {
        EXPECT_EQ(provider.supports_model(model), accepted) << model;
        // An accepted name comes back unchanged even when the table lacks it; a refused one gives
        // nullopt.
        EXPECT_EQ(resolve_alibaba_model(table, model), accepted ? std::optional<std::string>(model) : std::nullopt);
        // Only refused names go on to generate. The key is set first so that a missing key cannot
        // be the reason for the failure.
        if (accepted) continue;
        (void)provider.set_api_key("k");
        EXPECT_EQ(provider.generate(request_for(model)).error().text(), "Model not supported: " + std::string(model));
    }
}

// The registry has to hand out the same lists the providers' own modules give, and its combined
// list has to include ids from both.
TEST(TextProviderSlots, RegistryListsAlibabaAndCodingModels) {
    AiProviderRegistry registry(build_provider_list());
    ASSERT_TRUE(registry.get("alibaba"));
    ASSERT_TRUE(registry.get("coding"));
    EXPECT_EQ(registry.get("alibaba")->list_models(), alibaba_model_ids());
    EXPECT_EQ(registry.get("coding")->list_models(), coding::coding_model_ids());
    const std::vector<std::string> all = registry.all_provider_model_ids();
    for (const char* id : {"qwen-turbo", "glm-4-long", "qwen3-coder-plus", "MiniMax-M2.5"})
        EXPECT_NE(std::ranges::find(all, id), all.end()) << id;
    // The registry resolves the prefixed name even though the provider's own supports_model
    // refuses "alibaba/qwen-plus".
    EXPECT_EQ(registry.provider_for_model("alibaba/qwen-plus")->id(), "alibaba");
}

// An empty error text means the record was read. Unknown keys are skipped at any depth shown and
// null counts as absent for optional fields, but a present field of the wrong type, a repeated
// known field or a missing required one fails the whole read.
TEST(AlibabaReaders, StrictRecordsFromText) {
    // Columns count from 1 and point at where reading stopped: `{"usage":{}}` is 12 characters
    // long, so the missing `output` is reported at its closing brace. A record may also come as an
    // array of its fields by position, which is why three elements read and two fail on their
    // length. 4294967296 is 2^32, one more than a u32 holds.
    const std::tuple<const char*, const char*> rows[] = {
        {R"({"output":{}})", ""},
        {R"({"output":{"text":null,"choices":null,"finish_reason":null},"usage":null,"request_id":null})", ""},
        {R"({"output":{"text":"a","x":{"deep":[1,{"y":2}]}},"usage":{"total_tokens":3,"cached":{"a":1}},"z":[]})", ""},
        {R"({"output":{"choices":[{"message":{"content":"c","role":"assistant"}}]}})", ""},
        {R"([{"text":"a"},null,null])", ""},
        {R"({"usage":{}})", "missing field `output` at line 1 column 12"},
        {R"({"output":{"text":"a","text":"b"}})", "duplicate field `text` at line 1 column 28"},
        {R"({"output":{"choices":[{}]}})", "missing field `message` at line 1 column 24"},
        {R"({"output":{"choices":[{"message":{"content":null}}]}})",
         "invalid type: null, expected a string at line 1 column 48"},
        {R"({"output":{"choices":[{"message":{"content":["a"]}}]}})",
         "invalid type: sequence, expected a string at line 1 column 45"},
        {R"({"output":{},"usage":{"input_tokens":-1}})",
         "invalid value: integer `-1`, expected u32 at line 1 column 39"},
        {R"({"output":{},"usage":{"input_tokens":4294967296}})",
         "invalid value: integer `4294967296`, expected u32 at line 1 column 47"},
        {R"({"output":{},"usage":{"input_tokens":1.0}})",
         "invalid type: floating point `1.0`, expected u32 at line 1 column 40"},
        {R"({"output":{},"usage":{"input_tokens":"1"}})",
         "invalid type: string \"1\", expected u32 at line 1 column 40"},
        {R"([{"text":"a"},null])",
         "invalid length 2, expected struct AlibabaResponse with 3 elements at line 1 column 19"},
        {R"({"output":{"choices":[[]]}})",
         "invalid length 0, expected struct AlibabaChoice with 1 element at line 1 column 24"},
        {R"({"output":{}} x)", "trailing characters at line 1 column 15"},
    };
    for (const auto& [text, error] : rows) {
        auto read = codec::from_text<AlibabaResponse>(text);
        EXPECT_EQ(read ? std::string() : read.error().text(), error) << text;
    }
    // The token count is 2^32 - 1, the largest u32, so the upper bound itself has to be read
    // without loss.
    auto full = codec::from_text<AlibabaResponse>(
        R"({"output":{"text":"t","finish_reason":"stop"},"usage":{"input_tokens":4294967295},"request_id":"r"})");
    ASSERT_TRUE(full);
    EXPECT_EQ(full->output.text, "t");
    EXPECT_EQ(full->usage->input_tokens, 4294967295u);
    EXPECT_EQ(full->request_id, "r");
}

TEST(AlibabaReaders, RequestBodyFieldsInOrder) {
    // The temperature is a float, and it has to be written as 0.7; widened to a double first it
    // would print as 0.699999988 and more digits.
    AlibabaRequest body{"qwen-plus", {"", std::nullopt}, {0.7f, 2048, "message"}};
    EXPECT_EQ(
        codec::to_text(body),
        R"({"model":"qwen-plus","input":{"prompt":""},"parameters":{"temperature":0.7,"max_tokens":2048,"result_format":"message"}})");
    // An absent image list leaves the key out of the body, whereas a present but empty one is
    // written as `[]`.
    body.input.images.emplace();
    EXPECT_EQ(codec::to_text(body.input), R"({"prompt":"","images":[]})");
}

// Texts are trimmed, and a blank one counts as missing, so the search moves on to the next place.
TEST(AlibabaText, ExtractTextFromResponseJson) {
    // In the third row the message content and `output.text` are both blank, which leaves the
    // top-level "word". Content parts are joined by a newline with the empty ones dropped, giving
    // "one\ntwo". Parts without text fall back to the `text` beside the message, and a number is
    // not taken as text.
    const std::tuple<const char*, std::optional<std::string>> rows[] = {
        {R"({"choices":[{"message":{"content":"  hi  "}}]})", "hi"},
        {R"({"choices":[{"message":{"content":[{"text":"  one "},{"text":""},{"text":"two"}]}}]})", "one\ntwo"},
        {R"({"choices":[{"message":{"content":" "}}],"output":{"text":"  "},"text":"word"})", "word"},
        {R"({"choices":[{"message":{"content":[{"x":1}]},"text":"t0"}]})", "t0"},
        {R"({"data":{"text":" d "}})", "d"},
        {R"({"output_text":5})", std::nullopt},
    };
    for (const auto& [text, expected] : rows)
        EXPECT_EQ(extract_text_from_response_json(*codec::parse_json(text)), expected) << text;
}

// Points the DashScope origin at the fake server before each test, so the provider runs with its
// real address while the traffic stays local.
class AlibabaFlow : public testing::FakeServiceFixture {
protected:
    void SetUp() override { route_to_fake({net::service_origin::dashscope}); }
};

TEST_F(AlibabaFlow, SendsTheRecordBodyWithHeadersInOrder) {
    server.on("POST", std::string(kPath),
              test::Reply::json(R"({"output":{"text":"你好，世界！你好，世界"},"request_id":"r"})"));
    // Has to exist before generate runs, since the records checked below are written during the
    // call.
    log::CapturedRecords logs;
    AlibabaProvider provider;
    ASSERT_TRUE(provider.set_api_key("k"));
    EXPECT_EQ(provider.generate(request_for("qwen-plus")), "你好，世界！你好，世界");

    // An assertion rather than an expectation, because the next line indexes the first request.
    ASSERT_EQ(server.request_count(), 1u);
    const test::RecordedRequest seen = server.requests()[0];
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.path, kPath);
    EXPECT_EQ(headers_in_order(seen, {"Authorization", "Content-Type", "X-DashScope-Async"}),
              (std::vector<std::string>{"Authorization: Bearer k", "Content-Type: application/json",
                                        "X-DashScope-Async: disable"}));
    EXPECT_EQ(
        seen.body,
        R"({"model":"qwen-plus","input":{"prompt":"hi"},"parameters":{"temperature":0.7,"max_tokens":2048,"result_format":"message"}})");
    // The logged address is the service's own, although the exchange itself went to the fake.
    EXPECT_TRUE(logs.contains(log::Level::Info, "quorvane_lib::ai::providers::alibaba",
                              "[Alibaba Request] model: qwen-plus, url: https://dashscope.aliyuncs.com"));
    // The length is counted in characters, not bytes: the answer has 11 characters, which take 33
    // bytes in UTF-8.
    EXPECT_TRUE(logs.contains(log::Level::Info, "quorvane_lib::ai::providers::alibaba", "Generated text: 11 chars"));
}

TEST_F(AlibabaFlow, ReferenceImagesTravelInTheBody) {
    test::TempDir dir;
    // The explicit length of 12 keeps the four zero bytes; built from the literal alone, the
    // string would end after "RIFF".
    test::write_file(dir / "shot.webp", std::string("RIFF\0\0\0\0WEBP", 12));
    server.on("POST", std::string(kPath), test::Reply::json(R"({"output":{"text":"ok"}})"));
    AlibabaProvider provider;
    ASSERT_TRUE(provider.set_api_key(""));
    GenerateRequestDto request = request_for("qwen-vl-max", "");
    // Present but empty, so the first body is expected to carry `"images":[]` instead of leaving
    // the key out.
    request.reference_images.emplace();
    ASSERT_TRUE(provider.generate(request));
    // One source of each kind: a web address is trimmed and passed on, a data URL goes through as
    // it is, and a file is read and inlined as a base64 data URL with its image type.
    request.reference_images = {" https://h/a.png ", "data:image/png;base64,AA==", (dir / "shot.webp").string()};
    ASSERT_TRUE(provider.generate(request));

    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].header("Authorization"), "Bearer");  // "Bearer " as the fake trims values
    EXPECT_EQ(
        seen[0].body,
        R"({"model":"qwen-vl-max","input":{"prompt":"","images":[]},"parameters":{"temperature":0.7,"max_tokens":2048,"result_format":"message"}})");
    EXPECT_NE(
        seen[1].body.find(
            R"("images":["https://h/a.png","data:image/png;base64,AA==","data:image/webp;base64,UklGRgAAAABXRUJQ"])"),
        std::string::npos)
        << seen[1].body;
}

// The key is checked before the images, and one bad image stops the whole request even when the
// one before it is good.
TEST_F(AlibabaFlow, FailuresBeforeSendingSendNothing) {
    AlibabaProvider provider;
    EXPECT_EQ(provider.generate(request_for("qwen-plus")).error().text(), "Invalid request: API key not set");
    ASSERT_TRUE(provider.set_api_key("k"));
    GenerateRequestDto request = request_for("qwen-plus");
    request.reference_images = {"https://h/a.png", "  "};
    EXPECT_EQ(provider.generate(request).error().text(), "Invalid request: image source is empty");
    // The scheme is matched by case, so an upper-case one is taken for a file path and fails as a
    // file that does not exist.
    request.reference_images = {"HTTPS://h/a.png"};
    EXPECT_EQ(provider.generate(request).error().text(), "IO error: No such file or directory (os error 2)");
    EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(AlibabaFlow, EveryAnswerRow) {
    // Pairs a reply with the text or the error it leads to. A present `text` wins over choices
    // even when empty, the first choice alone is used even when its content is empty, and an error
    // status quotes the body with the key replaced.
    const std::tuple<test::Reply, std::string> rows[] = {
        {test::Reply::json(R"({"output":{"text":"","choices":[{"message":{"content":"x"}}]}})"), ""},
        {test::Reply::json(R"({"output":{"choices":[{"message":{"content":""}},{"message":{"content":"2"}}]}})"), ""},
        {test::Reply::json(R"({"output":{"choices":[{"message":{"content":"first"}}]}})"), "first"},
        {test::Reply::json(R"({"output":{"choices":[]}})"), "Provider error: Empty choices in response"},
        {test::Reply::json(R"({"output":{"finish_reason":"stop"}})"), "Provider error: No text in response"},
        {test::Reply::json(R"({"usage":{}})"),
         "Network error: error decoding response body: missing field `output` at line 1 column 12"},
        {test::Reply::json(R"({"output":{"text":"a"},"usage":{"input_tokens":-3}})"),
         "Network error: error decoding response body: invalid value: integer `-3`, expected u32 at line 1 column 49"},
        {test::Reply::json("<html>", 200),
         "Network error: error decoding response body: expected value at line 1 column 1"},
        {test::Reply::empty(404), "Provider error: Alibaba API error 404 Not Found: "},
        {test::Reply::json(R"({"code":"InvalidApiKey","message":"key sk-live-1 is invalid"})", 401),
         R"(Provider error: Alibaba API error 401 Unauthorized: {"code":"InvalidApiKey","message":"key [redacted] is invalid"})"},
        {test::Reply::json("busy", 599), "Provider error: Alibaba API error 599 <unknown status code>: busy"},
    };
    // Replies on one path are served in the order they were queued, so the loop below has to go
    // through the rows in the same order.
    for (const auto& row : rows) server.on("POST", std::string(kPath), std::get<0>(row));
    log::CapturedRecords logs;
    AlibabaProvider provider;
    // The same key stands in the body of the 401 row; that match is what gets it replaced by
    // [redacted].
    ASSERT_TRUE(provider.set_api_key("sk-live-1"));
    for (const auto& [reply, expected] : rows) {
        auto text = provider.generate(request_for("qwen-plus"));
        EXPECT_EQ(text ? *text : text.error().text(), expected);
    }
    // Covers the records of all the calls above, including the one whose answer repeated the key.
    for (const log::Record& record : logs.records()) EXPECT_EQ(record.message.find("sk-live-1"), std::string::npos);
}

// Setting a key while a call is in flight must neither block nor change the key that call already
// sent.
TEST_F(AlibabaFlow, SettingTheKeyDoesNotWaitBehindAHungExchange) {
    server.on("POST", std::string(kPath), test::Reply::stall());
    AlibabaProvider provider;
    ASSERT_TRUE(provider.set_api_key("k1"));
    auto hung = std::async(std::launch::async, [&] { return provider.generate(request_for("qwen-max")); });
    // Once the fake holds the request, the call has already taken "k1", so the later "k2" cannot
    // reach it.
    ASSERT_TRUE(server.wait_for_requests(1));
    auto set = std::async(std::launch::async, [&] { return provider.set_api_key("k2"); });
    // Expectations, not assertions, so a failure still reaches server.stop(): returning here would
    // leave the futures' destructors waiting on the stalled call.
    EXPECT_EQ(set.wait_for(1s), std::future_status::ready);
    // Shows that the exchange was still open when the setter returned; otherwise the line above
    // would prove nothing.
    EXPECT_EQ(hung.wait_for(0ms), std::future_status::timeout);
    // Cutting the connection is what ends the stalled call, which then reports a network error.
    server.stop();
    auto ended = hung.get();
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error().kind, AiErrorKind::Network);
    EXPECT_EQ(server.requests()[0].header("Authorization"), "Bearer k1");
}

}  // namespace
}  // namespace quorvane::ai::alibaba
