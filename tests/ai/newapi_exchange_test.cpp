/*
 * Sends JSON and multipart requests to a fake gateway over two transports, the curl program and
 * the in-process client, and checks which one is used, when a request is repeated or passed from
 * curl to the client, and what the errors say. In the fixture, programs decides which curl is
 * found and the replies registered with gateway decide what comes back. Its sleep hook records
 * retry pauses instead of waiting, so pauses and the gateway's request count together show what
 * was sent again. The last tests need no gateway and check how serialize_request_body writes a
 * body.
 */
#include <chrono>

#include <gtest/gtest.h>

#include "ai/providers/newapi/exchange.hpp"
#include "ai/providers/newapi/http_clients.hpp"
#include "codec/codec.hpp"
#include "log/log.hpp"
#include "net/curl_transport.hpp"
#include "net/network_policy.hpp"
#include "support/captured_records.hpp"
#include "support/fake_executable.hpp"
#include "support/fake_gateway.hpp"
#include "support/temp_dir.hpp"

namespace quorvane::ai::newapi::newapi_exchange_test {
namespace {

using namespace std::chrono_literals;
using test::FakeGateway;
using test::Reply;

constexpr const char* kKey = "sk-gateway-key-42";
constexpr std::string_view kTarget = "quorvane_lib::ai::providers::newapi";

// A JSON object whose compact form is exactly `bytes` long.
codec::Json body_of_size(std::size_t bytes) {
    // The frame {"p":""} takes 8 bytes, so 300 gives 292 letters. Sizes below 8 would wrap the
    // unsigned subtraction.
    return codec::Json{{"p", std::string(bytes - 8, 'x')}};
}

// Keeps only the five headers listed, in the order they arrived and by exact spelling, so one
// comparison checks order, letter case, gaps and duplicates while headers such as Host or
// Content-Length are left out.
std::vector<std::string> our_header_names(const test::RecordedRequest& request) {
    std::vector<std::string> names;
    for (const auto& [name, value] : request.headers)
        for (std::string_view ours : {"Accept", "Authorization", "X-API-Key", "X-Banana-Client", "Content-Type"})
            if (name == ours) names.push_back(name);
    return names;
}

// Fixture for both transports. The scripts written by fake_curl lie under env.root(), so env is
// declared before programs and destroyed after it.
class NewApiExchangeTest : public ::testing::Test {
protected:
    NewApiExchangeTest() {
        EXPECT_TRUE(net::store_runtime_network_policy({}));
        // Notes the delay and returns at once, so a retry costs the tests no time. The lambda
        // holds this, so options must not be used beyond the fixture's life.
        options.sleep = [this](std::chrono::milliseconds delay) { pauses.push_back(delay); };
    }
    NewApiJsonRequest json_request(std::string_view path, std::string label, codec::Json body, bool manual = false) {
        return {gateway.url(path), kKey, std::move(label), std::move(body), 30, manual};
    }
    Result<codec::Json> send(NewApiJsonRequest request) {
        return send_newapi_json_request(client, std::move(request), options);
    }
    // A curl that fails as told, without reaching the network.
    void fake_curl(std::string_view body) {
        // The body is shell text that prints curl's message to stderr and exits with curl's code,
        // the two things a failed run leaves behind. It stays in force until programs is changed
        // again.
        programs.use(test::write_fake_executable(env.root() / "bin", "curl", body));
    }

