/*
 * Drives create_seedance_video_task and get_seedance_video_task against a fake Ark server, with
 * sleeping and curl replaced by recording hooks. A created task is paid for, so many checks count
 * requests: a clear refusal may be asked again once, while an answer that leaves the outcome open
 * ends with the submission_unknown text built by unclear(). Bodies from 65536 bytes take curl
 * first and reach the HTTP client when curl reports that nothing was sent. Queries make no task,
 * and their errors carry no such warning. The server tables use a fresh server for a row, so
 * request counts start at zero.
 */
#include <gtest/gtest.h>

#include "codec/codec.hpp"
#include "net/network_policy.hpp"
#include "net/paid_create.hpp"
#include "net/service_overrides.hpp"
#include "support/fake_http_server.hpp"
#include "support/service_overrides.hpp"
#include "support/temp_dir.hpp"
#include "video/seedance/seedance.hpp"

namespace quorvane::video::seedance {
namespace {

using codec::Json;
using test::Reply;

constexpr const char* kTasksPath = "/api/v3/contents/generations/tasks";

// What a create that may have been taken answers, for what the answer said.
std::string unclear(std::string_view why) {
    // The wording around the reason comes from the net helper, so the tables spell out just the
    // reason.
    return net::create_may_have_been_taken("Seedance create task", why);
}

// Holds the fake server, the hooks and their records. The hooks capture this, so runtime must not
// outlive the fixture.
class SeedanceTaskTest : public ::testing::Test {
protected:
    SeedanceTaskTest() {
        EXPECT_TRUE(net::store_runtime_network_policy({}));
        route_to(server);
        // Records the wait in milliseconds and returns at once, so a retry costs no real time and
        // can be counted.
        runtime.sleep = [this](std::chrono::milliseconds wait) { sleeps.push_back(wait.count()); };
        runtime.run_curl = [this](const std::string& key, const std::string& body) {
            curl_bodies.push_back(body);
            // payload() pads its default key with spaces; the runner is to be given the trimmed
            // form.
            EXPECT_EQ(key, "k-1");
            // An empty queue fails the test but still returns an error, since front() on an empty
            // vector is undefined.
            if (curl_answers.empty()) {
                ADD_FAILURE() << "curl was run with no answer queued: " << body;
                return std::expected<SeedanceCurlResponse, SeedanceCurlError>(
                    std::unexpect, SeedanceCurlError{"no curl answer queued", false});
            }
            auto next = curl_answers.front();
            // The last answer stays queued and is repeated, so a surplus curl run shows up in the
            // size of curl_bodies.
            if (curl_answers.size() > 1) curl_answers.erase(curl_answers.begin());
            return next;
        };
    }
    // Takes the routing back out, since server is about to go and later tests would be sent to its
    // address.
    ~SeedanceTaskTest() override { net::install_service_environment({}); }

    void route_to(const test::FakeHttpServer& fake) {
        auto file = test::write_service_overrides(env.root(), {{"https://ark.cn-beijing.volces.com", &fake}});
        file.apply(env.env());
        EXPECT_TRUE(net::install_service_environment_from_process_environment());
    }

    static CreateSeedanceVideoTaskPayload payload(std::string text = "a cat", std::string key = " k-1 ") {
        Json json{
            {"api_key", key}, {"model", "seedance-1"}, {"content", Json::array({{{"type", "text"}, {"text", text}}})}};
        return codec::from_value<CreateSeedanceVideoTaskPayload>(json).value();
    }
    base::Result<CreateSeedanceVideoTaskResponse> create(const CreateSeedanceVideoTaskPayload& p) {
        return create_seedance_video_task(p, runtime);
    }

