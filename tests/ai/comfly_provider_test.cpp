/*
 * Drives the Comfly provider through its two ways of working. A request with a size is a job: it
 * is posted to the generations route, or to the edits route when it has reference images, and the
 * returned task id is polled until an image, a failure or a time limit. A request with a blank
 * size is a chat call answered in one exchange. Fake servers supply the replies and record what
 * was sent, while a counting sleeper records the pauses between polls, so the tests can compare
 * the waiting pattern exactly.
 */
#include "ai/providers/comfly/comfly_provider.hpp"

#include <filesystem>
#include <fstream>
#include <tuple>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ai/providers/async_image/image_task_request.hpp"
#include "ai/providers/comfly/comfly_tasks.hpp"
#include "codec/value.hpp"
#include "image_provider_support.hpp"
#include "log/log.hpp"
#include "support/captured_records.hpp"
#include "support/multipart.hpp"
#include "support/temp_dir.hpp"
#include "text_provider_fixture.hpp"

namespace quorvane::ai::comfly {
namespace {

using namespace std::chrono_literals;
using testing::CountingSleeper;
using testing::outcome;
using testing::task_request;

// Dereferences the parse result without a check, so it is only for literals known to be valid
// JSON.
codec::Json json(std::string_view text) {
    return *codec::parse_json(text);
}

TEST(ComflyModels, TableSupportAndResolution) {
    ComflyProvider provider;
    EXPECT_EQ(provider.id(), "comfly");
    EXPECT_EQ(provider.list_models(),
              (std::vector<std::string>{"comfly/nano-banana-pro", "comfly/gemini-3.1-flash-image-preview",
                                        "comfly/gpt-image-2"}));
    // Anything after the "comfly/" prefix is accepted, even nothing, whereas a bare name must be
    // one of the known models. Matching is case-sensitive and does not trim.
    for (const char* model :
         {"comfly/", "comfly/anything", "gpt-image-2", "nano-banana-pro", "gemini-3.1-flash-image-preview"})
        EXPECT_TRUE(provider.supports_model(model)) << model;
    for (const char* model : {"Comfly/gpt-image-2", " gpt-image-2", "comfly", "nano-banana"})
        EXPECT_FALSE(provider.supports_model(model)) << model;
    // Every request is a job that submits and then polls by id.
    EXPECT_TRUE(provider.is_resumable_request(task_request("comfly/x", "1K")));
    // Five minutes, which matches the 150 polls at 2 second pauses that the polling limit test
    // counts.
    EXPECT_EQ(provider.job_deadline(), std::chrono::milliseconds(300'000));
    EXPECT_TRUE(provider.polls_task_by_id());

    // Everything up to the first slash is dropped, whatever it says, so "a/b/c" becomes "b/c". An
    // empty remainder falls back to nano-banana-pro, and spaces in the name are kept.
    const std::tuple<const char*, const char*> models[] = {
        {"comfly/", "nano-banana-pro"},
        {"", "nano-banana-pro"},
        {"gpt-image-2", "gpt-image-2"},
        {"comfly/nano-banana-pro-4k", "nano-banana-pro-4k"},
        {"a/b/c", "b/c"},
        {"comfly/ x ", " x "},
    };
    for (const auto& [model, resolved] : models) EXPECT_EQ(resolve_comfly_model(model), resolved);
    // Unlike zhenzhen, a name with its own tier keeps it and still gets the size's tier.
    EXPECT_EQ(resolve_comfly_image_size_tier("nano-banana-pro-4k", " 2k "), "2K");
    // This model gets no tier, and here its name is matched without regard to case or outer
    // spaces. Its request carries a pixel size instead, as the generation body test shows.
    EXPECT_EQ(resolve_comfly_image_size_tier(" GPT-IMAGE-2 ", "2K"), std::nullopt);
}

TEST(ComflyAnswers, StatusImageAndChatText) {
    // Status is trimmed and upper-cased, so callers can compare against one spelling. A status
    // that is not a string is passed over in favour of the one nested under "data".
    EXPECT_EQ(read_comfly_task_status(json(R"({"status":" success "})")), "SUCCESS");
    EXPECT_EQ(read_comfly_task_status(json(R"({"status":1,"data":{"status":"x"}})")), "X");
    // A URL wins over base64 data when both are present, and both are trimmed. Base64 becomes a
    // PNG data URL. The list has to sit at least two "data" levels down, so a list directly under
    // the top-level "data" yields nothing.
    const std::tuple<const char*, std::optional<std::string>> images[] = {
        {R"({"data":{"data":[{"url":" u ","b64_json":"B"}]}})", "u"},
        {R"({"data":{"data":[{"url":" "}]}})", std::nullopt},
        {R"({"data":{"data":{"data":[{"url":"deep"}]}}})", "deep"},
        {R"({"data":{"data":[{"b64_json":" QUJD "}]}})", "data:image/png;base64,QUJD"},
        {R"({"data":[{"url":"top"}]})", std::nullopt},
    };
    for (const auto& [answer, image] : images) EXPECT_EQ(extract_comfly_task_image(json(answer)), image) << answer;

    // Text parts are joined by line breaks with empty ones skipped, so "a", "" and "c" give
    // "a\nc". Blank message content falls through to output_text, while the older "text" fields
    // are not read at all.
    const std::tuple<const char*, std::optional<std::string>> texts[] = {
        {R"({"choices":[{"message":{"content":" hi "}}]})", "hi"},
        {R"({"choices":[{"message":{"content":[{"text":"a"},{"text":""},{"text":"c"}]}}]})", "a\nc"},
        {R"({"choices":[{"message":{"content":"  "}}],"output_text":" word "})", "word"},
        {R"({"choices":[{"text":"legacy"}],"text":"t"})", std::nullopt},
    };
    for (const auto& [answer, text] : texts) EXPECT_EQ(extract_comfly_chat_text(json(answer)), text) << answer;
}

// Sends the provider's traffic to the inherited fake server. Tests that need a clean server for
// each row point the route at a local one instead.
class ComflyFlow : public testing::FakeServiceFixture {
protected:
    void SetUp() override { route_to_fake({net::service_origin::comfly}); }

    CountingSleeper sleeper;
};

TEST_F(ComflyFlow, NoKeySendsNothing) {
    ComflyProvider provider(sleeper);
    // No size makes this a chat request and the next line, with "1K", a job; both must stop at the
    // missing key before anything reaches the network.
    EXPECT_EQ(outcome(provider.generate(task_request("comfly/x"))), "Invalid request: API key not set");
    EXPECT_EQ(outcome(provider.generate(task_request("comfly/x", "1K"))), "Invalid request: API key not set");
    EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(ComflyFlow, GenerationBodyAndSuccessWithBase64) {
    // The three poll answers are served in order. FAIL and cancelled do not end the wait, so the
    // provider polls a third time and finds the image, leaving two pauses of 2 seconds between
    // three polls.
    server.on("POST", "/v1/images/generations", test::Reply::json(R"({"task_id":"c1"})"));
    server.on("GET", "/v1/images/tasks/c1", test::Reply::json(R"({"status":"FAIL"})"));
    server.on("GET", "/v1/images/tasks/c1", test::Reply::json(R"({"status":"cancelled"})"));
    server.on("GET", "/v1/images/tasks/c1",
              test::Reply::json(R"({"status":"success","data":{"data":[{"b64_json":" iVBORw0K "}]}})"));
    log::CapturedRecords logs;
    ComflyProvider provider(sleeper);
    ASSERT_TRUE(provider.set_api_key("sk-c"));
    // Upper case in the model name is kept in the body, yet the model is still recognised: 2K at
    // 16:9 turns into 2048x1152 (2048 × 9 / 16 = 1152) rather than into separate size and ratio
    // fields. The quality value is trimmed and lower-cased.
    GenerateRequestDto request = task_request("comfly/GPT-IMAGE-2", "2K", "16:9");
    request.extra_params.emplace().emplace("quality", " High ");
    EXPECT_EQ(outcome(provider.generate(request)), "data:image/png;base64,iVBORw0K");
    EXPECT_EQ(sleeper.pauses(), (std::vector<std::chrono::milliseconds>{2s, 2s}));

    const test::RecordedRequest created = requests_to("/v1/images/generations").at(0);
    EXPECT_EQ(created.query, "async=true");
    EXPECT_EQ(
        created.body,
        R"({"model":"GPT-IMAGE-2","prompt":"a cat","response_format":"url","size":"2048x1152","quality":"high"})");
    EXPECT_EQ(created.header("Authorization"), "Bearer sk-c");
    EXPECT_EQ(created.header("Content-Type"), "application/json");
    // JSON is not asked for explicitly through Accept, neither when the task is created nor when
    // it is polled.
    EXPECT_NE(created.header("Accept"), "application/json");
    EXPECT_NE(requests_to("/v1/images/tasks/c1").at(0).header("Accept"), "application/json");

    const std::string_view target = kComflyLogTarget;
    EXPECT_TRUE(logs.contains(log::Level::Info, target,
                              "[Comfly Request] model: GPT-IMAGE-2, size: 2K, aspect_ratio: 16:9, has_images: false"));
    EXPECT_TRUE(logs.contains(log::Level::Info, target,
                              "[Comfly API] Text2Img URL: https://api.comfly.example, model: GPT-IMAGE-2"));
    EXPECT_TRUE(logs.contains(log::Level::Info, target, "[Comfly API] Task ID: c1"));
}

TEST_F(ComflyFlow, EditSendsPromptFirstAndPngParts) {
    test::TempDir dir;
    // The temporary stream is closed at the end of this statement, so the bytes are on disk before
    // the provider reads the file.
    std::ofstream(dir.path() / "b.jpg") << "\xff\xd8\xffjpeg-bytes";
    // Here the task id is nested under "data", unlike the top-level id in the generation test;
    // both places must be understood.
    server.on("POST", "/v1/images/edits", test::Reply::json(R"({"data":{"task_id":"e1"}})"));
    server.on("GET", "/v1/images/tasks/e1", test::Reply::json(R"({"status":"SUCCESS","data":{"data":[{"url":"u"}]}})"));
    ComflyProvider provider(sleeper);
    ASSERT_TRUE(provider.set_api_key("sk-c"));
    EXPECT_EQ(
        outcome(provider.generate(task_request(
            "comfly/nano-banana-pro", " 2k ", "16:9",
            std::vector<std::string>{"data:image/jpeg;base64,aGk=", "file://" + std::string(dir.path() / "b.jpg")}))),
        "u");
    const test::RecordedRequest edit = requests_to("/v1/images/edits").at(0);
    EXPECT_EQ(edit.query, "async=true");
    EXPECT_NE(edit.header("Accept"), "application/json");
    auto parts = test::read_multipart(edit);
    ASSERT_TRUE(parts);
    std::vector<std::string> seen;
    // Flattens each form part to name|file name|type|bytes, with "-" for a missing file name or
    // type, so a single comparison covers order, labels and content.
    for (const test::FormPart& part : *parts)
        seen.push_back(part.name + "|" + part.file_name.value_or("-") + "|" + part.content_type.value_or("-") + "|" +
                       part.bytes);
    // Images are numbered from zero and labelled image/png whatever their source, but their bytes
    // are sent unchanged: the JPEG data URL arrives as "hi" and the .jpg file keeps its FF D8 FF
    // start. This model takes the tier and ratio as separate fields.
    EXPECT_EQ(seen,
              (std::vector<std::string>{"prompt|-|-|a cat", "model|-|-|nano-banana-pro", "response_format|-|-|url",
                                        "image_size|-|-|2K", "aspect_ratio|-|-|16:9", "image|image_0.png|image/png|hi",
                                        "image|image_1.png|image/png|\xff\xd8\xffjpeg-bytes"}));
}

TEST_F(ComflyFlow, UnreadableReferencesSendNothing) {
    // Serves the reference image itself and is not routed as the service, so the check that the
    // main server saw no request still holds.
    test::FakeHttpServer images;
    images.on("GET", "/gone.png", test::Reply::text("<html>gone</html>", 404));
    ComflyProvider provider(sleeper);
    ASSERT_TRUE(provider.set_api_key("sk-c"));
    // The first image is readable and the second is not, and still nothing is submitted:
    // references are read before the task is created. The number in the message counts from zero.
    EXPECT_EQ(
        outcome(provider.generate(task_request(
            "comfly/x", "1K", "", std::vector<std::string>{"data:image/png;base64,aGk=", images.url("/gone.png")}))),
        "Invalid request: Failed to read image 1: failed to download image: HTTP 404 Not Found");
    EXPECT_EQ(outcome(provider.generate(task_request("comfly/x", "", "", std::vector<std::string>{" "}))),
              "Invalid request: source is empty");
    EXPECT_EQ(server.request_count(), 0u);

    // A source that is not recognised as a URL or as base64 data is tried as a file path, and the
    // error then says so. That covers a data URL without ";base64", long text with a line break in
    // it, and an upper-case HTTPS scheme. A data URL with no media type still decodes, here to
    // "hi".
    const std::tuple<std::string, std::string> rows[] = {
        {"data:image/png,aGk=", "failed to read path \"data:image/png,aGk=\": "},
        {"data:;base64,aGk=", "hi"},
        {std::string(300, 'A').replace(100, 1, "\n"), "failed to read path"},
        {"HTTPS://x/y", "failed to read path \"HTTPS://x/y\""},
    };
    for (const auto& [source, expected] : rows) {
        auto bytes = read_comfly_reference_bytes(source);
        // Holds the decoded bytes on success and the error text on failure, so one prefix check
        // serves both kinds of row.
        std::string got = bytes ? std::string(bytes->bytes.begin(), bytes->bytes.end()) : bytes.error();
        EXPECT_TRUE(got.starts_with(expected)) << got;
    }
    // A doubled file scheme is stripped completely, the slash before the drive letter goes too,
    // and %20 becomes a space.
    EXPECT_EQ(comfly_file_url_to_path("file://file:///C:/a%20b.png"), "C:/a b.png");
}

TEST_F(ComflyFlow, CreationAndPollAnswers) {
    // A message such as "detail" is reported as the error when no task id came back. Ids count
    // only as strings, so the row with numbers in every id field is reported as missing one, with
    // the answer quoted with its keys sorted.
    const std::tuple<test::Reply, const char*> creations[] = {
        {test::Reply::text("busy", 429), "Provider error: Comfly request failed 429 Too Many Requests: busy"},
        {test::Reply::text("<html>"), "Provider error: Failed to parse Comfly response: "},
        {test::Reply::json(R"({"detail":"denied"})"), "Provider error: denied"},
        {test::Reply::json(R"({"task_id":1,"data":{"task_id":2},"id":3})"),
         R"(Provider error: Comfly async response missing task_id: {"data":{"task_id":2},"id":3,"task_id":1})"},
    };
    for (const auto& [reply, expected] : creations) {
        // A new server and provider for each row keep replies and request counts from carrying
        // over to the next.
        test::FakeHttpServer fresh;
        route({{net::service_origin::comfly, &fresh}});
        ComflyProvider row_provider(sleeper);
        ASSERT_TRUE(row_provider.set_api_key("sk-c"));
        fresh.on("POST", "/v1/images/generations", reply);
        std::string got = outcome(row_provider.generate(task_request("comfly/x", "1K")));
        EXPECT_TRUE(got.starts_with(expected)) << got;
    }
    // A named task was taken and is charged for, whatever message stands
    // beside its id: it is followed, never refused.
    for (const char* named :
         {R"({"task_id":"t","detail":"denied"})", R"({"code":0,"msg":"success","data":{"task_id":"t"}})",
          R"({"message":"success","task_id":"t"})"}) {
        test::FakeHttpServer fresh;
        route({{net::service_origin::comfly, &fresh}});
        ComflyProvider row_provider(sleeper);
        ASSERT_TRUE(row_provider.set_api_key("sk-c"));
        fresh.on("POST", "/v1/images/generations", test::Reply::json(named));
        // Submits without waiting, so the fake server needs no polling route and the id can be
        // checked directly.
        auto submitted = row_provider.submit_resumable_task(task_request("comfly/x", "1K"));
        ASSERT_TRUE(submitted && submitted->task()) << named;
        EXPECT_EQ(submitted->task()->external_task_id, "t") << named;
    }

    // Answers that settle the matter on the first poll. A blank fail_reason gives way to the
    // trimmed message, and with neither present the reason is "Unknown error". FAILED and FAILURE
    // end the wait in any letter case, unlike the FAIL status seen in the generation test.
    const std::tuple<test::Reply, const char*> polls[] = {
        {test::Reply::text("denied", 403), "Provider error: Comfly task status request failed 403 Forbidden: denied"},
        {test::Reply::json(R"({"status":7})"),
         R"(Provider error: Task status response missing status field. Response was: {"status":7})"},
        {test::Reply::json(R"({"status":"SUCCESS","data":[{"url":"top"}]})"),
         R"(Provider error: Task succeeded but no URL or base64 data. Response was: {"status":"SUCCESS","data":[{"url":"top"}]})"},
        {test::Reply::json(R"({"status":"failed","fail_reason":"","message":" m "})"),
         "Provider error: Task failed: m"},
        {test::Reply::json(R"({"status":"Failure"})"), "Provider error: Task failed: Unknown error"},
    };
    for (const auto& [reply, expected] : polls) {
        test::FakeHttpServer fresh;
        route({{net::service_origin::comfly, &fresh}});
        ComflyProvider row_provider(sleeper);
        ASSERT_TRUE(row_provider.set_api_key("sk-c"));
        fresh.on("GET", "/v1/images/tasks/t", reply);
        auto result = wait_for_comfly_task(row_provider, "t");
        ASSERT_FALSE(result) << expected;
        EXPECT_EQ(result.error().kind, AiErrorKind::Provider);
        EXPECT_TRUE(result.error().text().starts_with(expected)) << result.error().text();
        // Exactly one request shows that none of these answers was treated as temporary and asked
        // again.
        EXPECT_EQ(fresh.request_count(), 1u);
    }
}

// Only the service's own verdict ends a wait: a reset, a gateway error, a
// proxy's page or an answer that is not JSON is asked again, each pause
// twice the last while they come in a row.
TEST_F(ComflyFlow, TransientPollFailuresAreAskedAgainWithBackoff) {
    server.on("POST", "/v1/images/generations", test::Reply::json(R"({"task_id":"c1"})"));
    server.on("GET", "/v1/images/tasks/c1", test::Reply::text("bad gateway", 502));
    server.on("GET", "/v1/images/tasks/c1", test::Reply::drop());
    server.on("GET", "/v1/images/tasks/c1", test::Reply::text("<html><h1>404</h1></html>", 404));
    server.on("GET", "/v1/images/tasks/c1", test::Reply::text("busy", 429));
    server.on("GET", "/v1/images/tasks/c1", test::Reply::text("nope"));
    server.on("GET", "/v1/images/tasks/c1", test::Reply::json(R"({"status":"IN_PROGRESS"})"));
    server.on("GET", "/v1/images/tasks/c1", test::Reply::text("", 503));
    server.on("GET", "/v1/images/tasks/c1", test::Reply::json(R"({"status":"SUCCESS","data":{"data":[{"url":"u"}]}})"));
    ComflyProvider provider(sleeper);
    ASSERT_TRUE(provider.set_api_key("sk-c"));
    EXPECT_EQ(outcome(provider.generate(task_request("comfly/x", "1K"))), "u");
    // The first five answers fail in a row, so the pause doubles from 2 to 16 seconds and is then
    // capped at 30 instead of reaching 32. The readable IN_PROGRESS answer resets it to 2, and the
    // 503 after it starts a new run, again at 2.
    EXPECT_EQ(sleeper.pauses(), (std::vector<std::chrono::milliseconds>{2s, 4s, 8s, 16s, 30s, 2s, 2s}));

    // A failure that never clears ends the wait at its deadline, with itself.
    test::FakeHttpServer fresh;
    route({{net::service_origin::comfly, &fresh}});
    fresh.on("GET", "/v1/images/tasks/t", test::Reply::text("bad gateway", 502));
    // A separate sleeper, so the pauses already recorded above do not count towards the total
    // below.
    CountingSleeper counted;
    ComflyProvider failing(counted);
    ASSERT_TRUE(failing.set_api_key("sk-c"));
    EXPECT_EQ(outcome(wait_for_comfly_task(failing, "t")),
              "Provider error: Comfly task status request failed 502 Bad Gateway: bad gateway");
    // Adds up the requested pauses. Doubling gives 2 + 4 + 8 + 16 = 30 seconds, and nine capped
    // pauses of 30 bring that to the 300 second deadline. The upper bound leaves room for less
    // than one more capped pause.
    std::chrono::milliseconds paused{0};
    for (auto pause : counted.pauses()) paused += pause;
    EXPECT_GE(paused, 300s);
    EXPECT_LT(paused, 330s);

    // One status request as a job's status query reads it.
    fresh.on("GET", "/v1/images/tasks/v", test::Reply::json(R"({"status":"failure","fail_reason":"nsfw"})"));
    // A failed task is a successful query: the call returns a value whose state is Failed and
    // whose message carries the reason. The 502 on task "t" below is different, since it says
    // nothing about the task and comes back as an error.
    auto verdict = failing.poll_resumable_task("v", std::nullopt);
    ASSERT_TRUE(verdict);
    EXPECT_EQ(verdict->state, ResumableTaskPoll::State::Failed);
    EXPECT_EQ(verdict->message, "Task failed: nsfw");
    EXPECT_EQ(failing.poll_resumable_task("t", std::nullopt).error().text(),
              "Provider error: Comfly task status request failed 502 Bad Gateway: bad gateway");
}

TEST_F(ComflyFlow, FailAndCancelledKeepPollingUntilTheLimit) {
    // One registered reply answers every poll, since the last reply of a route keeps being served.
    server.on("GET", "/v1/images/tasks/*", test::Reply::json(R"({"status":"CANCELLED"})"));
    ComflyProvider provider(sleeper);
    ASSERT_TRUE(provider.set_api_key("sk-c"));
    // CANCELLED is readable but not final, so pauses stay at 2 seconds without growing, and the
    // poll count ends the wait: 150 × 2 s = 300 s. A pause follows the last poll as well, which is
    // why both counts are 150.
    EXPECT_EQ(outcome(wait_for_comfly_task(provider, "x/y")), "Provider error: Task timed out after 150 retries");
    EXPECT_EQ(server.request_count(), 150u);
    EXPECT_EQ(sleeper.pauses(), std::vector<std::chrono::milliseconds>(150, 2s));
    // The slash inside the id is escaped, so the id stays a single path segment and cannot change
    // the route.
    EXPECT_EQ(server.requests().at(0).target, "/v1/images/tasks/x%2Fy");
}

// A service that answers megabytes where it should answer a line is quoted
// by the head of its answer and its size, the key redacted, wherever the
// error text quotes it.
TEST_F(ComflyFlow, LongAnswersAreQuotedByTheirHead) {
    // About 3 MB (3 × 2^20 bytes), far beyond the 2300 byte limit on the error text checked below.
    const std::string filler(3 << 20, 'z');
    const std::string huge_json = R"({"status":7,"echo":"sk-comfly-key )" + filler + R"("})";
    // Each row gives the reply, how the error must begin and the size it must state. That size is
    // the body as received, before redaction: "sk-comfly-key " is 14 bytes, hence filler.size() +
    // 14.
    const std::tuple<test::Reply, std::string, std::size_t> polls[] = {
        {test::Reply::text("sk-comfly-key " + filler, 502),
         "Provider error: Comfly task status request failed 502 Bad Gateway: [redacted] zzz", filler.size() + 14},
        {test::Reply::text("sk-comfly-key " + filler),
         "Provider error: Failed to parse task status response: ", filler.size() + 14},
        {test::Reply::json(huge_json),
         R"(Provider error: Task status response missing status field. Response was: {"status":7,"echo":"[redacted] zzz)",
         huge_json.size()},
    };
    for (const auto& [reply, head, size] : polls) {
        test::FakeHttpServer fresh;
        route({{net::service_origin::comfly, &fresh}});
        ComflyProvider row_provider(sleeper);
        ASSERT_TRUE(row_provider.set_api_key("sk-comfly-key"));
        fresh.on("GET", "/v1/images/tasks/t", reply);
        auto result = wait_for_comfly_task(row_provider, "t");
        ASSERT_FALSE(result) << head;
        const std::string text = result.error().text();
        EXPECT_TRUE(text.starts_with(head)) << text.substr(0, 200);
        EXPECT_TRUE(text.ends_with(fmt::format("… ({} bytes)", size))) << text.substr(text.size() - 100);
        EXPECT_LT(text.size(), 2300u);
        // Redaction must apply to the quoted head too, where the key stands in every row.
        EXPECT_FALSE(text.contains("sk-comfly-key"));
    }
}

TEST_F(ComflyFlow, ChatBodiesAndAnswers) {
    test::TempDir dir;
    std::ofstream(dir.path() / "a.jpg") << "\xff\xd8\xffhi";
    server.on("POST", "/v1/chat/completions", test::Reply::json(R"({"choices":[{"message":{"content":"ok"}}]})"));
    ComflyProvider provider(sleeper);
    ASSERT_TRUE(provider.set_api_key("sk-c"));
    // A size of only spaces counts as no size, so this goes to the chat route, and without images
    // the content is a plain string.
    EXPECT_EQ(outcome(provider.generate(task_request("comfly/gpt-image-2", " "))), "ok");
    EXPECT_EQ(outcome(provider.generate(
                  task_request("comfly/a/b", "", "",
                               std::vector<std::string>{" https://h/x.png ", "data:image/webp;base64,AAAA",
                                                        std::string(dir.path() / "a.jpg")}))),
              "ok");
    auto sent = requests_to("/v1/chat/completions");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].body, R"({"messages":[{"content":"a cat","role":"user"}],"model":"gpt-image-2","stream":false})");
    // The web link is trimmed and the data URL passed through as it is, while the local file is
    // embedded and labelled image/png despite its .jpg name and JPEG bytes. The model "comfly/a/b"
    // is sent as "b".
    EXPECT_EQ(sent[1].body,
              R"({"messages":[{"content":[{"text":"a cat","type":"text"},)"
              R"({"image_url":{"url":"https://h/x.png"},"type":"image_url"},)"
              R"({"image_url":{"url":"data:image/webp;base64,AAAA"},"type":"image_url"},)"
              R"({"image_url":{"url":"data:image/png;base64,/9j/aGk="},"type":"image_url"}],"role":"user"}],)"
              R"("model":"b","stream":false})");
    EXPECT_NE(sent[0].header("Accept"), "application/json");

    // The body is parsed before the status is considered, so an HTML page with status 502 is
    // reported as a parse failure. For JSON errors the service's own message is preferred, then
    // the status with the body. A refusal is used when the content is empty.
    const std::tuple<test::Reply, const char*> answers[] = {
        {test::Reply::json(R"({"error":{"message":"denied"}})", 400), "Provider error: denied"},
        {test::Reply::json(R"({"x":1})", 400),
         R"(Provider error: Comfly chat request failed 400 Bad Request: {"x":1})"},
        {test::Reply::text("<html>", 502), "Provider error: Failed to parse Comfly chat response: "},
        {test::Reply::json(R"({"choices":[{"message":{"content":"","refusal":"no"}}]})"), "Provider error: no"},
        {test::Reply::json(R"({"choices":[{"text":"legacy"}]})"),
         R"(Provider error: Comfly chat response did not include text data: {"choices":[{"text":"legacy"}]})"},
    };
    for (const auto& [reply, expected] : answers) {
        test::FakeHttpServer fresh;
        route({{net::service_origin::comfly, &fresh}});
        ComflyProvider row_provider(sleeper);
        ASSERT_TRUE(row_provider.set_api_key("sk-c"));
        fresh.on("POST", "/v1/chat/completions", reply);
        std::string got = outcome(row_provider.generate(task_request("comfly/x")));
        // Only the beginning is compared, because the parse failure row leaves out the parser's
        // own wording that follows.
        EXPECT_TRUE(got.starts_with(expected)) << got;
    }
}

}  // namespace
}  // namespace quorvane::ai::comfly
