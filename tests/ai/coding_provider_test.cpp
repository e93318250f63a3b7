/*
 * Checks the coding provider from model name to returned text. Plain tests cover model acceptance,
 * endpoint choice, strict reading of the JSON answer and the choice of text within it. The
 * CodingFlow tests then run generate() against three fake HTTP servers standing in for the
 * services, comparing the requests they record, the resulting text or error, and the captured log
 * records. In those tests replies are registered and the key is set before the call that needs
 * them, because generate() without a key fails before sending anything.
 */
#include "ai/providers/coding/coding_provider.hpp"

#include <future>

#include <gtest/gtest.h>

#include "codec/codec.hpp"
#include "log/log.hpp"
#include "support/captured_records.hpp"
#include "support/temp_dir.hpp"
#include "text_provider_fixture.hpp"

namespace quorvane::ai::coding {
namespace {

using namespace std::chrono_literals;
// Path shared by the coding plan and MiniMax services. Ark uses /api/v3/chat/completions, so its
// route is spelled out where it is registered.
constexpr std::string_view kChat = "/v1/chat/completions";

// Fills in only the prompt and the model; the other fields keep their defaults, and a test that
// needs a size or reference images sets them on the result.
GenerateRequestDto request_for(std::string model, std::string prompt = "hi") {
    GenerateRequestDto request;
    request.prompt = std::move(prompt);
    request.model = std::move(model);
    return request;
}

// Acceptance goes by case-sensitive prefix, so names outside the table pass too: "qwen3" and "ep-"
// are accepted as they stand, while "qwen", "minimax-m2.5" and " glm-5" are not. The prefix also
// picks the service: MiniMax names go to one host, "ep-" names to Ark and the rest to the coding
// endpoint.
TEST(CodingModels, AcceptanceAndEndpoints) {
    const std::vector<std::string> table = coding_model_ids();
    EXPECT_EQ(table, (std::vector<std::string>{"qwen3.5-plus", "qwen3-max-2026-01-23", "qwen3-coder-next",
                                               "qwen3-coder-plus", "glm-5", "glm-4.7", "kimi-k2.5", "MiniMax-M2.5"}));
    const std::string coding = "https://coding.dashscope.aliyuncs.com/v1/chat/completions";
    const std::string minimax = "https://api.minimaxi.com/v1/chat/completions";
    const std::string ark = "https://ark.cn-beijing.volces.com/api/v3/chat/completions";
    const std::tuple<const char*, bool, std::string> rows[] = {
        {"qwen3-coder-plus", true, coding},
        {"qwen3", true, coding},
        {"glm-x", true, coding},
        {"kimi", true, coding},
        {"MiniMax-M2.5", true, minimax},
        {"MiniMaxAnything", true, minimax},
        {"ep-", true, ark},
        {"ep-2024-abc", true, ark},
        {"qwen", false, ""},
        {"Qwen3-max", false, ""},
        {"minimax-m2.5", false, ""},
        {"coding/qwen3-coder-plus", false, ""},
        {" glm-5", false, ""},
        {"", false, ""},
    };
    CodingProvider provider;
    for (const auto& [model, accepted, url] : rows) {
        EXPECT_EQ(provider.supports_model(model), accepted) << model;
        // The free function and the provider's own method must agree on every row, so a change to
        // the matching rule has to reach both.
        EXPECT_EQ(is_supported_coding_model(table, model), accepted) << model;
        if (!accepted) continue;
        EXPECT_EQ(coding_endpoint_for_model(provider, model), url) << model;
    }
    (void)provider.set_api_key("k");
    // With a key already set, a missing key cannot be the cause of this error; the refusal is
    // about the model and quotes the name as it was given.
    EXPECT_EQ(provider.generate(request_for("qwen")).error().text(), "Model not supported: qwen");
}

// Pins the exact reader errors, because they end up in the text that generate() returns. The
// column is where reading stopped: in the index -1 row the number fills columns 22 and 23, so
// column 23 is reported, and a missing field is reported at the closing brace of its object.
TEST(CodingReaders, StrictRecordsFromText) {
    // An empty second column means the text must be read without error. Null is allowed for the
    // optional fields, unknown keys are skipped (input_tokens may be -1), and a record may also
    // come as an array of its fields in order, provided the length matches. Index and token counts
    // are u32: 4294967295 is accepted, while 4294967296, -1 and 1.0 are refused.
    const std::tuple<const char*, const char*> rows[] = {
        {R"({"id":"x"})", ""},
        {R"({"choices":null,"usage":null,"id":null})", ""},
        {R"({"choices":[{}]})", ""},
        {R"({"choices":[{"message":{"role":"assistant","content":null},"delta":{"content":null},"index":4294967295}]})",
         ""},
        {R"({"choices":[{"message":{"role":"a","content":[{"type":"text","text":"x"}]}}],"usage":{"prompt_tokens_details":{"cached_tokens":1}}})",
         ""},
        {R"({"usage":{"input_tokens":-1}})", ""},
        {R"([[[null,null,null,null]],null,null])", ""},
        {R"({"choices":[{"index":-1}]})", "invalid value: integer `-1`, expected u32 at line 1 column 23"},
        {R"({"choices":[{"index":4294967296}]})",
         "invalid value: integer `4294967296`, expected u32 at line 1 column 31"},
        {R"({"choices":[{"index":1.0}]})", "invalid type: floating point `1.0`, expected u32 at line 1 column 24"},
        {R"({"choices":[{"message":{"content":"x"}}]})", "missing field `role` at line 1 column 38"},
        {R"({"choices":[{"message":{"role":"assistant"}}]})", "missing field `content` at line 1 column 43"},
        {R"({"choices":[{"message":{"role":null,"content":""}}]})",
         "invalid type: null, expected a string at line 1 column 35"},
        {R"({"usage":{"prompt_tokens":4294967296}})",
         "invalid value: integer `4294967296`, expected u32 at line 1 column 36"},
        {R"({"id":"a","id":"b"})", "duplicate field `id` at line 1 column 14"},
        {R"({"choices":{}})", "invalid type: map, expected a sequence at line 1 column 12"},
        {R"({"choices":[[null,null,null]]})",
         "invalid length 3, expected struct CodingChoice with 4 elements at line 1 column 28"},
        {R"({"choices":[{"delta":[]}]})",
         "invalid length 0, expected struct CodingDelta with 1 element at line 1 column 23"},
        {R"({"choices":[{"message":["user"]}]})",
         "invalid length 1, expected struct CodingMessage with 2 elements at line 1 column 31"},
        {R"({"usage":[1,2]})", "invalid length 2, expected struct CodingUsage with 3 elements at line 1 column 14"},
    };
    for (const auto& [text, error] : rows) {
        auto read = codec::from_text<CodingResponse>(text);
        EXPECT_EQ(read ? std::string() : read.error().text(), error) << text;
    }
    // Message content is kept as whatever JSON value arrived, so a list of parts survives reading
    // unchanged. Whether it counts as text is decided later, by extract_coding_text.
    auto parts = codec::from_text<CodingResponse>(R"({"choices":[{"message":{"role":"a","content":[{"text":"x"}]}}]})");
    ASSERT_TRUE(parts);
    EXPECT_EQ((*parts->choices)[0].message->content, *codec::parse_json(R"([{"text":"x"}])"));
}

TEST(CodingText, FirstChoiceOnly) {
    // Only the first choice is looked at. Its message counts when the role is "assistant" or
    // "model" and the content is a string; otherwise the delta's content is used, as in the row
    // that yields "d". An empty string is a valid result rather than an error, and " raw " keeps
    // its spaces.
    const std::tuple<const char*, const char*> rows[] = {
        {R"({"choices":[{"message":{"role":"assistant","content":""}}]})", ""},
        {R"({"choices":[{"message":{"role":"model","content":" raw "}}]})", " raw "},
        {R"({"choices":[{"message":{"role":"user","content":"no"},"delta":{"content":"d"}}]})", "d"},
        {R"({"choices":[{"message":{"role":"assistant","content":[{"text":"x"}]}}]})",
         "Provider error: No text in response"},
        {R"({"choices":[{"message":{"role":"tool","content":"no"}}]})", "Provider error: No text in response"},
        {R"({"choices":[{},{"message":{"role":"assistant","content":"second"}}]})",
         "Provider error: No text in response"},
        {R"({"choices":[]})", "Provider error: No text in response"},
        {R"({})", "Provider error: No text in response"},
    };
    for (const auto& [text, expected] : rows) {
        // The reader's result is dereferenced without a check, so a row added here must be a
        // readable record; malformed input belongs in the reader test above.
        auto found = extract_coding_text(*codec::from_text<CodingResponse>(text));
        EXPECT_EQ(found ? *found : found.error().text(), expected) << text;
    }
}

// Gives each of the three service origins its own fake server, so a request sent to the wrong
// service shows up in the wrong request count. The coding plan uses the server inherited from the
// base fixture.
class CodingFlow : public testing::FakeServiceFixture {
protected:
    void SetUp() override {
        route({{net::service_origin::coding_plan, &server},
               {net::service_origin::minimax, &minimax},
               {net::service_origin::volcengine_ark, &ark}});
    }
    // The two servers added by this class are stopped here, before the base class tears down its
    // own part.
    void TearDown() override {
        minimax.stop();
        ark.stop();
        FakeServiceFixture::TearDown();
    }
    test::FakeHttpServer minimax;
    test::FakeHttpServer ark;
};

// The text is two characters long, which is the number the "Generated text: 2 chars" log check
// relies on.
constexpr std::string_view kAnswer = R"({"choices":[{"message":{"role":"assistant","content":"ok"}}]})";

TEST_F(CodingFlow, EachModelFamilyReachesItsServiceWithTheSameKey) {
    server.on("POST", std::string(kChat), test::Reply::json(std::string(kAnswer)));
    minimax.on("POST", std::string(kChat), test::Reply::json(std::string(kAnswer)));
    ark.on("POST", "/api/v3/chat/completions", test::Reply::json(std::string(kAnswer)));
    // Capturing starts before the provider is created and used, so the records of all three
    // exchanges are there for the checks at the end.
    log::CapturedRecords logs;
    CodingProvider provider;
    ASSERT_TRUE(provider.set_api_key("key-9"));
    for (const char* model : {"qwen3-coder-plus", "MiniMax-M2.5", "ep-1"})
        EXPECT_EQ(provider.generate(request_for(model)), "ok") << model;

    // These counts must hold before the recorded requests are indexed below, hence ASSERT rather
    // than EXPECT.
    ASSERT_EQ(server.request_count(), 1u);
    ASSERT_EQ(minimax.request_count(), 1u);
    ASSERT_EQ(ark.request_count(), 1u);
    const test::RecordedRequest seen = server.requests()[0];
    std::vector<std::string> ours;
    // Host depends on the fake server's address and Content-Length on the body, so both are left
    // out. The remaining headers are compared as a list, which fixes their order as well as their
    // values.
    for (const auto& [name, value] : seen.headers)
        if (name != "Host" && name != "Content-Length") ours.push_back(name + ": " + value);
    EXPECT_EQ(ours, (std::vector<std::string>{
                        "Authorization: Bearer key-9", "Content-Type: application/json",
                        "User-Agent: Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
                        "Chrome/120.0.0.0 Safari/537.36",
                        "Accept: application/json", "Accept-Language: zh-CN,zh;q=0.9,en;q=0.8"}));
    // Compared as a whole string, so key order, the default temperature and token limit, and the
    // absence of extra fields are all part of the check.
    EXPECT_EQ(
        seen.body,
        R"({"model":"qwen3-coder-plus","messages":[{"role":"user","content":"hi"}],"temperature":0.7,"max_tokens":2048,"stream":false})");
    EXPECT_EQ(minimax.requests()[0].header("Authorization"), "Bearer key-9");
    EXPECT_EQ(ark.requests()[0].header("Authorization"), "Bearer key-9");
    // The log names the public origin even though the request itself was routed to a local fake.
    EXPECT_TRUE(logs.contains(log::Level::Info, "quorvane_lib::ai::providers::coding",
                              "[Coding Request] model: MiniMax-M2.5, url: https://api.minimaxi.com"));
    EXPECT_TRUE(
        logs.contains(log::Level::Info, "quorvane_lib::ai::providers::coding", "[Coding Response] status: 200 OK"));
    EXPECT_TRUE(logs.contains(log::Level::Info, "quorvane_lib::ai::providers::coding", "Generated text: 2 chars"));
}

TEST_F(CodingFlow, ReferenceImagesMakeAnArrayOfParts) {
    test::TempDir dir;
    // The folder on disk has a real space in its name, while the file URL below writes it as %20,
    // so the image is found only if the path is percent-decoded.
    test::write_file(dir / "a b/x.JPEG", "\xff\xd8\xffjp");
    server.on("POST", std::string(kChat), test::Reply::json(std::string(kAnswer)));
    CodingProvider provider;
    ASSERT_TRUE(provider.set_api_key("k"));
    GenerateRequestDto request = request_for("glm-5", "look");
    request.size = "1024x1024";
    // A list that is present but empty must behave like no list: the content stays a plain string
    // instead of becoming an array with a single text part.
    request.reference_images.emplace();
    ASSERT_TRUE(provider.generate(request));
    // The web address is trimmed and passed on as a link. The local file is read and embedded:
    // bytes FF D8 FF 6A 70 become "/9j/anA=" in base64, labelled image/jpeg for a .JPEG name.
    request.reference_images = {" https://h/a.png ", "file://" + (dir / "a%20b/x.JPEG").string()};
    ASSERT_TRUE(provider.generate(request));
    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_NE(seen[0].body.find(R"("content":"look")"), std::string::npos) << seen[0].body;
    EXPECT_NE(
        seen[1].body.find(
            R"("content":[{"text":"look","type":"text"},{"image_url":{"url":"https://h/a.png"},"type":"image_url"},)"
            R"({"image_url":{"url":"data:image/jpeg;base64,/9j/anA="},"type":"image_url"}])"),
        std::string::npos)
        << seen[1].body;
}

TEST_F(CodingFlow, EveryAnswerRow) {
    // Replies paired with the text or error they must produce. The negative token count fails
    // while the body is read, before the empty choices could be reported. In error bodies the key
    // is replaced by [redacted], and the GBK bytes are decoded by the charset in the content type.
    const std::tuple<test::Reply, std::string> rows[] = {
        {test::Reply::json(R"({"choices":[{"message":{"role":"assistant","content":""}}]})"), ""},
        {test::Reply::json(R"({"choices":[]})"), "Provider error: No text in response"},
        {test::Reply::json(R"({"choices":[{"message":{"content":"x"}}]})"),
         "Network error: error decoding response body: missing field `role` at line 1 column 38"},
        {test::Reply::json(R"({"choices":[],"usage":{"total_tokens":-1}})"),
         "Network error: error decoding response body: invalid value: integer `-1`, expected u32 at line 1 column 40"},
        {test::Reply::json(R"({"error":"bad key key-9"})", 401),
         R"(Provider error: Coding API error 401 Unauthorized: {"error":"bad key [redacted]"})"},
        {test::Reply::bytes("\xB4\xED\xCE\xF3", "text/plain; charset=gbk", 500),
         "Provider error: Coding API error 500 Internal Server Error: \u9519\u8bef"},
    };
    // Replies queued on one route are served in order, one per request, so the loop below must
    // send exactly one request per row to stay in step.
    for (const auto& row : rows) server.on("POST", std::string(kChat), std::get<0>(row));
    log::CapturedRecords logs;
    CodingProvider provider;
    // Must run before the key is set. Since it sends nothing, the first queued reply is still
    // waiting for the first row.
    EXPECT_EQ(provider.generate(request_for("glm-5")).error().text(), "Invalid request: API key not set");
    EXPECT_EQ(server.request_count(), 0u);
    ASSERT_TRUE(provider.set_api_key("key-9"));
    for (const auto& [reply, expected] : rows) {
        auto text = provider.generate(request_for("glm-5"));
        EXPECT_EQ(text ? *text : text.error().text(), expected);
    }
    // The 401 row echoes the key back in its body, so this would catch a raw answer being logged
    // as well as a logged header.
    for (const log::Record& record : logs.records()) EXPECT_EQ(record.message.find("key-9"), std::string::npos);
}

TEST_F(CodingFlow, SettingTheKeyDoesNotWaitBehindAHungExchange) {
    server.on("POST", std::string(kChat), test::Reply::stall());
    CodingProvider provider;
    ASSERT_TRUE(provider.set_api_key("k1"));
    auto hung = std::async(std::launch::async, [&] { return provider.generate(request_for("kimi-k2.5")); });
    // Waits until the request has reached the server, so the key is changed while generate() is
    // truly in the middle of its exchange.
    ASSERT_TRUE(server.wait_for_requests(1));
    auto set = std::async(std::launch::async, [&] { return provider.set_api_key("k2"); });
    // EXPECT lets the test go on after a failure, so server.stop() still runs and ends the stalled
    // request. Otherwise the futures, whose destructors wait for their tasks, could block the
    // test.
    EXPECT_EQ(set.wait_for(1s), std::future_status::ready);
    server.stop();
    EXPECT_FALSE(hung.get());
}

}  // namespace
}  // namespace quorvane::ai::coding
