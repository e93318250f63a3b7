// Asynchronous gateway image tasks: reading the submission answer, the poll
// against the fake gateway, the content type and the credential rule.
#include <algorithm>
#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ai/providers/newapi/async_task.hpp"
#include "ai/providers/newapi/http_clients.hpp"
#include "base/memory_budget.hpp"
#include "codec/codec.hpp"
#include "net/network_policy.hpp"
#include "support/fake_gateway.hpp"
#include "support/temp_dir.hpp"

namespace quorvane::ai::newapi {
namespace {

using test::FakeGateway;
using test::Reply;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr const char* kKey = "sk-gateway-key-42";
// The length is given because the text holds zero bytes: built from the pointer alone, the string
// would end after the 8-byte PNG signature instead of running to 16 bytes.
const std::string kPngBytes("\x89PNG\r\n\x1a\n\x00\x00\x00\rIHDR", 16);

codec::Json json(std::string_view text) {
    return codec::parse_json(text).value();
}

// Flattens the outcome into one line, so that a table row can check all of it with one comparison:
// the error's text, "completed" with the output, or "submitted" with the task id and its metadata
// as JSON, "-" when there is none.
std::string describe(const Result<ResumableTaskSubmission>& submitted) {
    if (!submitted) return submitted.error().text();
    if (const auto* done = submitted->completion()) return "completed " + done->output;
    const auto* task = submitted->task();
    return "submitted " + task->external_task_id + " " +
           (task->external_task_meta ? codec::write_json(*task->external_task_meta) : "-");
}

// Keeps two kinds of failure apart: an error text means the poll itself went wrong, while "failed
// ..." means the poll worked and reports a task that failed.
std::string describe(const Result<ResumableTaskPoll>& polled) {
    if (!polled) return polled.error().text();
    switch (polled->state) {
        case ResumableTaskPoll::State::Running: return "running";
        case ResumableTaskPoll::State::Succeeded: return "succeeded " + polled->output;
        case ResumableTaskPoll::State::Failed: return "failed " + polled->message;
    }
    return "?";
}

TEST(AsyncImageSubmission, ReadsTheAnswerAsATaskOrAtOnce) {
    const std::string endpoint = "https://gw.example/v1";
    // The metadata is compared as text with its keys in alphabetical order; this piece is the
    // stretch between content_url and initial_error or initial_status. expires_at is 0 when the
    // answer gives no usable time.
    const std::string meta_tail = R"(,"endpoint_url":"https://gw.example/v1","expires_at":0,)";
    const std::string incomplete =
        R"(submitted abc {"content_url":"")" + meta_tail + R"("initial_status":"","status_url":""})";
    struct Case {
        bool async;
        std::string answer;
        std::string expected;
    };
    // Ids are trimmed and statuses trimmed and lower-cased, so " FAILED " is stored as "failed". A
    // numeric or blank task_id does not count as a task, and the answer is then read for its
    // images, as it is when async_image_task is off. The failed and expired rows also store an
    // initial_error, taken from the answer or built from the id and status; the error row stores
    // none.
    const Case cases[] = {
        {true, R"({"task_id":" abc ","status":"Queued"})",
         R"(submitted abc {"content_url":"")" + meta_tail + R"("initial_status":"queued","status_url":""})"},
        {true,
         R"({"task_id":"t9","status":"running","status_url":"/s/t9","content_url":"https://cdn/x","expires_at":1700000000})",
         R"(submitted t9 {"content_url":"https://cdn/x","endpoint_url":"https://gw.example/v1","expires_at":1700000000,)"
         R"("initial_status":"running","status_url":"/s/t9"})"},
        {true, R"({"task_id":"abc","status":" FAILED ","error":{"message":"quota exceeded"}})",
         R"(submitted abc {"content_url":"")" + meta_tail +
             R"("initial_error":"quota exceeded","initial_status":"failed","status_url":""})"},
        {true, R"({"task_id":"abc","status":"failed"})",
         R"(submitted abc {"content_url":"")" + meta_tail +
             R"("initial_error":"NewAPI async image task abc failed","initial_status":"failed","status_url":""})"},
        {true, R"({"task_id":"abc","status":"expired"})",
         R"(submitted abc {"content_url":"")" + meta_tail +
             R"("initial_error":"NewAPI async image task abc expired","initial_status":"expired","status_url":""})"},
        {true, R"({"task_id":"abc","status":"error"})",
         R"(submitted abc {"content_url":"")" + meta_tail + R"("initial_status":"error","status_url":""})"},
        {true, R"({"task_id":12,"data":[{"url":"https://cdn.example.org/1.png"}]})",
         "completed https://cdn.example.org/1.png"},
        {true, R"({"task_id":"   ","data":[{"url":"https://cdn.example.org/1.png"}]})",
         "completed https://cdn.example.org/1.png"},
        {false, R"({"task_id":"abc","data":[{"url":"https://cdn.example.org/1.png"}]})",
         "completed https://cdn.example.org/1.png"},
        // The task id is kept whatever else the answer lacks or gets wrong:
        // its status is then asked at the gateway's own status URL.
        {true, R"({"task_id":"abc","status":null})", incomplete},
        {true, R"({"task_id":"abc","expires_at":1.5})", incomplete},
        {true, R"({"task_id":"abc","expires_at":"soon"})", incomplete},
        {true, R"({"id":"x"})", R"(Provider error: NewAPI response did not include image or text data: {"id":"x"})"},
        {true, R"({"error":{"message":"bad key sk-gateway-key-42"}})", "Provider error: bad key [redacted]"},
    };
    for (const Case& c : cases) {
        NewApiConfig config;
        config.endpoint_url = endpoint;
        config.async_image_task = c.async;
        const std::string got = describe(read_async_image_submission(config, json(c.answer), kKey));
        if (c.expected.empty())
            EXPECT_THAT(got, StartsWith("JSON error: ")) << c.answer;
        else
            EXPECT_EQ(got, c.expected) << c.answer;
    }
}

TEST(AsyncImageTaskPayloadReading, KindErrorsAndThePositionalForm) {
    EXPECT_FALSE(codec::from_text<AsyncImageTaskPayload>(R"({"status":"a","status":"b"})"));
    EXPECT_FALSE(codec::from_text<AsyncImageTaskPayload>(R"("text")"));
    EXPECT_FALSE(codec::from_text<AsyncImageTaskPayload>(R"(["a","b","c",1,null,6])"));
    // An array fills the fields by position: index 1 becomes status_url and index 3 expires_at.
    // Four elements are enough, so the fields after them may be left out.
    auto positional = codec::from_text<AsyncImageTaskPayload>(R"(["running","/s","/c",5])");
    ASSERT_TRUE(positional) << positional.error().text();
    EXPECT_EQ(positional->status_url, "/s");
    EXPECT_EQ(positional->expires_at, 5);
    // A null error reads the same as no error, and an unknown key is skipped rather than refused.
    auto no_error = codec::from_text<AsyncImageTaskPayload>(R"({"error":null,"extra":[1]})");
    ASSERT_TRUE(no_error);
    EXPECT_FALSE(no_error->error.has_value());
}

TEST(AsyncTaskContentMime, HeaderFirstThenTheSignatureTable) {
    struct Case {
        std::optional<std::string> content_type;
        std::string bytes;
        std::string expected;
    };
    // An image type in the header wins even over bytes that are no image, once trimmed,
    // lower-cased, cut at the semicolon and with jpg turned into jpeg. With another type, an empty
    // one or none, the first bytes decide. Some formats come out as image/png although their bytes
    // are not PNG, such as the TIFF marks "MM" and "II". Literals with zero bytes carry their
    // length, and the AVIF one is split because the f of ftyp would otherwise join the hex escape
    // before it.
    const Case cases[] = {
        {"image/JPG; charset=binary", "not an image", "image/jpeg"},
        {" image/webp ", "x", "image/webp"},
        {"application/octet-stream", kPngBytes, "image/png"},
        {std::nullopt, std::string("MM\x00*", 4) + "rest", "image/png"},
        {std::nullopt, std::string("II*\x00", 4) + "rest", "image/png"},
        {"", "RIFF\x01\x02\x03\x04WEBPVP8 ", "image/webp"},
        {std::nullopt, "\xff\xd8\xff\xe0", "image/jpeg"},
        {std::nullopt, "GIF87a...", "image/gif"},
        {std::nullopt, "BM......", "image/bmp"},
        {std::nullopt,
         std::string("\x00\x00\x00\x1c"
                     "ftypavif",
                     12),
         "image/avif"},
        {std::nullopt, "qoif....", "image/png"},
        {std::nullopt, "P6\n1 1\n255\n", "image/png"},
        {std::nullopt, "farbfeld", "image/png"},
    };
    for (const Case& c : cases) {
        const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(c.bytes.data()),
                                                  c.bytes.size());
        auto mime = resolve_async_task_content_mime(c.content_type, bytes);
        ASSERT_TRUE(mime) << mime.error().text();
        EXPECT_EQ(*mime, c.expected) << c.bytes;
    }
    // 606 bytes, more than the 512 that the error quotes, so the cut is visible in the expected
    // text.
    const std::string junk = "<html>" + std::string(600, 'x');
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(junk.data()), junk.size());
    EXPECT_EQ(resolve_async_task_content_mime("text/html", bytes).error().text(),
              "Provider error: NewAPI async image task content was not a recognizable image: The image format could "
              "not be determined. Content-Type: text/html. Response preview: " +
                  junk.substr(0, 512));
}