    test::IsolatedEnvironment env;
    test::ScopedPath programs;
    FakeGateway gateway;
    net::HttpClient client = *build_newapi_http_client();
    ExchangeOptions options;
    std::vector<std::chrono::milliseconds> pauses;
};

TEST_F(NewApiExchangeTest, TransportChoiceByLabelAndBodySize) {
    gateway.on_chat(Reply::json(R"({"ok":1})"));
    gateway.on_responses(Reply::json(R"({"ok":2})"));
    gateway.on_images_generations(Reply::json(R"({"ok":3})"));
    struct Row {
        std::string path, label;
        std::size_t bytes;
        bool via_curl;
    };
    // 65536 bytes is the first size at which the chat label goes by curl; one byte less goes by
    // the client. Image generations use curl even at 300 bytes, and the label "other" stays with
    // the client even at 70000, so both label and size count.
    const Row rows[] = {
        {"/v1/chat/completions", "openai-chat", 65536, true},
        {"/v1/chat/completions", "openai-chat", 65535, false},
        {"/v1/responses", "openai-responses-text", 65536, true},
        {"/v1/responses", "openai-responses", 300, false},
        {"/v1/images/generations", "openai-images-generations", 300, true},
        {"/v1/chat/completions", "generateContent-attempt-1", 70000, true},
        {"/v1/chat/completions", "other", 70000, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label + " " + std::to_string(row.bytes));
        // The gateway keeps its requests over all rows, so each row counts from here.
        std::size_t before = gateway.requests().size();
        // Made anew for each row, so that a record of an earlier row cannot satisfy the checks.
        log::CapturedRecords captured;
        auto answer = send(json_request(row.path, row.label, body_of_size(row.bytes)));
        ASSERT_TRUE(answer) << answer.error().text();
        auto requests = gateway.requests();
        ASSERT_EQ(requests.size(), before + 1);
        const test::RecordedRequest& seen = requests.back();
        EXPECT_EQ(seen.body.size(), row.bytes);
        EXPECT_EQ(seen.version, "HTTP/1.1");
        // curl sends no X-API-Key on JSON requests; the client does.
        EXPECT_EQ(!seen.header("X-API-Key").has_value(), row.via_curl);
        // The record is expected only where size led to curl: the image row uses curl at 300 bytes
        // and must not write it.
        EXPECT_EQ(captured.contains(log::Level::Info, kTarget, "preferring curl transport"),
                  row.via_curl && row.bytes >= 65536);
        EXPECT_FALSE(captured.contains(log::Level::Info, kTarget, kKey));
    }
    EXPECT_TRUE(pauses.empty());
}

// The gateway's client follows redirects; a move to another origin must not
// carry the key in any header, whichever request format sent it.
TEST_F(NewApiExchangeTest, RedirectElsewhereLeavesTheKeyBehindInEveryFormat) {
    test::FakeHttpServer elsewhere;
    elsewhere.set_default(Reply::json(R"({"ok":true})"));
    const std::string other = "http://localhost:" + std::to_string(elsewhere.port());
    struct Row {
        std::string path, label;
    };
    const Row rows[] = {{"/v1/chat/completions", "openai-chat"},
                        {"/v1/responses", "openai-responses"},
                        {"/v1beta/models/gemini:generateContent", "generateContent-banana"}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        // A 307 would take the body elsewhere: not followed, it is the answer.
        const std::size_t before = elsewhere.request_count();
        gateway.server().on("POST", row.path, Reply::empty(307).with_header("Location", other + row.path));
        auto kept = send(json_request(row.path, row.label, codec::Json{{"p", 1}}));
        ASSERT_FALSE(kept);
        EXPECT_NE(kept.error().message.find("307"), std::string::npos) << kept.error().message;
        EXPECT_EQ(elsewhere.request_count(), before);
        // A 303 turns the POST into a GET without a body, so it can be followed: the body stays
        // behind, and the answer comes from the other server.
        gateway.server().on("POST", row.path, Reply::empty(303).with_header("Location", other + row.path));
        auto answer = send(json_request(row.path, row.label, codec::Json{{"p", 1}}));
        ASSERT_TRUE(answer) << answer.error().text();
        const test::RecordedRequest landed = elsewhere.requests().back();
        EXPECT_EQ(landed.path, row.path);
        EXPECT_EQ(landed.body, "");
        // Looks through the values of all headers and not just the two known ones, since the key
        // might travel under another name.
        for (const auto& [name, value] : landed.headers) EXPECT_EQ(value.find(kKey), std::string::npos) << name;
    }
}

// A huge error answer is quoted only in part, with its size, and never with the key.
TEST_F(NewApiExchangeTest, HugeErrorAnswersAreQuotedInPart) {
    // The key stands first, where the quoted part would show it. The size named is that of the
    // answer as it came, key included: 1048576 + 17 = 1048593 bytes.
    gateway.on_chat(Reply::text(std::string(kKey) + std::string(1 << 20, 'e'), 400));
    auto answer = send(json_request("/v1/chat/completions", "openai-chat", codec::Json{{"p", 1}}));
    ASSERT_FALSE(answer);
    EXPECT_LT(answer.error().message.size(), 4096u);
    EXPECT_NE(answer.error().message.find("(" + std::to_string((1 << 20) + std::string(kKey).size()) + " bytes)"),
              std::string::npos);
    EXPECT_EQ(answer.error().message.find(kKey), std::string::npos);
}

TEST_F(NewApiExchangeTest, ClientHeadersAndRetryPolicyKey) {
    gateway.on_chat(Reply::json(R"({"ok":true})"));
    // text_retry_policy must be gone from the body that leaves, while the rest of it stays.
    codec::Json body = {{"messages", codec::Json::array()}, {"text_retry_policy", "x"}};
    ASSERT_TRUE(send(json_request("/v1/chat/completions", "openai-chat", body)));
    const test::RecordedRequest seen = gateway.requests().back();
    EXPECT_EQ(seen.body, R"({"messages":[]})");
    EXPECT_EQ(our_header_names(seen),
              (std::vector<std::string>{"Accept", "Authorization", "X-API-Key", "X-Banana-Client", "Content-Type"}));
    EXPECT_EQ(seen.header("Authorization"), std::string("Bearer ") + kKey);
    EXPECT_EQ(seen.header("X-API-Key"), kKey);
    EXPECT_EQ(seen.header("X-Banana-Client"), "comfyui-banana-kx");
    EXPECT_EQ(seen.header("Content-Type"), "application/json");
    EXPECT_FALSE(seen.header("User-Agent"));

    // An array has no keys to drop and must pass through unchanged.
    ASSERT_TRUE(send(json_request("/v1/chat/completions", "openai-chat", codec::Json::array({1, 2}))));
    EXPECT_EQ(gateway.requests().back().body, "[1,2]");
}

TEST_F(NewApiExchangeTest, RetriesOnlyRetryableStatusesWithAttemptsLeft) {
    struct Row {
        std::string label;
        int status;
        bool manual;
        std::size_t requests;
    };
    // The last column is the total number of requests, so 2 means one retry. Statuses 429, 425 and
    // 409 get it, unless manual is set; the image row checks a 503 that arrives over curl.
    const Row rows[] = {
        {"openai-chat", 429, false, 2},
        {"openai-chat", 425, false, 2},
        {"openai-chat", 409, false, 2},
        {"openai-chat", 501, false, 1},
        // The gateway may be generating after these: never a second paid request.
        {"openai-chat", 500, false, 1},
        {"openai-chat", 502, false, 1},
        {"openai-chat", 503, false, 1},
        {"generateContent-banana", 503, false, 1},
        {"openai-chat", 504, false, 1},
        {"openai-chat", 400, false, 1},
        {"openai-chat", 429, true, 1},
        {"openai-images-generations", 503, false, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label + " " + std::to_string(row.status) + (row.manual ? " manual" : ""));
        // A gateway of its own lets each row count from zero, and its default answer covers the
        // unregistered path /v1/x.
        FakeGateway fresh;
        fresh.server().set_default(FakeGateway::error_answer(row.status, "busy", "rid-9"));
        pauses.clear();
        NewApiJsonRequest request{fresh.url("/v1/x"), kKey, row.label, codec::Json{{"a", 1}}, 30, row.manual};
        auto answer = send(std::move(request));
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error().kind, AiErrorKind::Provider);
        EXPECT_EQ(answer.error().message, "NewAPI " + row.label + " request failed " + std::to_string(row.status) +
                                              R"(: {"error":{"message":"busy"}} request_id=rid-9)");
        EXPECT_EQ(fresh.requests().size(), row.requests);
        // One pause fewer than requests: 2 requests give one entry of 2000 ms, 1 request gives an
        // empty list. No row has 0, which would wrap.
        EXPECT_EQ(pauses, std::vector<std::chrono::milliseconds>(row.requests - 1, 2000ms));
    }

