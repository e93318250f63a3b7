/*
 * Checks FalProvider in two ways: table tests call the pure helpers and record readers directly,
 * and the FalFlow tests run submit, poll and generate against a scripted fake server. In a flow
 * test, replies are scripted by method and path first, then the provider is called, then its
 * result and the requests the server recorded are compared. Several replies for one path are
 * served in the order they were added, and the last one goes on being served until another is
 * added. Submission yields a task id and metadata, polling turns these into a status request and,
 * once completed, a result request, and generate chains both. Error texts are compared whole, so a
 * change in wording or in a JSON column number fails here.
 */
#include "ai/providers/fal/fal_provider.hpp"

#include <gtest/gtest.h>

#include "ai/providers/fal/fal_records.hpp"
#include "base/memory_budget.hpp"
#include "codec/codec.hpp"
#include "image_provider_support.hpp"
#include "net/exchange.hpp"
#include "text_provider_fixture.hpp"

namespace quorvane::ai::fal {
namespace {

using namespace std::chrono_literals;
using ai::testing::image_request;
using test::Reply;

// Stored addresses are requested only on this origin. The fixture reroutes it to the fake server,
// so the tests can use the real address in metadata and in expected error texts.
constexpr std::string_view kQueue = "https://queue.fal.run";

// Builds the same three keys that a submission stores for later polls. The addresses are JSON
// values rather than strings so that a test can pass nullptr and get the null that is stored when
// the submit reply had no address.
codec::Json metadata(std::string model_path, codec::Json response_url, codec::Json status_url) {
    return codec::Json{{"model_path", std::move(model_path)},
                       {"response_url", std::move(response_url)},
                       {"status_url", std::move(status_url)}};
}

// The path comes from the model name after at most one provider prefix, matched exactly, and a
// non-empty reference list adds "/edit". The provider part itself is not checked, so
// "other/nano-banana-pro" is supported.
TEST(FalRequests, ModelPathSupportAndBody) {
    struct Row {
        const char* model;
        std::optional<std::vector<std::string>> references;
        const char* path;
        bool supported;
    };
    // The last three rows differ from a known name by case, by a second slash or by a trailing
    // blank. Each is unsupported, yet still maps to the nano-banana-2 path as the default. An
    // empty reference list in the third row counts as no references, so no "/edit" appears.
    const Row rows[] = {
        {"fal/nano-banana-pro", std::nullopt, "fal-ai/nano-banana-pro", true},
        {"nano-banana-pro", std::vector<std::string>{"https://x/a.png"}, "fal-ai/nano-banana-pro/edit", true},
        {"other/nano-banana-pro", std::vector<std::string>{}, "fal-ai/nano-banana-pro", true},
        {"fal/nano-banana-2", std::vector<std::string>{"a"}, "fal-ai/nano-banana-2/edit", true},
        {"fal/Nano-Banana-Pro", std::nullopt, "fal-ai/nano-banana-2", false},
        {"a/b/nano-banana-pro", std::nullopt, "fal-ai/nano-banana-2", false},
        {"fal/nano-banana-2 ", std::nullopt, "fal-ai/nano-banana-2", false},
    };
    FalProvider provider;
    for (const Row& row : rows) {
        GenerateRequestDto request = image_request(row.model);
        request.reference_images = row.references;
        EXPECT_EQ(fal_model_path(request), row.path) << row.model;
        EXPECT_EQ(provider.supports_model(row.model), row.supported) << row.model;
    }
    EXPECT_EQ(provider.list_models(), (std::vector<std::string>{"fal/nano-banana-2", "fal/nano-banana-pro"}));
    // Resumability does not depend on the model: even the unknown name "x" counts as a resumable
    // request.
    EXPECT_TRUE(provider.is_resumable_request(image_request("x")));

    struct BodyRow {
        codec::Json web_search;
        codec::Json thinking;
        std::optional<std::vector<std::string>> references;
        const char* expected;
    };
    const BodyRow bodies[] = {
        {nullptr, nullptr, std::nullopt,
         R"({"aspect_ratio":"16:9","enable_web_search":false,"limit_generations":true,"num_images":1,"output_format":"png","prompt":"a cat","resolution":"2K","safety_tolerance":6})"},
        {true, " \u3000HIGH ", std::vector<std::string>{" b ", "a"},
         R"({"aspect_ratio":"16:9","enable_web_search":true,"image_urls":[" b ","a"],"limit_generations":true,"num_images":1,"output_format":"png","prompt":"a cat","resolution":"2K","safety_tolerance":6,"thinking_level":"high"})"},
        {"true", "Minimal", std::vector<std::string>{},
         R"({"aspect_ratio":"16:9","enable_web_search":false,"limit_generations":true,"num_images":1,"output_format":"png","prompt":"a cat","resolution":"2K","safety_tolerance":6,"thinking_level":"minimal"})"},
        {1, "medium", std::nullopt,
         R"({"aspect_ratio":"16:9","enable_web_search":false,"limit_generations":true,"num_images":1,"output_format":"png","prompt":"a cat","resolution":"2K","safety_tolerance":6})"},
        {false, 3, std::nullopt,
         R"({"aspect_ratio":"16:9","enable_web_search":false,"limit_generations":true,"num_images":1,"output_format":"png","prompt":"a cat","resolution":"2K","safety_tolerance":6})"},
    };
    for (const BodyRow& row : bodies) {
        GenerateRequestDto request = image_request("fal/nano-banana-2");
        request.reference_images = row.references;
        auto& extra = request.extra_params.emplace();
        // A null in the row means the parameter is absent: the key is left out of extra_params
        // rather than set to null.
        if (!row.web_search.is_null()) extra["enable_web_search"] = row.web_search;
        if (!row.thinking.is_null()) extra["thinking_level"] = row.thinking;
        // Comparing the written text rather than single fields also catches a key that should have
        // been left out, such as image_urls for an empty reference list.
        EXPECT_EQ(codec::write_json(build_fal_submit_body(request)), row.expected);
    }
}

// A record may arrive as an object or as an array holding its fields in order. Optional fields may
// be null or missing and unknown ones are skipped, even nested, but request_id must be a string
// that appears once. The columns count characters from 1: the repeated key in the last row ends at
// column 30, and that is where the error points.
TEST(FalReaders, SubmitAndStatusRecords) {
    const std::tuple<const char*, const char*> submits[] = {
        {R"({"request_id":"r"})", ""},
        {R"({"request_id":"r","status_url":null,"response_url":"u","queue_position":{"a":[1]}})", ""},
        {R"(["r",null,null])", ""},
        {R"(["r"])", "invalid length 1, expected struct FalSubmitResponse with 3 elements at line 1 column 5"},
        {R"({"status_url":"s"})", "missing field `request_id` at line 1 column 18"},
        {R"({"request_id":null})", "invalid type: null, expected a string at line 1 column 18"},
        {R"({"request_id":"a","request_id":"b"})", "duplicate field `request_id` at line 1 column 30"},
    };
    for (const auto& [text, error] : submits) {
        auto read = codec::from_text<FalSubmitResponse>(text);
        // An empty expected text stands for a successful read, so one comparison serves both kinds
        // of row.
        EXPECT_EQ(read ? "" : read.error().text(), error) << text;
    }
    EXPECT_EQ(codec::from_text<FalStatusResponse>(R"({"status":"IN_QUEUE","logs":[]})")->status, "IN_QUEUE");
    // The array form must have the exact length, so an empty array is reported as a wrong length
    // and not as a missing status field.
    EXPECT_EQ(codec::from_text<FalStatusResponse>("[]").error().text(),
              "invalid length 0, expected struct FalStatusResponse with 1 element at line 1 column 2");
}

// Gives each flow test a server standing in for the queue origin and providers that share one
// recording sleeper.
class FalFlow : public ai::testing::FakeServiceFixture {
protected:
    void SetUp() override { route_to_fake({net::service_origin::fal_queue}); }
    // Returns a provider that already has a key, because submitting or polling without one fails
    // before any request. An empty string still counts as a key that was set.
    std::unique_ptr<FalProvider> keyed(std::string key = "fal-secret") {
        auto provider = std::make_unique<FalProvider>(sleeper);
        (void)provider->set_api_key(std::move(key));
        return provider;
    }
    // Lists every request recorded so far in the test, in order of arrival, as method and target
    // without the host. Compare it before making further calls, or their requests show up in the
    // list too.
    std::vector<std::string> targets() const {
        std::vector<std::string> out;
        for (const auto& request : server.requests()) out.push_back(request.method + " " + request.target);
        return out;
    }
    // Providers report their pauses to this object, not to a copy, so it has to outlive them.
    // Tests read the pauses back from it.
    ai::testing::CountingSleeper sleeper;
};

TEST_F(FalFlow, SubmissionSendsTheKeyHeadersAndKeepsTheUrls) {
    server.on(
        "POST", "/fal-ai/nano-banana-pro/edit",
        Reply::json(
            R"({"request_id":"req-1","status_url":"https://queue.fal.run/s","response_url":"https://queue.fal.run/r"})"));
    // The reference image selects the "/edit" path. That full path is also what gets stored as
    // model_path, so later polls build their addresses from it.
    GenerateRequestDto request = image_request("fal/nano-banana-pro");
    request.reference_images = std::vector<std::string>{"https://x/a.png"};
    auto submitted = keyed("")->submit_resumable_task(request);
    ASSERT_TRUE(submitted) << submitted.error().text();
    EXPECT_FALSE(submitted->is_completed());
    EXPECT_EQ(submitted->task()->external_task_id, "req-1");
    EXPECT_EQ(
        codec::write_json(*submitted->task()->external_task_meta),
        R"({"model_path":"fal-ai/nano-banana-pro/edit","response_url":"https://queue.fal.run/r","status_url":"https://queue.fal.run/s"})");
    const test::RecordedRequest sent = server.requests().at(0);
    EXPECT_EQ(sent.header("Authorization"), "Key");  // an empty key: "Key " with the blank trimmed by the fake
    EXPECT_EQ(sent.header("X-Fal-No-Retry"), "1");
    EXPECT_EQ(sent.header("Content-Type"), "application/json");
    // The request on the wire must carry the builder's output unchanged, which lets the table test
    // above stand for the details of the body.
    EXPECT_EQ(sent.body, codec::write_json(build_fal_submit_body(request)));
}

TEST_F(FalFlow, SubmissionFailures) {
    server.on("POST", "/fal-ai/nano-banana-2", Reply::json(R"({"request_id":"only"})"));
    // A reply with only a request id is enough to submit. The missing addresses are stored as
    // null, and a poll then has to build its own from model_path and the task id.
    auto bare = keyed()->submit_resumable_task(image_request("fal/nano-banana-2"));
    ASSERT_TRUE(bare);
    EXPECT_EQ(codec::write_json(*bare->task()->external_task_meta),
              R"({"model_path":"fal-ai/nano-banana-2","response_url":null,"status_url":null})");

    // An HTTP failure quotes the reply body with the key replaced by "[redacted]". A 200 whose
    // body cannot be read as the record quotes the raw body after the parse error, and an empty
    // body leaves nothing after "raw=".
    const std::tuple<Reply, std::string> rows[] = {
        {Reply::text("bad key fal-secret", 401),
         "Provider error: FAL submit failed 401 Unauthorized: bad key [redacted]"},
        {Reply::json(R"({"status_url":"x"})"),
         "Provider error: FAL submit invalid JSON response: missing field `request_id` at line 1 column 18; "
         "raw={\"status_url\":\"x\"}"},
        {Reply::text(""),
         "Provider error: FAL submit invalid JSON response: EOF while parsing a value at line 1 column 0; raw="},
    };
    for (const auto& [reply, error] : rows) {
        server.on("POST", "/fal-ai/nano-banana-pro", reply);
        auto failed = keyed()->submit_resumable_task(image_request("nano-banana-pro"));
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().text(), error);
    }

    // The earlier submissions are already recorded, so the count is compared with its value before
    // the keyless calls. It must not move: the key is checked before anything is sent.
    const std::size_t before = server.request_count();
    FalProvider keyless(sleeper);
    EXPECT_EQ(keyless.submit_resumable_task(image_request("fal/nano-banana-2")).error().text(),
              "Invalid request: API key not set");
    EXPECT_EQ(keyless.poll_resumable_task("r", std::nullopt).error().text(), "Invalid request: API key not set");
    EXPECT_EQ(server.request_count(), before);
}

TEST_F(FalFlow, StoredUrlsOnTheQueueOriginAreTriedFirstOthersNeverRequested) {
    server.on("GET", "/stored/status", Reply::json(R"({"status":"COMPLETED"})"));
    server.on("GET", "/stored/result", Reply::json(R"({"images":[{"url":" https://cdn/x.png "}]})"));
    // One poll makes both requests: the stored status address answers COMPLETED, and the stored
    // result address is then read within the same call.
    auto done =
        keyed()->poll_resumable_task("r1", metadata("fal-ai/nano-banana-pro", std::string(kQueue) + "/stored/result",
                                                    std::string(kQueue) + "/stored/status"));
    ASSERT_TRUE(done) << done.error().text();
    EXPECT_EQ(done->state, ResumableTaskPoll::State::Succeeded);
    // The address is handed on with its surrounding blanks. Blanks matter only when nothing else
    // is there, which counts as no address.
    EXPECT_EQ(done->output, " https://cdn/x.png ");
    EXPECT_EQ(targets(), (std::vector<std::string>{"GET /stored/status", "GET /stored/result"}));
    EXPECT_EQ(server.requests().at(0).header("Authorization"), "Key fal-secret");

    // Over http, on another host, or with the fake's own address: skipped without a request.
    for (const std::string& forged :
         {std::string("http://queue.fal.run/stored/status"), std::string("https://evil.example/stored/status"),
          std::string("https://queue.fal.run.evil.example/stored/status"), server.url("/stored/status")}) {
        server.on("GET", "/fal-ai/nano-banana-2/requests/a%2F..%3Fb/status", Reply::json(R"({"status":"IN_QUEUE"})"));
        const std::size_t before = server.request_count();
        // The task id is escaped when it is put into the path: "a/..?b" becomes "a%2F..%3Fb", so
        // its slash cannot add a path segment and its question mark cannot start a query.
        auto running = keyed()->poll_resumable_task("a/..?b", metadata("fal-ai/nano-banana-2", forged, forged));
        ASSERT_TRUE(running) << running.error().text();
        EXPECT_EQ(running->state, ResumableTaskPoll::State::Running);
        // Exactly one more request means the stored address was dropped before sending, not tried
        // and then replaced. The third address begins with the text of the real origin but names a
        // longer host, so a plain prefix comparison would wrongly accept it.
        ASSERT_EQ(server.request_count(), before + 1) << forged;
        EXPECT_EQ(server.requests().back().target, "/fal-ai/nano-banana-2/requests/a%2F..%3Fb/status");
    }
}

// For status and result alike, the address under the model path is tried first and the bare
// "/requests/<id>" second. Only 404 and 405 move on to the next one.
TEST_F(FalFlow, CandidatesFallBackOn404And405AndStopOnOtherStatuses) {
    server.on("GET", "/fal-ai/nano-banana-2/requests/t/status", Reply::text("gone", 404));
    server.on("GET", "/requests/t/status", Reply::json(R"({"status":"COMPLETED"})"));
    server.on("GET", "/fal-ai/nano-banana-2/requests/t", Reply::text("no", 405));
    // The images under "response" are looked at first, but their address is blank and counts as
    // missing. The search then goes on to the top-level images, where the address sits one level
    // deeper, under "image".
    server.on(
        "GET", "/requests/t",
        Reply::json(R"({"response":{"images":[{"url":"  "}]},"images":[{"image":{"url":"https://cdn/y.png"}}]})"));
    // Metadata that is not an object: the default model path.
    auto done = keyed()->poll_resumable_task("t", codec::Json::array());
    ASSERT_TRUE(done) << done.error().text();
    EXPECT_EQ(done->output, "https://cdn/y.png");
    EXPECT_EQ(targets(),
              (std::vector<std::string>{"GET /fal-ai/nano-banana-2/requests/t/status", "GET /requests/t/status",
                                        "GET /fal-ai/nano-banana-2/requests/t", "GET /requests/t"}));

    // A 500 ends the search at the first address. The last recorded target proves it:
    // "/requests/u/status" was not asked.
    server.on("GET", "/fal-ai/nano-banana-pro/requests/u/status", Reply::text("boom fal-secret", 500));
    auto stopped = keyed()->poll_resumable_task("u", metadata("fal-ai/nano-banana-pro", nullptr, nullptr));
    EXPECT_EQ(stopped.error().text(),
              "Provider error: FAL status check failed 500 Internal Server Error: boom [redacted]");
    EXPECT_EQ(server.requests().back().target, "/fal-ai/nano-banana-pro/requests/u/status");

    // When every address fails with 404 or 405, the error names only the last one tried and its
    // reply, so "second" appears and "first" does not. The stored path "fal-ai/x" is used as it
    // stands, although no listed model has it.
    server.on("GET", "/fal-ai/x/requests/v/status", Reply::text("first", 404));
    server.on("GET", "/requests/v/status", Reply::text("second", 405));
    auto all = keyed()->poll_resumable_task("v", metadata("fal-ai/x", nullptr, nullptr));
    EXPECT_EQ(all.error().text(),
              "Provider error: FAL status check failed on all endpoints: https://queue.fal.run/requests/v/status "
              "405 Method Not Allowed -> second");

    // The result step follows the same rules with its own wording. The empty body of the second
    // 404 leaves the message ending in "-> ", trailing blank included.
    server.on("GET", "/fal-ai/x/requests/w/status", Reply::json(R"({"status":"COMPLETED"})"));
    server.on("GET", "/fal-ai/x/requests/w", Reply::text("missing", 404));
    server.on("GET", "/requests/w", Reply::text("", 404));
    auto results = keyed()->poll_resumable_task("w", metadata("fal-ai/x", nullptr, nullptr));
    EXPECT_EQ(
        results.error().text(),
        "Provider error: FAL result fetch failed on all endpoints: https://queue.fal.run/requests/w 404 Not Found -> ");
    // A 503 on the result is reported at once, without trying the bare address.
    server.on("GET", "/fal-ai/x/requests/w2/status", Reply::json(R"({"status":"COMPLETED"})"));
    server.on("GET", "/fal-ai/x/requests/w2", Reply::text("down", 503));
    EXPECT_EQ(keyed()->poll_resumable_task("w2", metadata("fal-ai/x", nullptr, nullptr)).error().text(),
              "Provider error: FAL result fetch failed 503 Service Unavailable: down");
}

TEST_F(FalFlow, StatusWordsAndResultBodies) {
    // Status words are matched exactly, so lower case or a leading blank makes them unexpected.
    // FAILED, ERROR and CANCELLED are successful polls that carry a failed state and a message,
    // whereas an unknown word or an unreadable body is an error of the poll itself.
    const std::tuple<std::string, std::string> statuses[] = {
        {R"({"status":"IN_QUEUE"})", "running"},
        {R"({"status":"IN_PROGRESS","queue_position":0})", "running"},
        {R"({"status":"FAILED"})", "failed: FAL task ended with status FAILED"},
        {R"({"status":"ERROR"})", "failed: FAL task ended with status ERROR"},
        {R"({"status":"CANCELLED"})", "failed: FAL task ended with status CANCELLED"},
        {R"({"status":"completed"})", "Provider error: FAL unexpected status: completed"},
        {R"({"status":" IN_QUEUE"})", "Provider error: FAL unexpected status:  IN_QUEUE"},
        {R"({"state":"IN_QUEUE"})",
         "Network error: error decoding response body: missing field `status` at line 1 column 20"},
        {"not json", "Network error: error decoding response body: expected ident at line 1 column 2"},
    };
    for (const auto& [body, expected] : statuses) {
        server.on("GET", "/fal-ai/nano-banana-2/requests/s/status", Reply::json(body));
        // With no metadata at all, the status address is built from the default nano-banana-2
        // path.
        auto polled = keyed()->poll_resumable_task("s", std::nullopt);
        // Folds the three outcomes into one string. Whatever is neither an error nor running is
        // labelled failed, so a COMPLETED row would not fit in this table.
        std::string got = !polled                                              ? polled.error().text()
                          : polled->state == ResumableTaskPoll::State::Running ? "running"
                                                                               : "failed: " + polled->message;
        EXPECT_EQ(got, expected) << body;
        // An unreadable status body is reported as a network error, and the "decode" code is what
        // tells it apart from a connection problem.
        if (!polled && polled.error().kind == AiErrorKind::Network) {
            EXPECT_EQ(ai_error_code(polled.error()), "decode");
        }
    }

    const std::tuple<std::string, std::string> results[] = {
        {R"({"response":{"images":[{"url":"https://a"}]},"images":[{"url":"https://b"}]})", "https://a"},
        {R"({"response":{"images":[{"image":{"url":"https://c"}}]}})", "https://c"},
        {R"({"images":[{"url":""},{"url":"https://second"}],"response":{"images":[{"url":7}]}})",
         "Provider error: FAL result has no image URL: "
         "{\"images\":[{\"url\":\"\"},{\"url\":\"https://second\"}],\"response\":{\"images\":[{\"url\":7}]}}"},
        {"{bad", "Provider error: FAL result invalid JSON response: key must be a string at line 1 column 2; raw={bad"},
    };
    // Scripted once for all four polls below, since the last reply for a path keeps being served.
    // Only the result body changes from row to row.
    server.on("GET", "/fal-ai/nano-banana-2/requests/z/status", Reply::json(R"({"status":"COMPLETED"})"));
    for (const auto& [body, expected] : results) {
        server.on("GET", "/fal-ai/nano-banana-2/requests/z", Reply::json(body));
        auto polled = keyed()->poll_resumable_task("z", std::nullopt);
        EXPECT_EQ(polled ? polled->output : polled.error().text(), expected) << body;
    }
}

// A large status answer that says COMPLETED is let go before the result is
// asked for: with room in the task answers' part of the budget for one
// large answer but not two, the result is read.
TEST_F(FalFlow, ALargeStatusAnswerLeavesRoomForItsResult) {
    // 2 << 20 is 2,097,152 bytes, or 2 MiB. The padding sits in fields the provider does not need,
    // but it still has to be received and held while the answer is read.
    constexpr std::size_t kLarge = std::size_t{2} << 20;
    server.on("GET", "/fal-ai/nano-banana-2/requests/big/status",
              Reply::json(R"({"status":"COMPLETED","logs":")" + std::string(kLarge, 'x') + R"("})"));
    server.on("GET", "/fal-ai/nano-banana-2/requests/big",
              Reply::json(R"({"images":[{"url":"https://a"}],"seed":")" + std::string(kLarge, '1') + R"("})"));
    base::MemoryPool& pool = net::task_answer_memory();
    const std::uint64_t room = std::uint64_t{12} << 20;
    // Takes everything but 12 MiB of what is still free in the pool, so the sum needs at least
    // that much unheld at the start. The reservation stays in a local until the test ends, which
    // keeps the room small during the poll.
    auto others = pool.reserve(pool.ceiling_bytes() - pool.held() - room, "others", {}, base::memory_wait_deadline());
    ASSERT_TRUE(others) << others.error();
    auto polled = keyed()->poll_resumable_task("big", std::nullopt);
    ASSERT_TRUE(polled) << polled.error().text();
    EXPECT_EQ(polled->output, "https://a");
}

TEST_F(FalFlow, GeneratePollsAtOnceThenEveryTwoSecondsUntilTheEnd) {
    server.on("POST", "/fal-ai/nano-banana-2", Reply::json(R"({"request_id":"g"})"));
    server.on("GET", "/fal-ai/nano-banana-2/requests/g/status", Reply::json(R"({"status":"IN_QUEUE"})"));
    server.on("GET", "/fal-ai/nano-banana-2/requests/g/status", Reply::json(R"({"status":"IN_PROGRESS"})"));
    server.on("GET", "/fal-ai/nano-banana-2/requests/g/status", Reply::json(R"({"status":"COMPLETED"})"));
    server.on("GET", "/fal-ai/nano-banana-2/requests/g", Reply::json(R"({"images":[{"url":"https://cdn/g.png"}]})"));
    auto provider = keyed();
    // The three scripted statuses take three polls, and a failure would show up as the text
    // "error" instead of the address.
    EXPECT_EQ(provider->generate(image_request("fal/nano-banana-2")).value_or("error"), "https://cdn/g.png");
    // Three polls with two pauses between them: there is none before the first poll and none
    // between COMPLETED and the result request.
    EXPECT_EQ(sleeper.pauses(), (std::vector<std::chrono::milliseconds>{2000ms, 2000ms}));

    server.on("POST", "/fal-ai/nano-banana-pro", Reply::json(R"({"request_id":"h"})"));
    server.on("GET", "/fal-ai/nano-banana-pro/requests/h/status", Reply::json(R"({"status":"CANCELLED"})"));
    // Here the first poll already brings the verdict. generate turns the failed state into an
    // error with the prefix "Task failed: ", and the sleeper still holds only the two pauses of
    // the first run.
    auto failed = provider->generate(image_request("fal/nano-banana-pro"));
    EXPECT_EQ(failed.error().text(), "Task failed: FAL task ended with status CANCELLED");
    EXPECT_EQ(sleeper.pauses().size(), 2u);
}

// The task the service accepted outlives a poll that failed for now; only the
// service's own verdict ends the wait.
TEST_F(FalFlow, GenerateRidesOutTransientPollFailures) {
    server.on("POST", "/fal-ai/nano-banana-2", Reply::json(R"({"request_id":"g"})"));
    // Both status addresses answer a proxy's 404 page: no verdict either.
    server.on("GET", "/requests/g/status", Reply::bytes("<html>Not Found</html>", "text/html", 404));
    server.on("GET", "/fal-ai/nano-banana-2/requests/g", Reply::json(R"({"images":[{"url":"https://cdn/g.png"}]})"));
    // The helper gets the status route with the answer that finally succeeds, then pairs of an
    // answer that ends the wait and the error expected for it. A 401 with a JSON body ends it just
    // as FAILED does, unlike the HTML 404 scripted above.
    ai::testing::expect_generation_rides_out_transient_polls<FalProvider>(
        server, {"GET", "/fal-ai/nano-banana-2/requests/g/status", Reply::json(R"({"status":"COMPLETED"})")},
        {{Reply::json(R"({"status":"FAILED"})"), "Task failed: FAL task ended with status FAILED"},
         {Reply::json(R"({"detail":"Invalid key"})", 401),
          R"(Provider error: FAL status check failed 401 Unauthorized: {"detail":"Invalid key"})"}},
        image_request("fal/nano-banana-2"), "fal-secret", "https://cdn/g.png");
}

}  // namespace
}  // namespace quorvane::ai::fal