    test::IsolatedEnvironment env;
    test::FakeHttpServer server;
    SeedanceRuntime runtime;
    std::vector<long> sleeps;
    std::vector<std::string> curl_bodies;
    std::vector<std::expected<SeedanceCurlResponse, SeedanceCurlError>> curl_answers;
};

TEST_F(SeedanceTaskTest, RetriesOnceAfterARetryableAnswer) {
    // Replies for the same route are served in the order they were added: first the refusal, then
    // the id.
    server.on("POST", kTasksPath, Reply::json(R"({"error":{"message":"slow down"}})", 429));
    server.on("POST", kTasksPath, Reply::json(R"({"id":" cgt-1 "})"));
    auto created = create(payload());
    ASSERT_TRUE(created) << created.error();
    EXPECT_EQ(codec::to_text(*created), R"({"task_id":"cgt-1"})");
    // One entry of 2000 ms: there was a single wait, before the second attempt.
    EXPECT_EQ(sleeps, std::vector<long>{2000});
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    const auto& first = requests[0];
    EXPECT_EQ(first.body, R"({"content":[{"text":"a cat","type":"text"}],"model":"seedance-1"})");
    // Collects the three names in the order sent and skips other headers, so the comparison
    // catches a changed order or a header sent twice.
    std::vector<std::string> names;
    for (const auto& [name, value] : first.headers)
        if (name == "Accept" || name == "Authorization" || name == "Content-Type") names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"Accept", "Authorization", "Content-Type"}));
    EXPECT_EQ(first.header("Authorization"), "Bearer k-1");
    EXPECT_EQ(first.header("Accept"), "application/json");
    EXPECT_EQ(first.header("Content-Type"), "application/json");
}

TEST_F(SeedanceTaskTest, HttpAnswerTable) {
    // The rows turn on whether Ark may have accepted the task. 429 with a JSON body and the
    // broken-JSON 400 are clear refusals and go out a second time; a 5xx, an unreadable 200 or a
    // missing id is wrapped by unclear(), and a queued t2 is left unused. In the first row one
    // reply serves both requests, as the last one is repeated.
    const struct {
        std::vector<Reply> replies;
        std::string result;  // the task id, or the error text
        std::size_t requests;
    } cases[] = {
        {{Reply::json(R"({"error":{"message":"busy"}})", 429)}, "busy", 2},
        // Ark may be making the video after these: never a second paid task,
        // and the answer says the task may have been taken.
        {{Reply::json(R"({"error":{"message":"oops"}})", 500), Reply::json(R"({"id":"t2"})")}, unclear("oops"), 1},
        {{Reply::json(R"({"error":{"message":"gateway"}})", 502), Reply::json(R"({"id":"t2"})")},
         unclear("gateway"),
         1},
        {{Reply::json(R"({"error":{"message":"busy"}})", 503), Reply::json(R"({"id":"t2"})")}, unclear("busy"), 1},
        {{Reply::json(R"({"error":{"message":"slow"}})", 429), Reply::json(R"({"id":"t2"})")}, "t2", 2},
        {{Reply::text("<html>bad gateway</html>", 502)},
         unclear("Failed to parse Seedance response JSON: expected value at line 1 column 1. Response was: <html>bad "
                 "gateway</html>"),
         1},
        {{Reply::text("<html>bad gateway</html>", 200)},
         unclear("Failed to parse Seedance response JSON: expected value at line 1 column 1. Response was: <html>bad "
                 "gateway</html>"),
         1},
        // A refusal that is not JSON: refused, and never asked again.
        {{Reply::text("slow down", 429), Reply::json(R"({"id":"t2"})")},
         "Failed to parse Seedance response JSON: expected value at line 1 column 1. Response was: slow down",
         1},
        {{Reply::json(R"({"error":{"message":"Unexpected END of JSON input"}})", 400), Reply::json(R"({"id":"t2"})")},
         "t2",
         2},
        {{Reply::json(R"({"error":"plain"})", 400)}, R"(Seedance create task API returned 400: {"error":"plain"})", 1},
        {{Reply::json(R"({"error":{"code":"InvalidParameter","message":" "}})", 400)}, "InvalidParameter", 1},
        {{Reply::json(R"({"message":"no"})", 401)}, "no", 1},
        {{Reply::json(R"({})", 504)}, unclear("Seedance create task API returned 504: {}"), 1},
        {{Reply::json(R"({"id":""})")},
         unclear(R"(Seedance create task response did not include task id: {"id":""})"),
         1},
        // Ark's own error beside no id refuses; a "success" beside nothing does not.
        {{Reply::json(R"({"id":null,"error":{"message":"quota"}})")}, "quota", 1},
        {{Reply::json(R"({"code":0,"msg":"success","data":{}})")},
         unclear(R"(Seedance create task response did not include task id: {"code":0,"data":{},"msg":"success"})"),
         1},
        {{Reply::json(R"({"id":"t3","msg":"success"})")}, "t3", 1},
        {{Reply::json(R"({"id":"t4","message":"queued for review"})")}, "t4", 1},
        {{Reply::json(R"({"id":5})")},
         unclear("Failed to parse Seedance create task response: invalid type: integer `5`, expected a string"),
         1},
        {{Reply::json(R"({"id":"t5"})").drop_after(4)}, "cut", 1},
        {{Reply::drop()}, "reset", 1},
    };
    for (const auto& c : cases) {
        test::FakeHttpServer fake;
        for (const Reply& reply : c.replies) fake.on("POST", kTasksPath, reply);
        route_to(fake);
        auto created = create(payload());
        const std::string got = created ? created->task_id : created.error();
        // A cut answer or a reset names the client's error, whose words vary.
        if (c.result == "cut" || c.result == "reset") {
            // The fixed start is enough to show that a broken connection counts as an unclear
            // outcome.
            EXPECT_TRUE(got.starts_with("submission_unknown: Seedance create task may have been taken")) << got;
        } else {
            EXPECT_EQ(got, c.result);
        }
        // Checked apart from the text, because a surplus request could end in the right text and
        // still make a second task.
        EXPECT_EQ(fake.request_count(), c.requests) << c.result;
    }
}