// Runs poll_async_image_task against a fake gateway and compares its described result. The members
// are built in the order they stand and before the constructor's body runs, so env comes first and
// the policy is stored once gateway and client exist.
class AsyncImagePollTest : public ::testing::Test {
protected:
    AsyncImagePollTest() { EXPECT_TRUE(net::store_runtime_network_policy({})); }

    // The blank URLs make the poll use the gateway's own paths, built from the task id; a test
    // overrides a key by naming it in extra.
    codec::Json meta(codec::Json extra = codec::Json::object()) {
        codec::Json m{{"endpoint_url", gateway.endpoint()}, {"status_url", ""}, {"content_url", ""}};
        for (auto& [key, value] : extra.items()) m[key] = value;
        return m;
    }
    std::string poll(std::optional<codec::Json> task_meta, std::string_view task_id = "abc") {
        return describe(poll_async_image_task(client, kKey, task_id, task_meta));
    }
    void status_answer(Reply reply) { gateway.server().on("GET", "/v1/images/tasks/abc", std::move(reply)); }
    void content_answer(Reply reply) { gateway.server().on("GET", "/v1/images/tasks/abc/content", std::move(reply)); }

    test::IsolatedEnvironment env;
    FakeGateway gateway;
    net::HttpClient client = *build_newapi_http_client();
};