    // Replies on one path are used in order: the first attempt gets the 429, the retry the good
    // answer, and only a warning tells of the first.
    gateway.on_chat(Reply::json("{}", 429));
    gateway.on_chat(Reply::json(R"({"second":true})"));
    log::CapturedRecords captured;
    auto answer = send(json_request("/v1/chat/completions", "openai-chat", {{"a", 1}}));
    ASSERT_TRUE(answer);
    EXPECT_EQ(codec::write_json(*answer), R"({"second":true})");
    EXPECT_TRUE(captured.contains(log::Level::Warn, kTarget,
                                  "[NewAPI] openai-chat attempt 1/2 hit retryable status 429. Retrying after 2000ms."));
}

TEST_F(NewApiExchangeTest, RefusedConnectionIsRetriedOnce) {
    std::string dead_url;
    {
        // Lives just long enough to obtain a port; once it is gone, nothing listens there and the
        // connection is refused.
        test::FakeHttpServer gone;
        dead_url = gone.url("/v1/chat/completions");
    }
    auto answer = send({dead_url, kKey, "openai-chat", {{"a", 1}}, 30, false});
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind, AiErrorKind::Network);
    EXPECT_EQ(ai_error_code(answer.error()), "connect");
    // One pause means one retry; the second refusal is then the result.
    EXPECT_EQ(pauses, std::vector<std::chrono::milliseconds>{2000ms});
}

