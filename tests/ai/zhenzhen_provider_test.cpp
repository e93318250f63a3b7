/*
 * Tests the zhenzhen provider on two levels. The first tests feed tables of inputs straight to the
 * helpers that choose models, routes, request fields, reference bytes and answers. The
 * ZhenzhenFlow tests then run whole calls against a fake server: chat answers directly, while
 * generation and edit create a task whose id is polled until an image, a failure or the poll limit
 * ends the wait. Each flow test needs its route installed before the provider is built and a key
 * set before a call can send. Pauses go through an injected sleeper, so back-off is checked as a
 * list of durations.
 */
#include "ai/providers/zhenzhen/zhenzhen_provider.hpp"

#include <filesystem>
#include <fstream>
#include <thread>
#include <tuple>

#include <gtest/gtest.h>

#include "ai/providers/async_image/image_task_request.hpp"
#include "ai/providers/provider_list.hpp"
#include "ai/providers/zhenzhen/zhenzhen_tasks.hpp"
#include "codec/codec.hpp"
#include "image_provider_support.hpp"
#include "log/log.hpp"
#include "support/captured_records.hpp"
#include "support/multipart.hpp"
#include "support/temp_dir.hpp"
#include "text_provider_fixture.hpp"

namespace quorvane::ai::zhenzhen {
namespace {

using namespace std::chrono_literals;
using testing::CountingSleeper;
using testing::outcome;
using testing::task_request;

// The parse result is dereferenced unchecked, so the text must be valid JSON.
codec::Json json(std::string_view text) {
    return *codec::parse_json(text);
}

// Folds success and failure into one string so that a table row needs only one expected value.
// Building from iterators keeps zero bytes, which the all-zero check further down depends on.
std::string bytes_text(const base::Result<kit::HeldReference>& read) {
    return read ? std::string(read->bytes.begin(), read->bytes.end()) : "error: " + read.error();
}

TEST(ZhenzhenModels, TableSupportUpstreamAndRoute) {
    ZhenzhenProvider provider;
    EXPECT_EQ(provider.id(), "zhenzhen");
    EXPECT_EQ(provider.list_models(),
              (std::vector<std::string>{"zhenzhen/nano-banana-pro", "zhenzhen/gemini-3.1-flash-image-preview",
                                        "zhenzhen/gpt-image-2"}));
    // Anything behind the lower-case "zhenzhen/" prefix is accepted, even an empty rest, while a
    // bare name has to be a known one. The match is exact: the rejected names lack the slash,
    // differ in case, start with a blank or end in an unknown size suffix.
    for (const char* model : {"zhenzhen/x", "zhenzhen/", "nano-banana-pro-4k", "gpt-image-2", "nano-banana-hd"})
        EXPECT_TRUE(provider.supports_model(model)) << model;
    for (const char* model : {"zhenzhen", "Zhenzhen/nano-banana-pro", " nano-banana-pro", "nano-banana-pro-8k"})
        EXPECT_FALSE(provider.supports_model(model)) << model;
    EXPECT_TRUE(provider.supports_resumable_tasks());
    EXPECT_TRUE(provider.is_resumable_request(task_request("zhenzhen/x")));

    // Only the text up to the first slash is removed, so "a/b/c" becomes "b/c". Aliases and size
    // suffixes then collapse to a base name, as "nano-banana-2-2k" does to "nano-banana-pro".
    // Blanks and letter case survive, which is why " nano-banana " is not taken for the alias.
    const std::tuple<const char*, const char*> upstream[] = {
        {"zhenzhen/nano-banana-pro-4k", "nano-banana-pro"},
        {"zhenzhen/nano-banana-2-2k", "nano-banana-pro"},
        {"nano-banana", "nano-banana-pro"},
        {"zhenzhen/gemini-3.1-flash-image-preview-4k", "gemini-3.1-flash-image-preview"},
        {"zhenzhen/", "nano-banana-pro"},
        {"zhenzhen/GPT-Image-2", "GPT-Image-2"},
        {"a/b/c", "b/c"},
        {"zhenzhen/ nano-banana ", " nano-banana "},
    };
    for (const auto& [model, expected] : upstream) EXPECT_EQ(resolve_zhenzhen_upstream_model(model), expected);

    using async_image::ImageRoute;
    // Chat is chosen when size and aspect ratio are both blank, even if references are present;
    // the ideographic space U+3000 counts as blank. Once either is given, references decide
    // between edit and generation, and an empty reference list counts as none.
    const std::tuple<GenerateRequestDto, ImageRoute> routes[] = {
        {task_request("zhenzhen/gpt-image-2", " ", "\u3000"), ImageRoute::Chat},
        {task_request("x", "", "", std::vector<std::string>{"r"}), ImageRoute::Chat},
        {task_request("x", "1K"), ImageRoute::Generation},
        {task_request("x", "", "16:9"), ImageRoute::Generation},
        {task_request("x", "", "16:9", std::vector<std::string>{}), ImageRoute::Generation},
        {task_request("x", "2K", "", std::vector<std::string>{"r"}), ImageRoute::Edit},
    };
    for (const auto& [request, route] : routes) EXPECT_EQ(async_image::choose_image_route(request), route);
}

TEST(ZhenzhenTasks, SizeTierAndGenerationBodies) {
    // The size is trimmed and upper-cased before it is matched, so " 2k " gives "2K", while pixel
    // sizes give no tier. The model matters too: gpt-image-2 gets no tier in any letter case, and
    // neither does "custom-4K", although plain "custom" does.
    const std::tuple<const char*, const char*, std::optional<std::string>> tiers[] = {
        {"nano-banana-pro", " 2k ", "2K"},
        {"nano-banana-pro", "1024x1024", std::nullopt},
        {" GPT-Image-2 ", "2K", std::nullopt},
        {"custom-4K", "2K", std::nullopt},
        {"custom", "4k", "4K"},
        {"custom", "", std::nullopt},
    };
    for (const auto& [model, size, tier] : tiers) EXPECT_EQ(resolve_zhenzhen_image_size_tier(model, size), tier);

    // The two model families use different fields. For gpt-image-2, tier and ratio turn into
    // pixels (1k with 16:9 is 1536x1024), a missing size with ratio 1:4 becomes "auto", and 8k
    // leaves size out. For nano-banana-pro, an unlisted ratio such as 16:10 is dropped, and so is
    // "16:9 " with its trailing blank, although the size is trimmed.
    const std::tuple<GenerateRequestDto, const char*> bodies[] = {
        {task_request("gpt-image-2", "1k", "16:9"),
         R"({"model":"gpt-image-2","prompt":"a cat","response_format":"url","size":"1536x1024","quality":"auto"})"},
        {task_request("nano-banana-pro", "2k", "16:9"),
         R"({"model":"nano-banana-pro","prompt":"a cat","response_format":"url","image_size":"2K","aspect_ratio":"16:9"})"},
        {task_request("nano-banana-pro", "1024x1024", "16:10"),
         R"({"model":"nano-banana-pro","prompt":"a cat","response_format":"url"})"},
        {task_request("nano-banana-pro", " 2k ", "16:9 "),
         R"({"model":"nano-banana-pro","prompt":"a cat","response_format":"url","image_size":"2K"})"},
        {task_request("gpt-image-2", "", "1:4"),
         R"({"model":"gpt-image-2","prompt":"a cat","response_format":"url","size":"auto","quality":"auto"})"},
        {task_request("gpt-image-2", "8k", "16:9"),
         R"({"model":"gpt-image-2","prompt":"a cat","response_format":"url","quality":"auto"})"},
    };
    for (const auto& [request, body] : bodies) {
        std::string model = resolve_zhenzhen_upstream_model(request.model);
        // The resolved model name, not the requested one, feeds both the tier and the fields. The
        // comparison is on serialized text, so field order matters as well as content.
        auto fields =
            async_image::image_task_fields(request, model, resolve_zhenzhen_image_size_tier(model, request.size));
        EXPECT_EQ(codec::to_text(fields), body);
    }
}

TEST(ZhenzhenTasks, AnswerReaders) {
    // An image is found whatever the status says, and through up to three nested "data" levels
    // here. A blank url falls through to b64_json, which is trimmed and wrapped as a PNG data URL.
    // A url that is not a string counts as absent.
    const std::tuple<const char*, std::optional<std::string>> images[] = {
        {R"({"status":"processing","data":[{"url":"  https://x/1.png "}]})", "https://x/1.png"},
        {R"({"data":{"data":[{"b64_json":"AAA"}]}})", "data:image/png;base64,AAA"},
        {R"({"data":{"data":{"data":[{"url":" ","b64_json":" BBB "}]}}})", "data:image/png;base64,BBB"},
        {R"({"data":[{"url":7}],"x":1})", std::nullopt},
        {R"({"data":[{}]})", std::nullopt},
    };
    for (const auto& [answer, image] : images) EXPECT_EQ(extract_zhenzhen_task_image(json(answer)), image) << answer;

    // Status text is trimmed and upper-cased, so later comparisons need only one spelling. A
    // status that is not a string is passed over in favour of the one inside "data".
    EXPECT_EQ(read_zhenzhen_task_status(json(R"({"status":" success "})")), "SUCCESS");
    EXPECT_EQ(read_zhenzhen_task_status(json(R"({"status":42,"data":{"status":"queued"}})")), "QUEUED");
    EXPECT_EQ(read_zhenzhen_task_status(json(R"({"status":42})")), std::nullopt);
    // A message inside "error" beats a top-level one, and a fail_reason inside "data" beats
    // "detail". An error object holding only a status yields nothing, even with a "detail" beside
    // it.
    EXPECT_EQ(extract_zhenzhen_error_message(json(R"({"error":{"message":" no "},"message":"m"})")), "no");
    EXPECT_EQ(extract_zhenzhen_error_message(json(R"({"detail":"d","data":{"fail_reason":"f"}})")), "f");
    EXPECT_EQ(extract_zhenzhen_error_message(json(R"({"error":{"status":"s"},"detail":"d"})")), std::nullopt);
}

TEST(ZhenzhenReferences, FormsInOrderAndExtensions) {
    test::TempDir dir;
    std::ofstream(dir.path() / "a b.png") << ai::testing::picture("file-bytes");
    // Plain text under an image extension: the last row below shows that a local file is judged by
    // its content, not by its name.
    std::ofstream(dir.path() / "notes.png") << "dear diary";
    const std::string path = std::string(dir.path()) + "/a b.png";
    const std::string notes = std::string(dir.path()) + "/notes.png";
    // A source is tried as a data URL, a web or file URL, long bare base64, and otherwise a path.
    // An empty data payload and upper-case schemes end up as paths. Length separates the last two:
    // 256 letters are still a path, but one more character makes it base64, which then fails to
    // decode. A dot is outside the base64 alphabet, so the 300-character row is a path again.
    const std::tuple<std::string, std::string> rows[] = {
        {" \t ", "error: source is empty"},
        {"  data:image/png;base64,aGk=  ", "hi"},
        {"data:image/jpeg;base64,@@", "error: invalid base64 payload: "},
        {"data:image/png;base64,", "error: failed to read path \"data:image/png;base64,\": "},
        {"DATA:image/png;base64,aGk=", "error: failed to read path \"DATA:image/png;base64,aGk=\": "},
        {std::string(256, 'A'), "error: failed to read path \"" + std::string(256, 'A') + "\": "},
        {std::string(256, 'A') + "=", "error: invalid base64 payload: "},
        {std::string(300, 'A').replace(10, 1, "."), "error: failed to read path"},
        {"HTTP://x/y.png", "error: failed to read path \"HTTP://x/y.png\": "},
        {"file://" + std::string(dir.path()) + "/a%20b.png", ai::testing::picture("file-bytes")},
        {path, ai::testing::picture("file-bytes")},
        {notes, "error: failed to read path \"" + notes + "\": Reference image is not an image: " + notes},
    };
    for (const auto& [source, expected] : rows) {
        std::string got = bytes_text(read_zhenzhen_reference_bytes(source));
        // Only the start is compared, because several errors go on with text from the decoder or
        // the operating system.
        EXPECT_TRUE(got.starts_with(expected)) << source.substr(0, 40) << " -> " << got;
    }
    // "A" stands for six zero bits in base64, so 340 of them decode to 340 / 4 * 3 = 255 zero
    // bytes. This check compares the full result, length included.
    EXPECT_EQ(bytes_text(read_zhenzhen_reference_bytes(std::string(340, 'A'))), std::string(255, '\0'));

    const std::tuple<const char*, const char*> paths[] = {
        {"file:///C:/pics/a%20b.png", "C:/pics/a b.png"},
        {"file:///home/u/x.png", "/home/u/x.png"},
        {"file://C:/x.png", "C:/x.png"},
        {"file://file:///x", "/x"},
        {"file:///a%FFb", "/a%FFb"},
    };
    for (const auto& [url, expected] : paths) EXPECT_EQ(zhenzhen_file_url_to_path(url), expected);

    // Data URLs take the extension from their media type, other sources from the end of the name;
    // both ignore case, and jpeg becomes jpg. Unknown or missing extensions fall back to png. The
    // query of a web URL is not cut off, so "a.jpg?x=1" also gives png, whereas a file URL is
    // decoded first and %2E works as the dot.
    const std::tuple<const char*, const char*> extensions[] = {
        {"data:IMAGE/JPEG;base64,AAAA", "jpg"}, {"data:image/tiff;base64,AAAA", "png"},
        {"C:\\pics\\photo.JPEG", "jpg"},        {"a.tiff", "png"},
        {"file:///x/a%2Ejpg", "jpg"},           {"https://h/a.jpg?x=1", "png"},
        {" https://h/a.webp ", "webp"},         {"noext", "png"},
    };
    for (const auto& [source, extension] : extensions) EXPECT_EQ(zhenzhen_reference_extension(source), extension);
}

class ZhenzhenFlow : public testing::FakeServiceFixture {
protected:
    // Runs before the test body, so a provider built there already sees the route.
    void SetUp() override { route_to_fake({net::service_origin::zhenzhen}); }

    CountingSleeper sleeper;
};

// The three requests take the chat, generation and edit routes in turn. A key that was never set
// is an error here, unlike an empty key, which is sent (see EmptyKeyAndKeyChangesBetweenPolls).
TEST_F(ZhenzhenFlow, NoKeyFailsEveryRouteBeforeSending) {
    ZhenzhenProvider provider(sleeper);
    for (const GenerateRequestDto& request :
         {task_request("zhenzhen/x"), task_request("zhenzhen/x", "1K"),
          task_request("zhenzhen/x", "1K", "", std::vector<std::string>{"data:image/png;base64,aGk="})})
        EXPECT_EQ(provider.generate(request).error().text(), "Invalid request: API key not set");
    EXPECT_EQ(wait_for_zhenzhen_task(provider, "t").error().text(), "Invalid request: API key not set");
    EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(ZhenzhenFlow, GenerationCreatesATaskAndAnswersThePolledUrl) {
    // The blanks around the id must be trimmed, or the poll would miss the path registered below.
    server.on("POST", "/v1/images/generations", test::Reply::json(R"({"data":{"task_id":" t1 "}})"));
    // Replies for the same path are served in the order they are registered. The second one says
    // "failed" but carries an image, and the image wins over the status.
    server.on("GET", "/v1/images/tasks/t1", test::Reply::json(R"({"status":"queued"})"));
    server.on("GET", "/v1/images/tasks/t1",
              test::Reply::json(R"({"status":"failed","data":[{"url":" https://img/1 "}]})"));
    log::CapturedRecords logs;
    ZhenzhenProvider provider(sleeper);
    ASSERT_TRUE(provider.set_api_key("sk-1"));
    auto image = provider.generate(task_request("zhenzhen/nano-banana-pro-2k", "2k", "16:9"));
    ASSERT_TRUE(image) << image.error().text();
    EXPECT_EQ(*image, "https://img/1");
    // Two polls with one pause between them: the first poll goes out without waiting.
    EXPECT_EQ(sleeper.pauses(), (std::vector<std::chrono::milliseconds>{2s}));

    const test::RecordedRequest created = requests_to("/v1/images/generations").at(0);
    EXPECT_EQ(created.query, "async=true");
    EXPECT_EQ(
        created.body,
        R"({"model":"nano-banana-pro","prompt":"a cat","response_format":"url","image_size":"2K","aspect_ratio":"16:9"})");
    EXPECT_EQ(created.header("Authorization"), "Bearer sk-1");
    EXPECT_EQ(created.header("Accept"), "application/json");
    EXPECT_EQ(created.header("Content-Type"), "application/json");
    const test::RecordedRequest polled = requests_to("/v1/images/tasks/t1").at(0);
    EXPECT_EQ(polled.header("Authorization"), "Bearer sk-1");
    EXPECT_EQ(polled.header("Accept"), "application/json");
    EXPECT_EQ(requests_to("/v1/images/tasks/t1").size(), 2u);

    const std::string_view target = kZhenzhenLogTarget;
    EXPECT_TRUE(logs.contains(log::Level::Info, target,
                              "[Zhenzhen Request] model: nano-banana-pro, size: 2k, aspect_ratio: 16:9, refs: 0"));
    // The log names the fixed origin even though the request went to the fake server.
    EXPECT_TRUE(logs.contains(log::Level::Info, target,
                              "[Zhenzhen API] Async generations URL: https://api.zhenzhen.example, model: "
                              "nano-banana-pro, size: 2k, aspect_ratio: 16:9"));
    EXPECT_TRUE(logs.contains(log::Level::Info, target, "[Zhenzhen API] Response status: 200 OK"));
    EXPECT_TRUE(logs.contains(log::Level::Info, target, "[Zhenzhen API] Task ID: t1"));
}

TEST_F(ZhenzhenFlow, CreationAnswers) {
    // The key is cut out of error bodies, so "sk-9" must come back as "[redacted]". An id has to
    // be a non-blank string: 42 and blanks count as missing. When several are present, the task_id
    // inside "data" beats a top-level "id". Without an id, a message in the answer becomes the
    // error.
    const std::tuple<test::Reply, const char*> rows[] = {
        {test::Reply::text("down sk-9", 503),
         "Provider error: Zhenzhen request failed 503 Service Unavailable: down [redacted]"},
        {test::Reply::text("<html>"), "Provider error: Failed to parse Zhenzhen response: "},
        // A named task was taken, whatever message stands beside it.
        {test::Reply::json(R"({"message":"ok","task_id":"t1"})"), "t1"},
        {test::Reply::json(R"({"code":0,"msg":"success","data":{"task_id":"t-2"}})"), "t-2"},
        {test::Reply::json(R"({"msg":"quota exhausted"})"), "Provider error: quota exhausted"},
        {test::Reply::json(R"({"task_id":42})"),
         R"(Provider error: Zhenzhen async generation response missing task_id: {"task_id":42})"},
        {test::Reply::json(R"({"id":"  ","task_id":"","data":{"task_id":"  "}})"),
         "Provider error: Zhenzhen async generation response missing task_id: "},
        {test::Reply::json(R"({"id":"i-1","data":{"task_id":"d-1"}})"), "d-1"},
    };
    for (const auto& [reply, expected] : rows) {
        // A new server for each row keeps replies and request counts apart. It has to be routed
        // before row_provider is built, and being declared first it also outlives that provider.
        test::FakeHttpServer fresh;
        route({{net::service_origin::zhenzhen, &fresh}});
        ZhenzhenProvider row_provider(sleeper);
        ASSERT_TRUE(row_provider.set_api_key("sk-9"));
        fresh.on("POST", "/v1/images/generations", reply);
        auto id = submit_zhenzhen_image_task(row_provider, task_request("x", "1K"), "nano-banana-pro", false);
        std::string got = id ? *id : id.error().text();
        EXPECT_TRUE(got.starts_with(expected)) << got;
    }
}

TEST_F(ZhenzhenFlow, PollAnswers) {
    struct Row {
        test::Reply reply;
        std::string expected;
        // Rows leave this out unless the service itself reported that the task failed.
        AiErrorKind kind = AiErrorKind::Provider;
    };
    // A finished status without an image is a provider error, whereas failed and cancelled are
    // task failures. Their text comes from the answer if it has one and otherwise names the
    // status. A plain-text 404 ends the wait at once, unlike the HTML 404 in the next test.
    const Row rows[] = {
        {test::Reply::json(R"({"status":"Success"})"),
         R"(Zhenzhen task completed but response did not include image data: {"status":"Success"})"},
        {test::Reply::json(R"({"status":"failed","fail_reason":" nsfw "})"), "nsfw", AiErrorKind::TaskFailed},
        {test::Reply::json(R"({"status":"failed","fail_reason":""})"), "Task failed with status FAILED",
         AiErrorKind::TaskFailed},
        {test::Reply::json(R"({"data":{"status":"cancelled","message":"stopped"}})"), "stopped",
         AiErrorKind::TaskFailed},
        {test::Reply::json(R"({"status":42})"),
         R"(Zhenzhen task status response missing status field. Response was: {"status":42})"},
        {test::Reply::text("gone", 404), "Zhenzhen task status request failed 404 Not Found: gone"},
        {test::Reply::json(R"({"status":"DONE","data":{"data":[{"b64_json":"QUJD"}]}})"),
         "image data:image/png;base64,QUJD"},
    };
    for (const Row& row : rows) {
        test::FakeHttpServer fresh;
        route({{net::service_origin::zhenzhen, &fresh}});
        ZhenzhenProvider row_provider(sleeper);
        ASSERT_TRUE(row_provider.set_api_key("sk-z"));
        fresh.on("GET", "/v1/images/tasks/t", row.reply);
        auto image = wait_for_zhenzhen_task(row_provider, "t");
        // Success rows carry an "image " prefix in their expected text, so an image can't pass for
        // an error message or the other way round.
        if (image) {
            EXPECT_EQ("image " + *image, row.expected);
            continue;
        }
        EXPECT_TRUE(image.error().message.starts_with(row.expected)) << image.error().message;
        EXPECT_EQ(image.error().kind, row.kind) << row.expected;
        // Exactly one request shows that the answer was final and was not polled again.
        EXPECT_EQ(fresh.request_count(), 1u) << row.expected;
    }
    EXPECT_TRUE(sleeper.pauses().empty());
}

TEST_F(ZhenzhenFlow, AnswersThatNeedAnotherPollDoNotEndTheWait) {
    // Three answers in a row that settle nothing: a dropped connection, a body that is not JSON,
    // and a 404 with an HTML page. The wait must survive all of them to reach the image.
    server.on("GET", "/v1/images/tasks/t", test::Reply::drop());
    server.on("GET", "/v1/images/tasks/t", test::Reply::text("nope"));
    server.on("GET", "/v1/images/tasks/t", test::Reply::text("<html>not found</html>", 404));
    server.on("GET", "/v1/images/tasks/t", test::Reply::json(R"({"status":"DONE","data":{"data":[{"url":"u"}]}})"));
    ZhenzhenProvider provider(sleeper);
    ASSERT_TRUE(provider.set_api_key("sk-z"));
    EXPECT_EQ(outcome(wait_for_zhenzhen_task(provider, "t")), "u");
    // The pause doubles with each consecutive failed poll. Polls that return a valid but
    // unfinished status stay at 2s, as the next test shows.
    EXPECT_EQ(sleeper.pauses(), (std::vector<std::chrono::milliseconds>{2s, 4s, 8s}));
}

TEST_F(ZhenzhenFlow, TimesOutAfter150PollsAnd150Pauses) {
    // The last registered reply keeps answering, so this single one serves all 150 polls.
    server.on("GET", "/v1/images/tasks/t", test::Reply::json(R"({"status":"queued"})"));
    ZhenzhenProvider provider(sleeper);
    ASSERT_TRUE(provider.set_api_key("sk-z"));
    EXPECT_EQ(wait_for_zhenzhen_task(provider, "t").error().text(),
              "Provider error: Zhenzhen task timed out after 150 retries");
    EXPECT_EQ(server.request_count(), 150u);
    // There is a pause after the last poll too, which makes 150 * 2s = 300s of waiting before the
    // timeout is reported.
    EXPECT_EQ(sleeper.pauses(), std::vector<std::chrono::milliseconds>(150, 2s));
}

TEST_F(ZhenzhenFlow, TaskIdIsPolledAsOneEncodedSegment) {
    server.on("GET", "/v1/images/tasks/*", test::Reply::json(R"({"data":[{"url":"u"}]})"));
    ZhenzhenProvider provider(sleeper);
    ASSERT_TRUE(provider.set_api_key("sk-z"));
    // Both ids would change the request path if they were pasted in raw: the first through its
    // slashes and question mark, the second as a parent-directory segment.
    for (const char* id : {"a/../b?x=1", ".."}) ASSERT_TRUE(wait_for_zhenzhen_task(provider, id));
    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 2u);
    // The raw target is compared because it keeps the escapes. Dots stay as they are inside a
    // longer segment, but a segment that is only ".." has to be escaped, or URL normalisation
    // could remove it.
    EXPECT_EQ(seen[0].target, "/v1/images/tasks/a%2F..%2Fb%3Fx%3D1");
    EXPECT_EQ(seen[1].target, "/v1/images/tasks/%2E%2E");
}

TEST_F(ZhenzhenFlow, EditSendsEveryReferenceAsAFilePart) {
    test::TempDir dir;
    // FF D8 FF is the JPEG signature, which lets the file pass the content check. A hex escape
    // runs on over following hex digits, so the text after it must not begin with one; "j" ends
    // it.
    std::ofstream(dir.path() / "b.JPEG") << "\xff\xd8\xffjpeg-bytes";
    server.on("POST", "/v1/images/edits", test::Reply::json(R"({"task_id":"e1"})"));
    server.on("GET", "/v1/images/tasks/e1", test::Reply::json(R"({"data":[{"url":"done"}]})"));
    log::CapturedRecords logs;
    ZhenzhenProvider provider(sleeper);
    ASSERT_TRUE(provider.set_api_key("sk-z"));
    auto image = provider.generate(
        task_request("zhenzhen/gpt-image-2", "1024x768", "",
                     std::vector<std::string>{"data:image/png;base64,aGk=", std::string(dir.path() / "b.JPEG")}));
    ASSERT_TRUE(image) << image.error().text();

    const test::RecordedRequest edit = requests_to("/v1/images/edits").at(0);
    EXPECT_EQ(edit.query, "async=true");
    EXPECT_EQ(edit.header("Authorization"), "Bearer sk-z");
    EXPECT_EQ(edit.header("Accept"), "application/json");
    auto parts = test::read_multipart(edit);
    ASSERT_TRUE(parts);
    // Five text fields come first, then one part for each of the two references, in request order.
    ASSERT_EQ(parts->size(), 7u);
    const std::tuple<const char*, const char*> fields[] = {{"model", "gpt-image-2"},
                                                           {"prompt", "a cat"},
                                                           {"response_format", "url"},
                                                           {"size", "1024x768"},
                                                           {"quality", "auto"}};
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_EQ((*parts)[i].name, std::get<0>(fields[i]));
        EXPECT_EQ((*parts)[i].bytes, std::get<1>(fields[i]));
        EXPECT_FALSE((*parts)[i].file_name);
    }
    // File names count from 1, and their extension is the normalised one, so "b.JPEG" is sent as
    // "image_2.jpg".
    const std::tuple<const char*, const char*, const char*> files[] = {
        {"image_1.png", "image/png", "hi"}, {"image_2.jpg", "image/jpeg", "\xff\xd8\xffjpeg-bytes"}};
    for (std::size_t i = 0; i < 2; ++i) {
        const test::FormPart& part = (*parts)[5 + i];
        EXPECT_EQ(part.name, "image");
        EXPECT_EQ(part.file_name, std::get<0>(files[i]));
        EXPECT_EQ(part.content_type, std::get<1>(files[i]));
        EXPECT_EQ(part.bytes, std::get<2>(files[i]));
    }
    // 2 bytes of "hi" plus 3 signature bytes and 10 of text make 15.
    EXPECT_TRUE(logs.contains(log::Level::Info, kZhenzhenLogTarget,
                              "images: 2, upload_bytes: 15, image_parts: #1:png:2 bytes, #2:jpg:13 bytes"));
}

TEST_F(ZhenzhenFlow, AnUnreadableReferenceSendsNothing) {
    // Downloads go to a server of their own, so that they don't add to the request count of the
    // service.
    test::FakeHttpServer images;
    images.on("GET", "/missing.png", test::Reply::text("<html>not here</html>", 404));
    ZhenzhenProvider provider(sleeper);
    ASSERT_TRUE(provider.set_api_key("sk-z"));
    auto failed = provider.generate(task_request(
        "zhenzhen/x", "1K", "", std::vector<std::string>{"data:image/png;base64,aGk=", images.url("/missing.png")}));
    // The first reference is readable, yet nothing is sent: all references are read before the
    // request goes out. The position in the message counts from 1.
    EXPECT_EQ(failed.error().text(),
              "Invalid request: Failed to read image 2: failed to download image: HTTP 404 Not Found");
    failed = provider.generate(task_request("zhenzhen/x", "1K", "", std::vector<std::string>{"/no/such.png"}));
    EXPECT_EQ(
        failed.error().text(),
        "Invalid request: Failed to read image 1: failed to read path \"/no/such.png\": No such file or directory "
        "(os error 2)");
    EXPECT_EQ(server.request_count(), 0u);

    images.on("GET", "/ok.png", test::Reply::bytes("png!", "image/png"));
    EXPECT_EQ(bytes_text(read_zhenzhen_reference_bytes(" " + images.url("/ok.png") + " ")), "png!");
}

TEST_F(ZhenzhenFlow, ChatBodiesAndAnswers) {
    test::TempDir dir;
    std::ofstream(dir.path() / "a.jpg") << "\xff\xd8\xffhi";
    ZhenzhenProvider provider(sleeper);
    ASSERT_TRUE(provider.set_api_key("sk-z"));

    server.on("POST", "/v1/chat/completions",
              test::Reply::json(R"({"choices":[{"message":{"content":"  hello  "}}]})"));
    EXPECT_EQ(provider.generate(task_request("zhenzhen/gpt-image-2")), "hello");
    // A blank size and ratio select chat despite the references. Chat sends only the part after
    // the last slash, "c", where the upstream model helper would give "b/c".
    GenerateRequestDto with_images =
        task_request("a/b/c", " ", "",
                     std::vector<std::string>{" https://h/x.png ", "data:whatever", std::string(dir.path() / "a.jpg")});
    EXPECT_EQ(provider.generate(with_images), "hello");
    auto sent = requests_to("/v1/chat/completions");
    ASSERT_EQ(sent.size(), 2u);
    // Without references the content is a plain string; with them it becomes a list of typed
    // parts, the prompt first.
    EXPECT_EQ(sent[0].body, R"({"messages":[{"content":"a cat","role":"user"}],"model":"gpt-image-2","stream":false})");
    // Web and data URLs are passed on as given apart from trimming, so "data:whatever" is not
    // decoded. Only the local file is read and inlined: the bytes FF D8 FF and "hi" encode to
    // "/9j/aGk=".
    EXPECT_EQ(sent[1].body,
              R"({"messages":[{"content":[{"text":"a cat","type":"text"},)"
              R"({"image_url":{"url":"https://h/x.png"},"type":"image_url"},)"
              R"({"image_url":{"url":"data:whatever"},"type":"image_url"},)"
              R"({"image_url":{"url":"data:image/jpeg;base64,/9j/aGk="},"type":"image_url"}],"role":"user"}],)"
              R"("model":"c","stream":false})");
    EXPECT_EQ(sent[0].header("Accept"), "application/json");
    EXPECT_EQ(sent[0].header("Content-Type"), "application/json");

    // The body is examined before the HTTP status: a 500 with a message reports the message, one
    // that can't be parsed reports that, and only an empty object falls back to the status line.
    // Empty content gives way to the refusal, which counts as an error. Text parts are joined by
    // newlines, and blank ones are skipped.
    const std::tuple<test::Reply, const char*> answers[] = {
        {test::Reply::json(R"({"error":{"message":" quota "}})", 500), "Provider error: quota"},
        {test::Reply::text("<html>", 500), "Provider error: Failed to parse Zhenzhen chat response: "},
        {test::Reply::json("{}", 500), "Provider error: Zhenzhen chat request failed 500 Internal Server Error: {}"},
        {test::Reply::json(R"({"choices":[{"message":{"content":"","refusal":"no way"}}]})"), "Provider error: no way"},
        {test::Reply::json(R"({"choices":[]})"),
         R"(Provider error: Zhenzhen chat response did not include text data: {"choices":[]})"},
        {test::Reply::json(R"({"choices":[{"message":{"content":[{"text":"a"},{"text":" "},{"text":"b"}]}}]})"),
         "a\nb"},
        {test::Reply::json(R"({"data":{"text":" deep "}})"), "deep"},
    };
    for (const auto& [reply, expected] : answers) {
        test::FakeHttpServer fresh;
        route({{net::service_origin::zhenzhen, &fresh}});
        ZhenzhenProvider row_provider(sleeper);
        ASSERT_TRUE(row_provider.set_api_key("sk-z"));
        fresh.on("POST", "/v1/chat/completions", reply);
        auto text = row_provider.generate(task_request("zhenzhen/x"));
        std::string got = text ? *text : text.error().text();
        EXPECT_TRUE(got.starts_with(expected)) << got;
    }

    test::FakeHttpServer untouched;
    route({{net::service_origin::zhenzhen, &untouched}});
    auto missing = provider.generate(task_request("zhenzhen/x", "", "", std::vector<std::string>{"  "}));
    // On the chat route the read error comes without the "Failed to read image 1" wording that the
    // edit route adds.
    EXPECT_EQ(missing.error().text(), "Invalid request: source is empty");
    EXPECT_EQ(untouched.request_count(), 0u);
}

// Sets a new key during the first pause, as a user might while a task runs.
class KeySwappingSleeper final : public kit::Sleeper {
public:
    bool pause(std::chrono::milliseconds) const override { return provider->set_api_key("second").has_value(); }
    // Not owned, and null until the test fills it in. The provider takes the sleeper in its
    // constructor, so the link back can only be made afterwards, and must be made before the first
    // pause.
    const AiProvider* provider = nullptr;
};

TEST_F(ZhenzhenFlow, EmptyKeyAndKeyChangesBetweenPolls) {
    // The unfinished status forces the one pause in which the key is swapped. The second poll must
    // then carry the new key, which shows that the key is read for each poll and not once per
    // wait.
    server.on("GET", "/v1/images/tasks/t", test::Reply::json(R"({"status":"running"})"));
    server.on("GET", "/v1/images/tasks/t", test::Reply::json(R"({"data":[{"url":"u"}]})"));
    KeySwappingSleeper swapping;
    ZhenzhenProvider provider(swapping);
    swapping.provider = &provider;
    ASSERT_TRUE(provider.set_api_key(""));
    ASSERT_TRUE(wait_for_zhenzhen_task(provider, "t"));
    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].header("Authorization"), "Bearer");  // "Bearer " with nothing after the blank
    EXPECT_EQ(seen[1].header("Authorization"), "Bearer second");
}

TEST_F(ZhenzhenFlow, CallsSideBySideShareTheProvider) {
    // Each reply is derived from its request, so a mix-up between calls would show in the result:
    // prompt "p3" becomes task "p3", whose poll returns "img-p3".
    server.on("POST", "/v1/images/generations", [](const test::RecordedRequest& request) {
        auto body = *codec::parse_json(request.body);
        return test::Reply::json(R"({"task_id":")" + body["prompt"].get<std::string>() + R"("})");
    });
    server.on("GET", "/v1/images/tasks/*", [](const test::RecordedRequest& request) {
        // "/v1/images/tasks/" is 17 characters long, so what remains is the task id. The image is
        // there on the first poll, so no thread has to pause.
        return test::Reply::json(R"({"data":[{"url":"img-)" + request.path.substr(17) + R"("}]})");
    });
    auto provider = build_provider_list();
    std::shared_ptr<AiProvider> zhenzhen;
    for (auto& entry : provider)
        if (entry->id() == "zhenzhen") zhenzhen = entry;
    ASSERT_TRUE(zhenzhen);
    ASSERT_TRUE(zhenzhen->set_api_key("sk-z"));
    // Sized before the threads start and never resized, so each thread can write its own element
    // without a lock.
    std::vector<std::string> results(6);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < results.size(); ++i)
        threads.emplace_back([&, i] {
            GenerateRequestDto request = task_request("zhenzhen/nano-banana-pro", "1K");
            request.prompt = "p" + std::to_string(i);
            auto out = zhenzhen->generate(request);
            results[i] = out ? *out : out.error().text();
        });
    // Joining first makes every write to results visible to the checks below.
    for (auto& thread : threads) thread.join();
    for (std::size_t i = 0; i < results.size(); ++i) EXPECT_EQ(results[i], "img-p" + std::to_string(i));
}

}  // namespace
}  // namespace quorvane::ai::zhenzhen