TEST_F(AsyncImagePollTest, MetaProblemsAndInitialErrors) {
    EXPECT_EQ(poll(std::nullopt), "Provider error: NewAPI async image task metadata missing endpoint_url");
    EXPECT_EQ(poll(codec::Json{{"endpoint_url", "  "}}),
              "Provider error: NewAPI async image task metadata missing endpoint_url");
    // A failure already known from the submission ends the poll at once, trimmed and without a
    // request, as the count of zero below confirms.
    EXPECT_EQ(poll(meta({{"initial_error", " quota exceeded "}})), "failed quota exceeded");
    EXPECT_EQ(gateway.requests().size(), 0u);
    status_answer(Reply::json(R"({"status":"queued"})"));
    // A blank initial_error counts as none, so this poll does ask the gateway.
    EXPECT_EQ(poll(meta({{"initial_error", "   "}})), "running");
    EXPECT_EQ(gateway.requests().size(), 1u);
}

TEST_F(AsyncImagePollTest, StatusWordsAndStatusFailures) {
    struct Case {
        Reply reply;
        std::string expected;
    };
    // Status words are compared trimmed and without regard to case. A word outside the known ones,
    // such as "done", is an error and not a running task. A failed task's text comes from message
    // or error, or else is built from the id and the word. The empty expected text marks the
    // answer that is no JSON.
    const std::vector<Case> cases = {
        {Reply::json(R"({"status":" In_Progress "})"), "running"},
        {Reply::json(R"({"status":"SUBMITTED"})"), "running"},
        {Reply::json(R"({"status":"processing"})"), "running"},
        {Reply::json(R"({"status":"done"})"),
         "Provider error: NewAPI async image task returned unexpected task status: done"},
        {Reply::json(R"({"other":1})"),
         R"(Provider error: NewAPI async image task result missing status: {"other":1})"},
        {Reply::json(R"({"status":"failed","message":"bad prompt"})"), "failed bad prompt"},
        {Reply::json(R"({"status":"failure"})"), "failed NewAPI async image task abc failure"},
        {Reply::json(R"({"status":"failed","error":"upstream said sk-gateway-key-42"})"),
         "failed upstream said [redacted]"},
        {Reply::text("not found", 404),
         "Provider error: NewAPI async image task status request failed 404 Not Found: not found"},
        {Reply::text("<html>", 200), ""},
    };
    for (const Case& c : cases) {
        gateway.server().on("GET", "/v1/images/tasks/abc", c.reply);
        const std::string got = poll(meta());
        if (c.expected.empty()) {
            // The middle of this message is the parser's own wording, so only its two ends are
            // checked.
            EXPECT_THAT(got, StartsWith("Provider error: Failed to parse NewAPI async image task response: "));
            EXPECT_THAT(got, EndsWith(". Response was: <html>"));
        } else {
            EXPECT_EQ(got, c.expected) << c.reply.body;
        }
    }
    const test::RecordedRequest sent = gateway.requests().back();
    EXPECT_EQ(sent.method, "GET");
    EXPECT_EQ(sent.header("Accept"), "application/json");
    EXPECT_EQ(sent.header("Authorization"), std::string("Bearer ") + kKey);
    EXPECT_EQ(sent.header("X-API-Key"), kKey);
    EXPECT_EQ(sent.header("X-Banana-Client"), "comfyui-banana-kx");
}