TEST_F(NewApiExchangeTest, CurlFailuresAndTheClientFallback) {
    gateway.on_chat(Reply::json(R"({"via":"client"})"));
    gateway.on_images_generations(Reply::json(R"({"via":"client"})"));
    programs.find_nothing();
    {
        log::CapturedRecords captured;
        auto answer = send(json_request("/v1/chat/completions", "openai-chat", body_of_size(70000)));
        ASSERT_TRUE(answer) << answer.error().text();
        EXPECT_EQ(gateway.requests().size(), 1u);
        EXPECT_TRUE(captured.contains(log::Level::Warn, kTarget, "curl transport unavailable (provider)"));
    }
    // curl never ran, so nothing left: a paid generation goes by the client too.
    auto images = send(json_request("/v1/images/generations", "openai-images-generations", {{"a", 1}}));
    ASSERT_TRUE(images) << images.error().text();
    EXPECT_EQ(gateway.requests().size(), 2u);

    // A curl run that timed out may have reached the gateway: no label falls back.
    fake_curl("echo 'curl: (28) Operation timed out after 30000 milliseconds' >&2; exit 28");
    for (const char* label : {"openai-chat", "openai-images-generations"}) {
        // 70000 bytes makes the chat label choose curl as well; at a small size it would go by the
        // client and miss the fake.
        auto timed_out = send(json_request("/v1/chat/completions", label, body_of_size(70000)));
        ASSERT_FALSE(timed_out);
        EXPECT_TRUE(is_timeout_error_text(timed_out.error().message)) << timed_out.error().message;
    }
    // With manual_retry, any curl failure ends the call.
    fake_curl("echo 'curl: (7) Failed to connect' >&2; exit 7");
    // The same failure is tried twice, first with manual set and then without, so that flag alone
    // makes the difference.
    auto manual = send(json_request("/v1/chat/completions", "openai-chat", body_of_size(70000), true));
    ASSERT_FALSE(manual);
    EXPECT_EQ(manual.error().message,
              "curl transport failed for NewAPI openai-chat request: curl: (7) Failed to connect");
    // Without it, a connection that never came goes by the client.
    auto unconnected = send(json_request("/v1/chat/completions", "openai-chat", body_of_size(70000)));
    ASSERT_TRUE(unconnected) << unconnected.error().text();
    // The third request is this fallback; the timed-out and the manual runs added none.
    EXPECT_EQ(gateway.requests().size(), 3u);
    // An empty reply or a reset may follow the body: the failure is the answer.
    for (const char* end : {"echo 'curl: (52) Empty reply from server' >&2; exit 52",
                            "echo 'curl: (56) Recv failure: Connection reset by peer' >&2; exit 56"}) {
        // Codes 52 and 56 differ from 7 in that a connection existed, which is why the client must
        // not repeat these.
        fake_curl(end);
        for (const char* label : {"openai-chat", "openai-images-generations"}) {
            auto sent = send(json_request("/v1/chat/completions", label, body_of_size(70000)));
            ASSERT_FALSE(sent);
            EXPECT_TRUE(sent.error().message.starts_with("curl transport failed for NewAPI")) << sent.error().message;
        }
    }
    EXPECT_EQ(gateway.requests().size(), 3u);
    // Passing from curl to the client is not a retry and involves no pause.
    EXPECT_TRUE(pauses.empty());
}

