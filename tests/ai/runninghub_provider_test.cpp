/*
 * Checks the RunningHub image provider from its pure parts up to whole exchanges with a fake HTTP
 * server. The early tests feed literal JSON, paths and URLs to the parsing and building functions,
 * and the outcome and prepared helpers flatten results to strings so that tables can compare plain
 * text. The RunningHubFlow tests queue replies per route, and the provider consumes them in order,
 * so the order of server.on calls has to match the order of provider calls below them. Flow tests
 * then look at the recorded requests, the log records, the pauses of a shared sleeper and the
 * memory budget.
 */
#include "ai/providers/runninghub/runninghub_provider.hpp"

#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "ai/providers/runninghub/runninghub_references.hpp"
#include "ai/providers/runninghub/runninghub_requests.hpp"
#include "base/memory_budget.hpp"
#include "codec/codec.hpp"
#include "image/base64.hpp"
#include "image_provider_support.hpp"
#include "log/log.hpp"
#include "support/captured_records.hpp"
#include "support/temp_dir.hpp"
#include "text_provider_fixture.hpp"

namespace quorvane::ai::runninghub {
namespace {

using namespace std::chrono_literals;
using ai::testing::image_request;
using test::Reply;
using State = ResumableTaskPoll::State;

// What upload_image puts into the submission once the body is written.
base::Result<std::string> prepared(std::string_view source) {
    // The text goes through body.write and is parsed back, so a table row compares the string a
    // JSON reader would get, not the value upload_image returned before the write.
    kit::InlineBody body({}, base::memory_wait_deadline());
    auto text = upload_image(source, body);
    // Takes the bare message and not text(), so expected errors in the tables lack the "Invalid
    // request: " kind prefix that RequestFailures sees for the same failures.
    if (!text) return base::fail(text.error().message);
    auto written = body.write(codec::Json(std::move(*text)));
    if (!written) return base::fail(written.error().text());
    return codec::parse_json(**written)->get<std::string>();
}

// A malformed literal records a test failure and yields a default Json instead of dereferencing an
// empty result, so the remaining rows of a table still run.
codec::Json json(std::string_view text) {
    auto parsed = codec::parse_json(text);
    EXPECT_TRUE(parsed) << text;
    return parsed ? *parsed : codec::Json();
}

// Folds the three possible ends of a submission into one string: error text, "completed" with the
// output, or "pending" with the task id. task() is dereferenced only once completion() has come
// back null.
std::string outcome(const Result<ResumableTaskSubmission>& submitted) {
    if (!submitted) return submitted.error().text();
    if (const auto* done = submitted->completion()) return "completed " + done->output;
    return "pending " + submitted->task()->external_task_id;
}

// A task the service reports as failed is a readable poll and gives "failed ...", while an answer
// that can't be interpreted is an error and gives its text. The tables rely on that difference.
std::string outcome(const Result<ResumableTaskPoll>& polled) {
    if (!polled) return polled.error().text();
    switch (polled->state) {
        case State::Running: return "running";
        case State::Succeeded: return "succeeded " + polled->output;
        case State::Failed: return "failed " + polled->message;
    }
    // Reached only for a state outside the three cases. The switch has no default, so a compiler
    // that warns on unhandled enumerators can point here when State grows.
    return "";
}

// The default model maps to the /edit endpoint, which is the route most flow tests register. Tests
// of the image-to-image route have to pass the flash model.
GenerateRequestDto edit_request(std::vector<std::string> references,
                                std::string model = "runninghub/rhart-image-n-pro") {
    GenerateRequestDto request = image_request(std::move(model));
    request.reference_images = std::move(references);
    return request;
}

TEST(RunningHubModels, TableAndClaims) {
    RunningHubProvider provider;
    EXPECT_EQ(provider.list_models(),
              (std::vector<std::string>{"runninghub/rhart-image-n-pro", "runninghub/rhart-image-n-g31-flash"}));
    // Whatever follows the exact prefix "runninghub/" is claimed, even nothing. Without the prefix
    // the name has to match a table entry exactly, so a different case, a shortened name or a
    // trailing space is refused.
    for (const char* model : {"runninghub/", "runninghub/anything", "rhart-image-n-pro", "rhart-image-n-g31-flash"})
        EXPECT_TRUE(provider.supports_model(model)) << model;
    for (const char* model : {"RunningHub/rhart-image-n-pro", "rhart-image-n", "rhart-image-n-pro "})
        EXPECT_FALSE(provider.supports_model(model)) << model;
    EXPECT_TRUE(provider.supports_resumable_tasks());
    // The model "x" is not a RunningHub name, which shows that the answer does not depend on the
    // model being claimed.
    EXPECT_TRUE(provider.is_resumable_request(image_request("x")));
    EXPECT_EQ(runninghub_endpoint_for_model("runninghub/rhart-image-n-g31-flash"),
              "/openapi/v2/rhart-image-n-g31-flash/image-to-image");
    // An unlisted name falls back to the pro edit path, so "runninghub/other", which the provider
    // claims, still has somewhere to be posted.
    for (const char* model : {"runninghub/rhart-image-n-pro", "rhart-image-n-pro", "runninghub/other"})
        EXPECT_EQ(runninghub_endpoint_for_model(model), "/openapi/v2/rhart-image-n-pro/edit") << model;
}

TEST(RunningHubAnswers, SubmissionAndStatusTables) {
    // Immediate completion needs the exact status SUCCESS and an array whose entry has a URL, and
    // it wins over a task id in the same answer. Otherwise the trimmed taskId makes the task
    // pending: lowercase "success" with a URL gives "pending t2". A numeric or blank taskId counts
    // as missing.
    const std::pair<const char*, const char*> submissions[] = {
        {R"({"status":"SUCCESS","results":[{"url":" img-1 "}],"taskId":"t"})", "completed img-1"},
        {R"({"status":"SUCCESS","results":[],"taskId":" t1 "})", "pending t1"},
        {R"({"status":"success","results":[{"url":"u"}],"taskId":"t2"})", "pending t2"},
        {R"({"status":"SUCCESS","results":{"0":{"url":"u"}},"taskId":"t3"})", "pending t3"},
        {R"({"taskId":7})", "Provider error: RunningHub response missing taskId"},
        {R"({"taskId":"  "})", "Provider error: RunningHub response missing taskId"},
    };
    for (const auto& [answer, expected] : submissions)
        EXPECT_EQ(outcome(read_runninghub_submission(json(answer))), expected) << answer;

    // Only the first result counts: a blank URL there is an error although the second entry has a
    // usable one. A string errorMessage is passed on untouched, even when empty or padded, and
    // "Unknown error" stands in when it is absent or not a string. An absent status is reported as
    // UNKNOWN.
    const std::pair<const char*, const char*> statuses[] = {
        {R"({"status":"SUCCESS","results":[{"url":"https://o/1.png"}]})", "succeeded https://o/1.png"},
        {R"({"status":"SUCCESS","results":[{"url":" "},{"url":"https://o/2.png"}]})",
         "Provider error: RunningHub task succeeded but no result URL"},
        {R"({"status":"FAILED"})", "failed Unknown error"},
        {R"({"status":"FAILED","errorMessage":""})", "failed "},
        {R"({"status":"FAILED","errorMessage":" nsfw "})", "failed  nsfw "},
        {R"({"status":"FAILED","errorMessage":5})", "failed Unknown error"},
        {R"({"status":"QUEUED"})", "running"},
        {R"({"status":"RUNNING"})", "running"},
        {R"({"status":"success"})", "Provider error: RunningHub unknown status: success"},
        {R"({})", "Provider error: RunningHub unknown status: UNKNOWN"},
    };
    for (const auto& [answer, expected] : statuses)
        EXPECT_EQ(outcome(read_runninghub_status(json(answer))), expected) << answer;

    // nullopt means the answer carries no error. That holds for "0", for a blank code and for a
    // number such as 1001, since only string codes are read. Unlike the status message above, code
    // and message are trimmed here, and a blank message becomes "Unknown error".
    const std::pair<const char*, std::optional<std::string>> codes[] = {
        {R"({"errorCode":"0","errorMessage":"x"})", std::nullopt},
        {R"({"errorCode":" ","errorMessage":"x"})", std::nullopt},
        {R"({"errorCode":1001,"errorMessage":"x"})", std::nullopt},
        {R"({"errorCode":" E1 ","errorMessage":"  "})", "Unknown error (errorCode E1)"},
        {R"({"errorCode":"E2","errorMessage":" no credit "})", "no credit (errorCode E2)"},
    };
    for (const auto& [answer, expected] : codes)
        EXPECT_EQ(runninghub_error_code_message(json(answer)), expected) << answer;
}

TEST(RunningHubRequests, SubmissionBodies) {
    GenerateRequestDto request = image_request("runninghub/rhart-image-n-pro", "a \"cat\"");
    // Comparing the serialized text, not parsed values, also pins the key order and the escaping
    // of the quotes in the prompt. The request's size travels as "resolution".
    EXPECT_EQ(
        codec::to_text(build_runninghub_submit_body(request, {"https://a", "data:image/png;base64,QQ=="})),
        R"({"imageUrls":["https://a","data:image/png;base64,QQ=="],"prompt":"a \"cat\"","aspectRatio":"16:9","resolution":"2k"})");
    // The two empty fields behave differently: an empty aspect ratio drops its key, while an empty
    // size is still sent as "resolution":"".
    request.aspect_ratio.clear();
    request.size.clear();
    EXPECT_EQ(codec::to_text(build_runninghub_submit_body(request, {"u"})),
              R"({"imageUrls":["u"],"prompt":"a \"cat\"","resolution":""})");
}

TEST(RunningHubReferences, FormsAndTexts) {
    test::TempDir dir;
    const std::filesystem::path pictures = dir.path() / "My Pictures";
    std::filesystem::create_directories(pictures);
    std::ofstream(pictures / "b.jpg", std::ios::binary) << "\xff\xd8\xffJPG";
    // The explicit length of 7 keeps the NUL inside the TIFF signature. Streamed as a plain C
    // string, the file would end after "II*" and the expected Base64 would not match.
    std::ofstream(dir.path() / "a.TIF", std::ios::binary) << std::string_view("II*\0TIF", 7);
    std::ofstream(dir.path() / "photo", std::ios::binary) << ai::testing::picture("P");
    // An image extension over plain text: the row for this file expects a refusal, so the content
    // decides and not the name.
    std::ofstream(dir.path() / "notes.png", std::ios::binary) << "dear diary";
    const std::string base = dir.path().string();
    // The expected message quotes this source only up to the last x, so a shortened source ends on
    // a whole character instead of inside the three bytes of "日".
    const std::string long_asset = "asset://" + std::string(40, 'x') + "日本語";  // bytes 48 to 50 are "日"
    // Up to 256 characters the text is tried as a path, although 256 is a multiple of four and
    // would decode as Base64. As a single file name it is over the Linux limit of 255 bytes, hence
    // the "File name too long" error.
    const std::string raw256(256, 'A');
    // Long enough to be taken as raw Base64 instead of a path. The length is 260, a multiple of
    // four, so it decodes without padding.
    const std::string raw257(260, 'A');
    const std::string prefix = "Failed to read reference image for RunningHub request: ";
    const std::pair<std::string, std::string> rows[] = {
        {" `https://web/a.png` ", "https://web/a.png"},
        {"data:image/none", "data:image/none"},
        {" ` " + (dir.path() / "a.TIF").string() + " ` ", "data:image/tiff;base64,SUkqAFRJRg=="},
        {"file://" + base + "/My%20Pictures/b.jpg", "data:image/jpeg;base64,/9j/SlBH"},
        {base + "/photo", "data:image/png;base64,iVBORw0KGgpQ"},
        {base + "/notes.png", prefix + "failed to read path \"" + base +
                                  "/notes.png\": Reference image is not an image: " + base + "/notes.png"},
        {"/proc/self/environ", prefix + "failed to read path \"/proc/self/environ\": Reference image is not an image"},
        {"data:application/octet-stream;base64,QUJD", "data:image/png;base64,QUJD"},
        {raw257, "data:image/png;base64," + raw257},
        {raw256, prefix + "failed to read path \"" + raw256 + "\": File name too long (os error 36)"},
        {"  ", prefix + "source is empty"},
        {"data:x;base64,QUJ", prefix + "invalid data URL payload: "},
        {std::string(128, 'A') + "=" + std::string(131, 'A'), prefix + "invalid base64 payload: "},
        {"HTTPS://x/y.png", prefix + "failed to read path \"HTTPS://x/y.png\": No such file or directory"},
        {"app://page/x.png", prefix + "Unsupported protocol in image source: app://page/x.png. Expected file://, "
                                      "http://, https://, data:, or local path."},
        {long_asset, prefix + "Unsupported protocol in image source: asset://" + std::string(40, 'x') +
                         ". Expected file://, http://, https://, data:, or local path."},
    };
    for (const auto& [source, expected] : rows) {
        auto text = prepared(source);
        std::string got = text ? *text : text.error();
        // Matching only the start lets rows leave out the tail, such as the decoder's own detail
        // after "invalid base64 payload: ". A success row therefore does not prove that nothing
        // follows the expected text.
        EXPECT_TRUE(got.starts_with(expected)) << source.substr(0, 60) << " gave " << got.substr(0, 200);
    }

    // The extension is trimmed and lowercased, beyond ASCII too, as the full-width row shows. A
    // name without one, a dotfile and a trailing dot give "png". File URLs and backslash paths are
    // accepted as well.
    const std::pair<const char*, const char*> extensions[] = {
        {"/p/a.JPEG", "jpeg"},
        {"/p/.hidden", "png"},
        {"/p/photo", "png"},
        {"C:\\img\\a.PNG", "png"},
        {"/p/a. Tiff ", "tiff"},
        {"/p/a.ＰＮＧ", "ｐｎｇ"},
        {"file:///C:/x/%C3%80.WEBP", "webp"},
        {"/p/a.", "png"},
    };
    for (const auto& [source, extension] : extensions)
        EXPECT_EQ(detect_runninghub_reference_extension(source), extension) << source;
    // Case and surrounding spaces don't matter, and unrecognised extensions get image/png. The
    // full-width "ｐｎｇ" differs from ASCII "png", so it ends up there through the fallback.
    for (const auto& [extension, mime] : {std::pair{"JPG", "image/jpeg"},
                                          {" tif ", "image/tiff"},
                                          {"tiff", "image/tiff"},
                                          {"avif", "image/avif"},
                                          {"ｐｎｇ", "image/png"},
                                          {"", "image/png"}})
        EXPECT_EQ(runninghub_mime_for_extension(extension), mime) << extension;
    // Percent escapes are decoded and the slash before a drive letter is dropped. The
    // My%20Pictures row above keeps its leading slash, since no drive letter follows it.
    EXPECT_EQ(runninghub_file_url_to_path("file:///C:/My%20Pictures/b.jpg"), "C:/My Pictures/b.jpg");
}

TEST(RunningHubReferences, TenMebibytesPassOneByteMoreFails) {
    test::TempDir dir;
    const std::filesystem::path at_limit = dir.path() / "limit.png";
    const std::filesystem::path over = dir.path() / "over.png";
    for (const auto& [path, size] :
         {std::pair{at_limit, kMaxReferenceBytes}, std::pair{over, kMaxReferenceBytes + 1}}) {
        // The temporary stream closes at the end of this statement, so the signature is on disk
        // before resize_file pads the file with zeros. Without the signature the file would not be
        // recognised as an image and the size limit would not be what is tested.
        std::ofstream(path, std::ios::binary) << ai::testing::kPngSignature;
        std::filesystem::resize_file(path, size);
    }
    auto ok = prepared(at_limit.string());
    ASSERT_TRUE(ok) << ok.error();
    // The eight signature bytes encode to "iVBORw0KGgo" and the zero padding continues as a run of
    // A.
    EXPECT_TRUE(ok->starts_with("data:image/png;base64,iVBORw0KGgoAAAA"));
    // The limit is 10 * 1024 * 1024 = 10485760 bytes, so one more gives the 10485761 in the
    // message. This error comes without the "Failed to read reference image" prefix.
    EXPECT_EQ(prepared(over.string()).error(), "RunningHub reference image exceeds 10MB limit: 10485761 bytes");
}

class RunningHubFlow : public ai::testing::FakeServiceFixture {
protected:
    // Sends traffic for the RunningHub origin to the fake server, so the providers under test keep
    // their normal endpoints; the log still names the real host.
    void SetUp() override { route_to_fake({net::service_origin::runninghub}); }
    // Each call builds a new provider, so a test that calls it twice also shows that nothing
    // needed for the second step lives in the first object.
    std::unique_ptr<RunningHubProvider> keyed() {
        auto provider = std::make_unique<RunningHubProvider>(sleeper);
        (void)provider->set_api_key("rh-key");
        return provider;
    }
    // Shared by the providers of one test, so pauses() covers the waits of all of them together.
    ai::testing::CountingSleeper sleeper;
};

// Two references decoded for one body, room for one: the second's decode
// never waits while the first is held. The body gives everything back and
// waits for the whole holding nothing, then goes once others let go.
TEST_F(RunningHubFlow, ASecondDecodeWaitsHoldingNothing) {
    server.on("POST", "/openapi/v2/rhart-image-n-pro/edit", Reply::json(R"({"taskId":"t","status":"QUEUED"})"));
    // picture() puts the eight-byte PNG signature in front, so the total is exactly 1 MiB.
    const std::string bytes = ai::testing::picture(std::string((1 << 20) - 8, 'p'));
    const std::string reference =
        "data:application/octet-stream;base64," + image::base64_encode(kit::Bytes(bytes.begin(), bytes.end()));
    // Taken before the test reserves anything, so the later checks hold whatever the process
    // already has charged to the budget.
    const std::uint64_t before = base::memory_budget_held();
    // One decoded reference with its Base64 and the body's shape, not two.
    const std::uint64_t room = bytes.size() * 7 / 3 + (256 << 10);
    // Leaves exactly room bytes free. One decoded reference plus its Base64 takes 1 + 4/3 = 7/3 of
    // its size, here 2446677 bytes, and the 256 KiB on top bring room to 2708821.
    auto others =
        base::reserve_memory(base::memory_budget_bytes() - before - room, "others", {}, base::memory_wait_deadline());
    ASSERT_TRUE(others);
    const std::uint64_t held_by_others = others->bytes();
    // A successful submission writes an empty string, so this starting value tells success apart
    // from a thread that never got that far.
    std::string outcome_text = "not run";
    // The submission blocks until the other share is released, so it needs its own thread. The
    // main thread reads outcome_text only after join, which is why no lock guards it.
    std::thread road([&] {
        auto submitted = keyed()->submit_resumable_task(edit_request({reference, reference}));
        outcome_text = submitted ? std::string() : submitted.error().text();
    });
    // Long after the first decode: the road waits, and holds nothing.
    std::this_thread::sleep_for(1s);
    // Has to stay an EXPECT: a fatal assertion would return while the thread is still joinable,
    // and destroying a joinable std::thread terminates the process.
    EXPECT_EQ(base::memory_budget_held(), before + held_by_others);
    *others = base::MemoryShare();
    // The share has to be released before this join, otherwise both threads would wait on each
    // other.
    road.join();
    EXPECT_EQ(outcome_text, "");
    const auto requests = server.requests();
    // The wait happens before anything is sent: one request arrives, and it carries both
    // references.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ((*codec::parse_json(requests[0].body))["imageUrls"].size(), 2u);
    EXPECT_EQ(base::memory_budget_held(), before);
}

TEST_F(RunningHubFlow, SubmitThenPollInAnotherProvider) {
    server.on("POST", "/openapi/v2/rhart-image-n-pro/edit", Reply::json(R"({"taskId":" task-9 ","status":"QUEUED"})"));
    server.on("POST", "/openapi/v2/query", Reply::json(R"({"status":"RUNNING"})"));
    server.on("POST", "/openapi/v2/query",
              Reply::json(R"({"status":"SUCCESS","results":[{"url":"https://out/1.png"}]})"));
    log::CapturedRecords logs;
    std::vector<std::string> references(12, "https://web/a.png");
    // Sits within the first ten references, so it uses up one of the ten places. The eleventh does
    // not move up to replace it, which leaves nine.
    references[1] = "/no/such.png";
    auto submitted = keyed()->submit_resumable_task(edit_request(references));
    ASSERT_TRUE(submitted) << submitted.error().text();
    EXPECT_EQ(submitted->task()->external_task_id, "task-9");
    // No metadata is handed out with the task, so the id alone has to be enough to resume it. The
    // polls below pass unrelated metadata and then none.
    EXPECT_FALSE(submitted->task()->external_task_meta);

    auto later = keyed();  // a new process knows only the stored task id
    EXPECT_EQ(outcome(later->poll_resumable_task(" task-9 ", codec::Json{{"ignored", true}})), "running");
    EXPECT_EQ(outcome(later->poll_resumable_task(" task-9 ", std::nullopt)), "succeeded https://out/1.png");
    // Submitting and polling once don't sleep; the waiting between queries belongs to generate.
    EXPECT_TRUE(sleeper.pauses().empty());

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer rh-key");
    EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
    const codec::Json body = *codec::parse_json(requests[0].body);
    EXPECT_EQ(body["imageUrls"].size(), 9u);  // ten taken, the failed one dropped
    // The submission trims the id it receives, but a poll sends the caller's id exactly as given,
    // spaces included.
    EXPECT_EQ(requests[1].body, R"({"taskId":" task-9 "})");
    const std::string target = "quorvane_lib::ai::providers::runninghub";
    // The logged count is what the caller passed, before the cut to ten, and the image number in
    // the next record counts from zero.
    EXPECT_TRUE(logs.contains(log::Level::Info, target, "[RunningHub] Processing 12 reference images"));
    EXPECT_TRUE(logs.contains(log::Level::Info, target, "[RunningHub] Image 1 prepare failed"));
    EXPECT_TRUE(logs.contains(log::Level::Info, target, "[RunningHub] Submitting task to: https://www.runninghub.cn"));
    EXPECT_TRUE(logs.contains(log::Level::Info, target, "[RunningHub] Request prepared, reference images: 9"));
}

TEST_F(RunningHubFlow, GenerateQueriesEveryFiveSecondsAndLogsEachStatus) {
    // This one reply serves the submissions of both generate calls below.
    server.on("POST", "/openapi/v2/rhart-image-n-g31-flash/image-to-image", Reply::json(R"({"taskId":"t"})"));
    // The first generate consumes QUEUED and the empty answer; the second gets FAILED on its first
    // query.
    server.on("POST", "/openapi/v2/query", Reply::json(R"({"status":"QUEUED"})"));
    server.on("POST", "/openapi/v2/query", Reply::json(R"({})"));
    server.on("POST", "/openapi/v2/query", Reply::json(R"({"status":"FAILED"})"));
    log::CapturedRecords logs;
    auto provider = keyed();
    auto request = edit_request({"https://web/a.png"}, "runninghub/rhart-image-n-g31-flash");
    // An unknown status ends the wait at once as an error, and it is still logged before that.
    EXPECT_EQ(provider->generate(request).error().text(), "Provider error: RunningHub unknown status: UNKNOWN");
    EXPECT_TRUE(logs.contains(log::Level::Info, "quorvane_lib::ai::providers::runninghub",
                              "[RunningHub] Task t status: UNKNOWN"));
    EXPECT_EQ(provider->generate(request).error().text(), "Task failed: Unknown error");
    // Three queries but one pause: the wait comes after a running status, not before the first
    // query or after a final answer. Only QUEUED led to a second query.
    EXPECT_EQ(sleeper.pauses(), (std::vector<std::chrono::milliseconds>{5000ms}));
}

// The task the service accepted outlives a query that failed for now; only
// the service's own verdict ends the wait.
TEST_F(RunningHubFlow, GenerateRidesOutTransientQueryFailures) {
    server.on("POST", "/openapi/v2/rhart-image-n-g31-flash/image-to-image", Reply::json(R"({"taskId":"t"})"));
    // The shared check receives the query route with its success reply, then the answers that have
    // to end the wait with their error text: a FAILED status and a 400. The closing "img-t" is the
    // URL in the success reply.
    ai::testing::expect_generation_rides_out_transient_polls<RunningHubProvider>(
        server, {"POST", "/openapi/v2/query", Reply::json(R"({"status":"SUCCESS","results":[{"url":"img-t"}]})")},
        {{Reply::json(R"({"status":"FAILED","errorMessage":"content refused"})"), "Task failed: content refused"},
         {Reply::json(R"({"errorMessage":"no such task"})", 400),
          R"(Provider error: RunningHub query request failed 400 Bad Request: {"errorMessage":"no such task"})"}},
        edit_request({"https://web/a.png"}, "runninghub/rhart-image-n-g31-flash"), "rh-key", "img-t");
}

TEST_F(RunningHubFlow, SubmissionCompletingAtOnceSendsNoQuery) {
    // The answer has no taskId, so an immediate completion does not depend on one.
    server.on("POST", "/openapi/v2/rhart-image-n-pro/edit",
              Reply::json(R"({"status":"SUCCESS","results":[{"url":" img-1 "}]})"));
    EXPECT_EQ(keyed()->generate(edit_request({"https://web/a.png"})).value_or("error"), "img-1");
    EXPECT_EQ(outcome(keyed()->submit_resumable_task(edit_request({"https://web/a.png"}))), "completed img-1");
    // Two calls, two submissions. A query from either would raise the count.
    EXPECT_EQ(server.request_count(), 2u);
}

TEST_F(RunningHubFlow, RequestFailures) {
    RunningHubProvider unkeyed(sleeper);
    // The key is checked before references are read, otherwise the missing file would be reported
    // here.
    EXPECT_EQ(unkeyed.submit_resumable_task(edit_request({"/no/such.png"})).error().text(),
              "Invalid request: API key not set");
    EXPECT_EQ(unkeyed.poll_resumable_task("t", std::nullopt).error().text(), "Invalid request: API key not set");
    // The blank id is reported even though the key is missing too, so the id check comes first in
    // a poll.
    const auto blank = unkeyed.poll_resumable_task(" \t", std::nullopt).error();
    EXPECT_EQ(blank.text(), "Task failed: RunningHub task is missing taskId");
    EXPECT_EQ(keyed()->submit_resumable_task(edit_request({})).error().text(),
              "Invalid request: RunningHub API requires at least one reference image. Please connect an image node "
              "to this node's input.");
    EXPECT_EQ(keyed()->submit_resumable_task(image_request("runninghub/x")).error().text(),
              "Invalid request: RunningHub API requires at least one reference image. Please connect an image node "
              "to this node's input.");
    // One readable reference is enough to go on, as in the twelve-image test. When none is left,
    // the individual errors are joined with "; " under their zero-based positions.
    EXPECT_EQ(keyed()->submit_resumable_task(edit_request({"asset://x", " "})).error().text(),
              "Invalid request: RunningHub API requires at least one reference image. Upload errors: Image 0 prepare "
              "failed: Invalid request: Failed to read reference image for RunningHub request: Unsupported protocol in "
              "image source: asset://x. Expected file://, http://, https://, data:, or local path.; Image 1 prepare "
              "failed: Invalid request: Failed to read reference image for RunningHub request: source is empty");
    // The failures so far were found locally, without a request being sent.
    EXPECT_EQ(server.request_count(), 0u);

    // The replies from here on are consumed one per call in the order of the calls below, so
    // adding or moving a call shifts the ones after it.
    server.on("POST", "/openapi/v2/rhart-image-n-pro/edit", Reply::text("denied rh-key", 403));
    server.on("POST", "/openapi/v2/rhart-image-n-pro/edit", Reply::text("not json", 200));
    server.on("POST", "/openapi/v2/rhart-image-n-pro/edit",
              Reply::json(R"({"errorCode":"E1","errorMessage":" no credit "})"));
    // A named task was taken and is charged for, whatever code stands beside it.
    server.on("POST", "/openapi/v2/rhart-image-n-pro/edit",
              Reply::json(R"({"errorCode":"E1","errorMessage":" no credit ","taskId":"t"})"));
    server.on("POST", "/openapi/v2/query", Reply::text("oops", 500));
    server.on("POST", "/openapi/v2/query", Reply::text("{", 200));
    server.on("POST", "/openapi/v2/query", Reply::json(R"({"errorCode":"804","status":"RUNNING"})"));
    auto provider = keyed();
    const auto request = edit_request({"https://web/a.png"});
    // The service echoes the API key in its answer, and the error text must show it as [redacted].
    EXPECT_EQ(provider->submit_resumable_task(request).error().text(),
              "Provider error: RunningHub edit request failed 403 Forbidden: denied [redacted]");
    // A 200 whose body isn't JSON is classed as a Network error with the code "decode", not as a
    // provider error like the 403 before it.
    const AiError decode = provider->submit_resumable_task(request).error();
    EXPECT_EQ(decode.kind, AiErrorKind::Network);
    EXPECT_EQ(ai_error_code(decode), "decode");
    EXPECT_EQ(provider->submit_resumable_task(request).error().text(),
              "Provider error: RunningHub edit request error: no credit (errorCode E1)");
    const auto named = provider->submit_resumable_task(request);
    // Fatal because the next line dereferences task(), which would be null for a failed or
    // completed submission.
    ASSERT_TRUE(named && named->task());
    EXPECT_EQ(named->task()->external_task_id, "t");
    EXPECT_EQ(provider->poll_resumable_task("t", std::nullopt).error().text(),
              "Provider error: RunningHub query request failed 500 Internal Server Error: oops");
    EXPECT_EQ(ai_error_code(provider->poll_resumable_task("t", std::nullopt).error()), "decode");
    // In a poll the error code outranks the status, so RUNNING does not keep the task alive. A
    // submission works the other way round, where a task id outranks the code.
    EXPECT_EQ(provider->poll_resumable_task("t", std::nullopt).error().text(),
              "Task failed: RunningHub query failed: Unknown error (errorCode 804)");
}

}  // namespace
}  // namespace quorvane::ai::runninghub