TEST_F(AsyncImagePollTest, SucceededTaskDownloadsTheImage) {
    status_answer(Reply::json(R"({"status":"Completed"})"));
    Reply png = Reply::empty(200);
    png.body = kPngBytes;
    content_answer(png);
    // 16 bytes are five groups of three and one left over, hence 24 Base64 characters ending in
    // two equals signs.
    EXPECT_EQ(poll(meta()), "succeeded data:image/png;base64,iVBORw0KGgoAAAANSUhEUg==");
    const test::RecordedRequest content = gateway.requests().back();
    EXPECT_EQ(content.path, "/v1/images/tasks/abc/content");
    EXPECT_EQ(content.header("Accept"), "image/*, application/octet-stream");
}

TEST_F(AsyncImagePollTest, ContentFailures) {
    status_answer(Reply::json(R"({"status":"success"})"));
    content_answer(Reply::bytes("", "image/png"));
    EXPECT_EQ(poll(meta()), "Provider error: NewAPI async image task abc content was empty");
    // Longer than the 1000 bytes that the error quotes, so 4000 of them must be missing from the
    // text.
    const std::string big(5000, 'e');
    content_answer(Reply::text(big, 403));
    EXPECT_EQ(poll(meta()), "Provider error: NewAPI async image task content request failed 403 Forbidden for abc: " +
                                big.substr(0, 1000));
}