TEST_F(NewApiExchangeTest, TimeoutTexts) {
    // Letter case and surrounding spaces do not matter, and the phrase may stand among other
    // words.
    for (std::string_view text :
         {" Gateway Time-out ", "504 Gateway Timeout", "context deadline exceeded", "TIMED OUT"})
        EXPECT_TRUE(is_timeout_error_text(text)) << text;
    EXPECT_FALSE(is_timeout_error_text("time out"));
}

TEST_F(NewApiExchangeTest, ParseFailuresAndEchoedKeys) {
    gateway.on_chat(Reply::text("<html>oops</html>"));
    auto html = send(json_request("/v1/chat/completions", "openai-chat", {{"a", 1}}));
    ASSERT_FALSE(html);
    EXPECT_TRUE(html.error().message.starts_with("Failed to parse NewAPI openai-chat response: "));
    EXPECT_TRUE(html.error().message.ends_with(". Response was: <html>oops</html>"));
    EXPECT_EQ(gateway.requests().size(), 1u);

    // Both transports: the key a gateway echoes never reaches the text.
    gateway.on_images_generations(Reply::json(std::string(R"({"error":"bad key )") + kKey + R"("})", 401));
    gateway.on_responses(Reply::json(std::string(R"({"error":"bad key )") + kKey + R"("})", 401));
    // The image label goes by curl and this small responses body by the client, so one loop covers
    // both transports.
    for (auto [path, label] : {std::pair{"/v1/images/generations", "openai-images-generations"},
                               std::pair{"/v1/responses", "openai-responses"}}) {
        auto echoed = send(json_request(path, label, {{"a", 1}}));
        ASSERT_FALSE(echoed);
        EXPECT_EQ(echoed.error().message,
                  std::string("NewAPI ") + label + R"( request failed 401: {"error":"bad key [redacted]"})");
    }
    // The six-character key is in the text yet left as it stands; the eight-character one is
    // replaced at both places.
    EXPECT_EQ(redact_api_key("a sk-1234 b", "sk-123"), "a sk-1234 b");
    EXPECT_EQ(redact_api_key("kkkkkkkk kkkkkkkk", "kkkkkkkk"), "[redacted] [redacted]");
}

TEST_F(NewApiExchangeTest, OversizedAnswersEndWithoutRetry) {
    // A declared length over the limit; the fake drops the connection after a few bytes.
    Reply huge = Reply::json(std::string(1024, ' '), 200).with_header("Content-Length", "314572800").drop_after(512);
    // 314572800 bytes is 300 MiB, above the 256 MiB limit named in the error. Only a few bytes are
    // sent before the drop, so an error about size means that the declared length was judged and
    // the lost connection was not taken for a network failure to retry.
    gateway.on_chat(huge);
    gateway.on_images_generations(huge);
    for (auto [path, label] : {std::pair{"/v1/chat/completions", "openai-chat"},
                               std::pair{"/v1/images/generations", "openai-images-generations"}}) {
        std::size_t before = gateway.requests().size();
        auto answer = send(json_request(path, label, {{"a", 1}}));
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error().message, std::string("NewAPI ") + label + " response exceeded 268435456 bytes");
        // One request per label: the client does not repeat it, and curl's failure does not pass
        // on to the client.
        EXPECT_EQ(gateway.requests().size(), before + 1);
    }
    EXPECT_TRUE(pauses.empty());
}

TEST_F(NewApiExchangeTest, MultipartThroughCurlAndTheClient) {
    gateway.on_images_edits(Reply::json(R"({"data":[{"url":"https://x"}]})"));
    NewApiMultipartRequest request{gateway.url("/v1/images/edits"),
                                   kKey,
                                   {{"model", "m"}, {"prompt", "p"}},
                                   {{"image", "PNGDATA", "png"}, {"image", "WEBPDATA", "webp"}},
                                   "openai-images-edits",
                                   30};
    auto via_curl = send_newapi_multipart_request(client, request, options);
    ASSERT_TRUE(via_curl) << via_curl.error().text();
    ASSERT_EQ(gateway.requests().size(), 1u);
    // Here the key also goes in X-API-Key over curl, which the JSON requests leave out.
    EXPECT_EQ(gateway.requests()[0].header("X-API-Key"), kKey);

    programs.find_nothing();
    auto via_client = send_newapi_multipart_request(client, request, options);
    ASSERT_TRUE(via_client) << via_client.error().text();
    ASSERT_EQ(gateway.requests().size(), 2u);
    const test::RecordedRequest seen = gateway.requests()[1];
    EXPECT_EQ(seen.version, "HTTP/1.1");
    EXPECT_EQ(our_header_names(seen),
              (std::vector<std::string>{"Accept", "Authorization", "X-API-Key", "X-Banana-Client", "Content-Type"}));
    auto form = FakeGateway::form_of(seen);
    ASSERT_TRUE(form);
    // Two fields and then two files. Files are named by their position from 1 and their format:
    // "png" gives image_1.png and image/png.
    ASSERT_EQ(form->size(), 4u);
    EXPECT_EQ((*form)[0].name, "model");
    EXPECT_EQ((*form)[1].bytes, "p");
    EXPECT_EQ((*form)[2].file_name, "image_1.png");
    EXPECT_EQ((*form)[2].content_type, "image/png");
    EXPECT_EQ((*form)[3].file_name, "image_2.webp");
    EXPECT_EQ((*form)[3].content_type, "image/webp");
    EXPECT_EQ((*form)[3].bytes, "WEBPDATA");

    // A gateway error reported by the curl run is not sent again.
    programs.reset();
    gateway.on_images_edits(Reply::json(std::string(R"({"error":")") + kKey + R"("})", 400));
    auto refused = send_newapi_multipart_request(client, request, options);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, R"(NewAPI openai-images-edits request failed 400: {"error":"[redacted]"})");
    EXPECT_EQ(gateway.requests().size(), 3u);

    // A run that ended after the form may have left: its failure is the answer.
    fake_curl("echo 'curl: (52) Empty reply from server' >&2; exit 52");
    auto emptied = send_newapi_multipart_request(client, request, options);
    ASSERT_FALSE(emptied);
    EXPECT_EQ(emptied.error().message,
              "NewAPI openai-images-edits curl transport failed: curl: (52) Empty reply from server");
    // The fake curl never reaches the gateway, so a fourth request could only come from the
    // client.
    EXPECT_EQ(gateway.requests().size(), 3u);
}

TEST(NewApiRequestBody, SerialisedLikeTheCodecWhileConsumed) {
    // Mixes nested and empty containers, signs, a large exponent, escapes and non-ASCII text, the
    // places where a separate writer could differ from the codec.
    const codec::Json body =
        codec::parse_json(R"({"z":[1,-2,0.95,1e300,true,null,{},[]],"a":{"q\"uote":"line\nbreak\u0001","é":"ü"},)"
                          R"("m":""})")
            .value();
    // body is const, so the call cannot use it up and to_text still sees the whole value.
    EXPECT_EQ(serialize_request_body(body), codec::to_text(body));
    EXPECT_EQ(serialize_request_body(codec::Json::array({"x", codec::Json::object()})), R"(["x",{}])");
    EXPECT_EQ(serialize_request_body("plain"), R"("plain")");
}

// Binary values (reference bytes) become their Base64 text in place.
TEST(NewApiRequestBody, BinaryValuesAreWrittenAsBase64) {
    // Four bytes become eight Base64 characters, "foob" giving Zm9vYg==, and an empty binary
    // becomes an empty string rather than null.
    codec::Json body = codec::Json::object();
    body["parts"] = codec::Json::array({codec::Json{{"data", codec::Json::binary({'f', 'o', 'o', 'b'})}, {"n", 1}},
                                        codec::Json{{"data", codec::Json::binary({})}}});
    body["text"] = "a";
    EXPECT_EQ(serialize_request_body(std::move(body)),
              R"({"parts":[{"data":"Zm9vYg==","n":1},{"data":""}],"text":"a"})");
}

// A body holding large references is written into the room reserved for
// it up front: growing it at a number written after them would copy the
// whole body and double its memory.
TEST(NewApiRequestBody, LargeBodiesAreWrittenWithoutGrowing) {
    // 3 MiB becomes 4 MiB of Base64 without padding, as the size is divisible by three.
    const std::size_t kBytes = 3u << 20;
    // These numbers have long texts, such as 20 characters for the last integer, and
    // generationConfig sorts after contents, so they are written once the large part is in.
    for (const codec::Json& config : {codec::Json{{"topP", 0.95}}, codec::Json{{"topP", -1.2345678901234567e-300}},
                                      codec::Json{{"n", -9223372036854775807LL}, {"on", false}}}) {
        codec::Json body = codec::Json::object();
        body["contents"] = codec::Json::array({codec::Json::binary(std::vector<std::uint8_t>(kBytes, 7))});
        body["generationConfig"] = config;
        const std::string text = serialize_request_body(body);
        ASSERT_GT(text.size(), kBytes);
        // A string that had to grow usually takes far more room than it needs, so a spare of under
        // 4096 bytes shows that the first reservation sufficed.
        EXPECT_LT(text.capacity(), text.size() + 4096) << config.dump();
    }
}

// A binary value with a subtype is the caller's part, written in its place;
// the first failing part ends the text with its error.
TEST(NewApiRequestBody, CallerWrittenPartsGoInPlace) {
    // Builds a fresh body for each call, which takes it over. The second argument of binary is the
    // subtype, which names the part: 1 for a, 0 inside c; b has none and is written as plain
    // Base64.
    auto body = [] {
        return codec::Json{{"a", codec::Json::binary({}, 1)},
                           {"b", codec::Json::binary({'f', 'o'})},
                           {"c", codec::Json::array({codec::Json::binary({}, 0)})}};
    };
    std::vector<std::uint64_t> order;
    // The first function gives the room for a part and the second appends its text. "one" has 3
    // characters where 4 were announced, so the size need not be exact.
    const WrittenBodyParts parts{[](std::uint64_t) { return std::size_t{4}; },
                                 [&order](std::uint64_t part, std::string& out) -> Result<void> {
                                     order.push_back(part);
                                     out += part == 0 ? "zero" : "one";
                                     return {};
                                 }};
    auto text = serialize_request_body(body(), parts);
    ASSERT_TRUE(text) << text.error().text();
    EXPECT_EQ(*text, R"({"a":"one","b":"Zm8=","c":["zero"]})");
    // Parts are asked for in the order they stand in the body, not by number.
    EXPECT_EQ(order, (std::vector<std::uint64_t>{1, 0}));

    // Part 1 succeeds without writing, then part 0 fails; the caller gets that error and no text.
    const WrittenBodyParts failing{[](std::uint64_t) { return std::size_t{0}; },
                                   [](std::uint64_t part, std::string&) -> Result<void> {
                                       if (part == 0) return std::unexpected(AiError::invalid_request("gone"));
                                       return {};
                                   }};
    auto failed = serialize_request_body(body(), failing);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "gone");
}

}  // namespace
}  // namespace quorvane::ai::newapi::newapi_exchange_test