TEST_F(SeedanceTaskTest, RefusedConnectionIsRetriedOnce) {
    test::FakeHttpServer closed;
    route_to(closed);
    // Stopped after routing, because the override is written from the server; nothing listens
    // there when create() connects.
    closed.stop();
    auto created = create(payload());
    ASSERT_FALSE(created);
    // No submission_unknown here: a refused connection means the request did not arrive, which
    // also makes the retry harmless.
    EXPECT_TRUE(created.error().starts_with("Failed to call Seedance create task API: ")) << created.error();
    EXPECT_EQ(sleeps, std::vector<long>{2000});
}

TEST_F(SeedanceTaskTest, BlankFieldsFailBeforeAnyRequest) {
    // Later fields are broken as well, so the message shows which check comes first: key, then
    // model, then content.
    auto blank_key = payload("x", "  ");
    blank_key.model = " ";
    blank_key.content.clear();
    EXPECT_EQ(create(blank_key).error(), "Volcengine API key is required");
    auto blank_model = payload();
    // U+3000 is the ideographic space, which has to count as blank although it is not ASCII.
    blank_model.model = "\u3000";
    blank_model.content.clear();
    EXPECT_EQ(create(blank_model).error(), "Seedance model id is required");
    auto empty = payload();
    empty.content.clear();
    EXPECT_EQ(create(empty).error(), "Seedance request content is empty");
    EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(SeedanceTaskTest, KeyWithALineBreakIsRefusedBeforeSending) {
    // With CR LF in the key, the Authorization value would end early and X-Other would become a
    // header of its own. The request already fails while it is being built.
    auto created = create(payload("x", "k\r\nX-Other: 1"));
    ASSERT_FALSE(created);
    EXPECT_TRUE(created.error().starts_with("Failed to call Seedance create task API: builder error"))
        << created.error();
    EXPECT_EQ(server.request_count(), 0u);
}

// The body with `fill` characters of text reaches exactly `size` bytes.
CreateSeedanceVideoTaskPayload payload_of_size(std::size_t size) {
    // Measures the body with an empty text, 60 bytes for these fields. An x needs no escape in
    // JSON and adds one byte, so 65536 takes 65476 of them. size must not be below the overhead,
    // as the unsigned subtraction would wrap around.
    const std::size_t overhead =
        build_seedance_request_body(codec::from_value<CreateSeedanceVideoTaskPayload>(
                                        Json{{"api_key", "k-1"},
                                             {"model", "seedance-1"},
                                             {"content", Json::array({{{"type", "text"}, {"text", ""}}})}})
                                        .value())
            .value()
            .size();
    Json json{{"api_key", "k-1"},
              {"model", "seedance-1"},
              {"content", Json::array({{{"type", "text"}, {"text", std::string(size - overhead, 'x')}}})}};
    return codec::from_value<CreateSeedanceVideoTaskPayload>(json).value();
}

TEST_F(SeedanceTaskTest, LargeBodiesTryCurlFirst) {
    using Curl = std::expected<SeedanceCurlResponse, SeedanceCurlError>;
    // The ids tell the roads apart: h comes from the HTTP server, c and c2 from curl. 65535 bytes
    // is one short of the limit, so that row's curl answer goes unused. The second value of a curl
    // error is nothing_sent: true lets the HTTP client take over, false ends the create with an
    // unclear outcome.
    const struct {
        std::size_t body_size;
        std::vector<Curl> curl;
        std::string result;
        std::size_t curl_runs;
        std::size_t http_requests;
    } cases[] = {
        {65535, {Curl(SeedanceCurlResponse{201, R"({"id":"c"})"})}, "h", 0, 1},
        {65536, {Curl(SeedanceCurlResponse{201, R"({"id":"c"})"})}, "c", 1, 0},
        // Through curl an HTML 429 is retried (judged on the raw text), a 5xx is not.
        {65536,
         {Curl(SeedanceCurlResponse{429, "<html>"}), Curl(SeedanceCurlResponse{200, R"({"id":"c2"})"})},
         "c2",
         2,
         0},
        {65536,
         {Curl(SeedanceCurlResponse{502, "<html>"}), Curl(SeedanceCurlResponse{200, R"({"id":"c2"})"})},
         unclear("Failed to parse Seedance response JSON: expected value at line 1 column 1. Response was: <html>"),
         1,
         0},
        {65536,
         {Curl(SeedanceCurlResponse{404, "<html>"})},
         "Failed to parse Seedance response JSON: expected value at line 1 column 1. Response was: <html>",
         1,
         0},
        {65536,
         {Curl(SeedanceCurlResponse{200, R"({"id":"  "})"})},
         unclear(R"(Seedance create task response did not include task id: {"id":"  "})"),
         1,
         0},
        // curl never sent the request: the same attempt goes on through the HTTP client.
        {70000,
         {Curl(std::unexpected(SeedanceCurlError{"Failed to execute curl for Seedance request: gone", true}))},
         "h",
         1,
         1},
        // curl may have sent it: no second road, no duplicate paid task.
        {70000,
         {Curl(std::unexpected(
             SeedanceCurlError{"curl transport failed for Seedance request: curl: (28) timed out", false}))},
         unclear("curl transport failed for Seedance request: curl: (28) timed out"),
         1,
         0},
    };
    for (const auto& c : cases) {
        test::FakeHttpServer fake;
        fake.on("POST", kTasksPath, Reply::json(R"({"id":"h"})"));
        route_to(fake);
        // Replaces what the previous row left, since the hook does not remove the last answer from
        // the queue.
        curl_answers = c.curl;
        curl_bodies.clear();
        auto p = payload_of_size(c.body_size);
        auto created = create(p);
        EXPECT_EQ(created ? created->task_id : created.error(), c.result);
        EXPECT_EQ(curl_bodies.size(), c.curl_runs) << c.result;
        EXPECT_EQ(fake.request_count(), c.http_requests) << c.result;
        // Also proves payload_of_size, as a wrong size could put a row on the other side of the
        // limit.
        for (const std::string& body : curl_bodies) EXPECT_EQ(body.size(), c.body_size);
    }
}

TEST_F(SeedanceTaskTest, QueryAnswersTwelveKeysInOrder) {
    server.on("GET", std::string(kTasksPath) + "/*",
              Reply::json(R"({"id":"t-1","status":" succeeded ","content":{"video_url":" v ","last_frame_url":""},)"
                          R"("duration":5,"created_at":1,"error":{"code":"E1"}})"));
    auto task = get_seedance_video_task({" k-1 ", " a/b "});
    ASSERT_TRUE(task) << task.error();
    // Missing and blank values are written as null and their keys stay: last_frame_url was an
    // empty string. error_message takes the error's code when there is no message.
    EXPECT_EQ(codec::to_text(*task),
              R"({"task_id":"t-1","status":"succeeded","model":null,"video_url":"v","last_frame_url":null,)"
              R"("resolution":null,"ratio":null,"duration":5,"generate_audio":null,"created_at":1,"updated_at":null,)"
              R"("error_message":"E1"})");
    const auto request = server.requests().at(0);
    // Encoding the slash keeps the trimmed id a/b in one path segment; left as it is, it would
    // name a different path.
    EXPECT_EQ(request.target, std::string(kTasksPath) + "/a%2Fb");
    EXPECT_EQ(request.header("Authorization"), "Bearer k-1");
}

TEST_F(SeedanceTaskTest, QueryAnswerTable) {
    // An answer without id or status is filled with the id asked for and with unknown. Under 200
    // an error text goes into the task's error_message; under 404 or 500 it becomes the error of
    // the call. A body that is not JSON, or a field of the wrong type, is an error too.
    const struct {
        Reply reply;
        std::string result;  // the answer as JSON, or the error text
    } cases[] = {
        {Reply::json(R"({})"),
         R"({"task_id":"q","status":"unknown","model":null,"video_url":null,"last_frame_url":null,)"
         R"("resolution":null,"ratio":null,"duration":null,"generate_audio":null,"created_at":null,)"
         R"("updated_at":null,"error_message":null})"},
        {Reply::json(R"({"error":null,"message":"top"})"), "top"},
        {Reply::json(R"({"error":{"message":" inner ","code":"c"}})"), "inner"},
        {Reply::json(R"({"error":{"message":"gone"}})", 404), "gone"},
        {Reply::json(R"({"x":1})", 500), R"(Seedance query task API returned 500: {"x":1})"},
        {Reply::text("<html>", 500),
         "Failed to parse Seedance response JSON: expected value at line 1 column 1. Response was: <html>"},
        {Reply::json(R"({"duration":5.5})"),
         "Failed to parse Seedance task response: invalid type: floating point `5.5`, expected i32"},
    };
    for (const auto& c : cases) {
        test::FakeHttpServer fake;
        fake.on("GET", std::string(kTasksPath) + "/q", c.reply);
        route_to(fake);
        auto task = get_seedance_video_task({"k", "q"});
        std::string result = task ? codec::to_text(*task) : task.error();
        // A row starting with a brace gives the whole answer; otherwise the text is error_message
        // on success and the error on failure.
        if (c.result.starts_with("{")) {
            EXPECT_EQ(result, c.result);
        } else if (task) {
            EXPECT_EQ(task->error_message.value_or(""), c.result);
        } else {
            EXPECT_EQ(result, c.result);
        }
    }
    // Both values are blank, so this shows that the key is checked before the id.
    EXPECT_EQ(get_seedance_video_task({" ", " "}).error(), "Volcengine API key is required");
    EXPECT_EQ(get_seedance_video_task({"k", " "}).error(), "Seedance task id is required");
}

}  // namespace
}  // namespace quorvane::video::seedance