TEST_F(AsyncImagePollTest, CredentialsGoOnlyToTheGatewaysOwnOrigin) {
    // A second server is another origin. Its status answer names a relative content_url, which is
    // resolved against the gateway and not against the server that sent it, so the download goes
    // to the gateway and carries the key again.
    test::FakeHttpServer elsewhere;
    elsewhere.on("GET", "/status", Reply::json(R"({"status":"success","content_url":"/v1/own-content"})"));
    gateway.server().on("GET", "/v1/own-content", Reply::bytes(kPngBytes, "image/png"));
    EXPECT_THAT(poll(meta({{"status_url", elsewhere.url("/status")}})), StartsWith("succeeded data:image/png"));
    const test::RecordedRequest foreign = elsewhere.requests().at(0);
    EXPECT_FALSE(foreign.header("Authorization").has_value());
    EXPECT_FALSE(foreign.header("X-API-Key").has_value());
    EXPECT_EQ(foreign.header("Accept"), "application/json");
    EXPECT_EQ(foreign.header("X-Banana-Client"), "comfyui-banana-kx");
    const test::RecordedRequest own = gateway.requests().back();
    EXPECT_EQ(own.path, "/v1/own-content");
    EXPECT_EQ(own.header("X-API-Key"), kKey);
}

// The status answer is counted in the task answers' part of the budget, the
// content against the whole budget: each holds three times what of it has
// come (not what its length declares); content whose share could never fit
// is refused with its size and the budget named, before a byte of it is read.
TEST_F(AsyncImagePollTest, StatusAndContentAreCountedWhileTheyAreRead) {
    status_answer(Reply::json(R"({"status":"success"})"));
    // 2 MiB and 16 bytes: the first MiB leaves at once, the rest after 1.5 seconds, which gives
    // the loop below time to see the share in between.
    const std::string image = kPngBytes + std::string(2 << 20, 'i');
    content_answer(Reply::bytes(image.substr(0, 1 << 20), "image/png")
                       .then(std::chrono::milliseconds(1500), image.substr(1 << 20)));
    auto polled = std::async(std::launch::async, [&] { return poll(meta()); });
    // While the rest is held back, the share is that of the first mebibyte.
    std::uint64_t seen = 0;
    // The shift binds tighter than the comparison, so the loop ends at 3 MiB seen, or after 2000
    // naps of 5 ms, about ten seconds, instead of hanging.
    for (int waited = 0; waited < 2000 && seen < 3 << 20; ++waited) {
        seen = std::max(seen, base::memory_budget_held());
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_GE(seen, 3u << 20);
    // Three times the full 2097168 bytes would be 6291504; staying below shows that the share
    // follows what has arrived.
    EXPECT_LT(seen, 3 * image.size());
    EXPECT_THAT(polled.get(), StartsWith("succeeded data:image/png;base64,iVBORw0KGgo"));
    // Read after get(), when the poll has ended and must have given back its whole share.
    EXPECT_EQ(base::memory_budget_held(), 0u);

    // The smallest length whose triple exceeds the budget: with a budget of 100 it is 34, and 3 *
    // 34 = 102.
    const std::uint64_t never_fits = base::memory_budget_bytes() / 3 + 1;
    content_answer(Reply::bytes("", "image/png").with_header("Content-Length", std::to_string(never_fits)));
    EXPECT_EQ(poll(meta()),
              "Provider error: NewAPI async image task: " + base::memory_refusal("a service's answer", 3 * never_fits));
}

TEST_F(AsyncImagePollTest, AnOversizedStatusBodyIsRefused) {
    // One byte past the limit of 16 MiB, and only spaces: the size error must come before any
    // complaint about the JSON.
    status_answer(Reply::json(std::string(kMaxAsyncTaskStatusBytes + 1, ' ')));
    EXPECT_EQ(poll(meta()), "Provider error: NewAPI async image task status response exceeded 16777216 bytes");
}

TEST_F(AsyncImagePollTest, RaisingTheCancelTokenEndsAStalledPoll) {
    status_answer(Reply::stall());
    // Declared before pending: a future from std::async waits for its thread when destroyed, and
    // that thread uses cancel by reference.
    net::CancelToken cancel;
    auto pending = std::async(std::launch::async,
                              [&] { return describe(poll_async_image_task(client, kKey, "abc", meta(), cancel)); });
    // Without this wait the token could be raised before the request is on its way, and no stalled
    // transfer would be tested.
    ASSERT_TRUE(gateway.server().wait_for_requests(1));
    cancel.cancel();
    ASSERT_EQ(pending.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_THAT(pending.get(), StartsWith("Network error: "));
}

}  // namespace
}  // namespace quorvane::ai::newapi
