/*
 * Checks the KIE image provider from its JSON readers and request builders up to whole generate
 * calls. The first three tests call plain functions and need no server. The KieFlow tests point
 * both KIE origins at a fake HTTP server, queue its answers per method and path, and then compare
 * results, error texts and the requests it recorded. A full run uploads local references, creates
 * a task from the resulting URLs and polls its record until a verdict, with pauses recorded by a
 * sleeper instead of waited out. Queue order matters there, since answers are used in the order
 * they were queued.
 */
#include "ai/providers/kie/kie_provider.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "ai/providers/kie/kie_records.hpp"
#include "ai/providers/kie/kie_task_api.hpp"
#include "ai/providers/kie/kie_upload.hpp"
#include "base/memory_budget.hpp"
#include "codec/codec.hpp"
#include "image_provider_support.hpp"
#include "support/multipart.hpp"
#include "support/temp_dir.hpp"
#include "text_provider_fixture.hpp"

namespace quorvane::ai::kie {
namespace {

using namespace std::chrono_literals;
using ai::testing::image_request;
using test::Reply;

// A successful read gives empty text, so one table can hold both accepted and refused inputs. T is
// named at each call because it can't be deduced from the text.
template <class T>
std::string read_error(std::string_view text) {
    auto read = codec::from_text<T>(text);
    return read ? "" : read.error().text();
}

TEST(KieReaders, StrictRecords) {
    // Unknown fields are skipped, but known ones are strict about type. Columns count from 1 and
    // point at the last character read: in the `"msg":7` row the 7 is character 19. A record may
    // also come as an array, and then every element must be there: `[200]` fails although an
    // object without `msg` passes. The data record has a single field, so `["t",1]` stops at the
    // 1, column 36.
    const std::tuple<std::string, std::string> creates[] = {
        {R"({"code":200,"msg":"ok","data":{"taskId":"t","x":[1]},"extra":{}})", ""},
        {R"({"code":200,"msg":"ok","data":null})", ""},
        {R"([200,"ok",null])", ""},
        // No message, or none given: the task id must never be lost for it.
        {R"({"code":200,"data":{"taskId":"t"}})", ""},
        {R"({"code":200,"msg":null})", ""},
        {R"({"code":200,"msg":7})", "invalid type: integer `7`, expected a string at line 1 column 19"},
        {R"({"code":"200","msg":"ok"})", "invalid type: string \"200\", expected i64 at line 1 column 13"},
        {R"({"code":200,"msg":"ok","data":{}})", "missing field `taskId` at line 1 column 32"},
        {R"({"code":200,"msg":"ok","data":{"taskId":7}})",
         "invalid type: integer `7`, expected a string at line 1 column 41"},
        {R"({"code":200,"msg":"ok","data":["t",1]})", "trailing characters at line 1 column 36"},
        {R"([200])", "invalid length 1, expected struct KieCreateTaskResponse with 3 elements at line 1 column 5"},
    };
    for (const auto& [text, error] : creates) EXPECT_EQ(read_error<KieCreateTaskResponse>(text), error) << text;

    // `resultJson` has to be a string that itself holds JSON, so a nested object in its place is
    // refused. A repeated field is an error rather than the last one winning, and the array form
    // must supply all three elements of the data record.
    const std::tuple<std::string, std::string> infos[] = {
        {R"({"code":200})", ""},
        {R"({"code":200,"data":{}})", ""},
        {R"({"code":200,"data":{"state":null,"resultJson":"{\"a\":1}","failMsg":null,"other":{"deep":[]}}})", ""},
        {R"({"code":200,"data":{"resultJson":{"resultUrls":[]}}})",
         "invalid type: map, expected a string at line 1 column 34"},
        {R"({"code":200,"data":{"state":"a","state":"b"}})", "duplicate field `state` at line 1 column 39"},
        {R"({"code":"1"})", "invalid type: string \"1\", expected i64 at line 1 column 11"},
        {R"({"code":200,"data":[null,null]})",
         "invalid length 2, expected struct KieTaskInfoData with 3 elements at line 1 column 30"},
    };
    for (const auto& [text, error] : infos) EXPECT_EQ(read_error<KieTaskInfoResponse>(text), error) << text;

    // The first entry that isn't empty wins and is handed back untrimmed, which is why a lone
    // space counts as a URL here. Text that isn't JSON, a missing list and an entry of the wrong
    // type all give no URL instead of an error.
    const std::tuple<std::string, std::optional<std::string>> results[] = {
        {R"({"resultUrls":["","https://a"," https://b"]})", "https://a"},
        {R"({"resultUrls":[" "]})", " "},
        {R"({"resultUrls":[]})", std::nullopt},
        {R"({"other":1})", std::nullopt},
        {R"({"resultUrls":[1]})", std::nullopt},
        {"not json", std::nullopt},
    };
    for (const auto& [text, url] : results) EXPECT_EQ(extract_kie_result_url(text), url) << text;
}

TEST(KieRequests, UpstreamModelsAndCreateTaskBodies) {
    KieProvider provider;
    EXPECT_EQ(provider.list_models(),
              (std::vector<std::string>{"kie/nano-banana-2", "kie/nano-banana-pro", "kie/gpt-image-2"}));
    // Matching looks at the name after the prefix, so a bare upstream name or another provider's
    // prefix passes. It is case-sensitive and exact: `nano-banana` isn't accepted as a short form
    // of a longer name.
    for (const auto& [model, supported] : {std::pair{"kie/gpt-image-2", true},
                                           {"gpt-image-2-image-to-image", true},
                                           {"other/nano-banana-pro", true},
                                           {"kie/GPT-IMAGE-2", false},
                                           {"kie/nano-banana", false}})
        EXPECT_EQ(provider.supports_model(model), supported) << model;
    // The flag says whether the request has references; for gpt-image-2 it picks between two
    // upstream models. Other names lose just their first segment, so `a/b/c` becomes `b/c`.
    EXPECT_EQ(resolve_kie_upstream_model("kie/gpt-image-2", false), "gpt-image-2-text-to-image");
    EXPECT_EQ(resolve_kie_upstream_model("kie/gpt-image-2", true), "gpt-image-2-image-to-image");
    EXPECT_EQ(resolve_kie_upstream_model("a/b/c", true), "b/c");

    const std::vector<std::string> urls{"https://u/1.png"};
    // One call of the body builder: the upstream name and reference URLs passed in, and the JSON
    // text or error text it must give.
    struct Row {
        const char* upstream;
        // Null means the request carries no web search parameter at all, which differs from
        // carrying a value that isn't true.
        codec::Json web_search;
        std::vector<std::string> urls;
        const char* expected;
    };
    // Only the JSON boolean true switches the search on: the string "true" yields `google_search`
    // false, and nano-banana-pro gets no such key. The text-to-image model drops the URLs it is
    // given, while image-to-image refuses an empty list, since it can't work without a picture.
    const Row rows[] = {
        {"nano-banana-pro",
         nullptr,
         {},
         R"({"input":{"aspect_ratio":"16:9","image_input":[],"output_format":"png","prompt":"a cat","resolution":"2K"},"model":"nano-banana-pro"})"},
        {"nano-banana-2", true, urls,
         R"({"input":{"aspect_ratio":"16:9","google_search":true,"image_input":["https://u/1.png"],"output_format":"png","prompt":"a cat","resolution":"2K"},"model":"nano-banana-2"})"},
        {"nano-banana-2",
         "true",
         {},
         R"({"input":{"aspect_ratio":"16:9","google_search":false,"image_input":[],"output_format":"png","prompt":"a cat","resolution":"2K"},"model":"nano-banana-2"})"},
        {"gpt-image-2-text-to-image", 1, urls,
         R"({"input":{"aspect_ratio":"16:9","prompt":"a cat","resolution":"2K"},"model":"gpt-image-2-text-to-image"})"},
        {"gpt-image-2-image-to-image", nullptr, urls,
         R"({"input":{"aspect_ratio":"16:9","input_urls":["https://u/1.png"],"prompt":"a cat","resolution":"2K"},"model":"gpt-image-2-image-to-image"})"},
        {"gpt-image-2-image-to-image",
         nullptr,
         {},
         "Invalid request: KIE gpt-image-2 image-to-image requires at least one uploaded reference image"},
    };
    for (const Row& row : rows) {
        // The model in the request has no effect on the body; the upstream name passed separately
        // decides its shape and its `model` value.
        GenerateRequestDto request = image_request("kie/x");
        if (!row.web_search.is_null()) request.extra_params.emplace()["enable_web_search"] = row.web_search;
        auto body = build_kie_create_task_body(request, row.upstream, row.urls);
        // Comparing the written text also pins the key order, which is alphabetical at both
        // levels.
        EXPECT_EQ(body ? codec::write_json(*body) : body.error().text(), row.expected) << row.upstream;
    }
}

TEST(KieReferences, ReadingNamingAndAnswerUrls) {
    test::TempDir dir;
    const std::string base = dir.path().string();
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before anything reads it. The space in the name serves the percent-decoding row, and the
    // upper-case extension must come out as `jpg`.
    std::ofstream(base + "/a b.JPEG", std::ios::binary) << "\xff\xd8\xffjpeg";
    // Named like a picture but holding plain text: the check goes by the bytes, so reading it must
    // fail.
    std::ofstream(base + "/notes.png", std::ios::binary) << "dear diary";
    const std::string raw(260, 'A');
    const std::tuple<std::string, std::string, std::string> rows[] = {
        // source, bytes or error, extension
        {" data:image/webp;base64,QUJD ", "ABC", "webp"},
        {"data:image/png;base64,QUJ", "invalid data-url base64 payload", "png"},
        {"file://file://" + base + "/a%20b.JPEG", "\xff\xd8\xffjpeg", "jpg"},
        {base + "/a b.JPEG", "\xff\xd8\xffjpeg", "jpg"},
        {base + "/notes.png", "failed to read path \"" + base + "/notes.png\": Reference image is not an image", "png"},
        {"  ", "source is empty", "png"},
        {"asset://localhost/x.png", "unsupported local protocol source: asset://localhost/x.png", "png"},
        {"app://x.gif", "unsupported local protocol source: app://x.gif", "gif"},
        {"HTTPS://x/y.png", "failed to read path \"HTTPS://x/y.png\": No such file or directory (os error 2)", "png"},
        {base + "/.hidden", "failed to read path", "png"},
    };
    for (const auto& [source, expected, extension] : rows) {
        auto part = kie_reference_part(source);
        std::string got = part ? ai::testing::part_bytes(*part) : part.error();
        // A prefix match, because the `.hidden` row gives only the start of its error. The part
        // reports failure as plain text, unlike the calls that return an error object.
        EXPECT_TRUE(got.starts_with(expected)) << source << " gave " << got;
        EXPECT_EQ(kie_reference_extension(source), extension) << source;
    }
    // Long bare Base64 text is taken as the picture itself, not as a path. Every 4 characters hold
    // 3 bytes, so 260 characters decode to 260 / 4 * 3 = 195.
    EXPECT_EQ(ai::testing::part_bytes(*kie_reference_part(raw)).size(), 195u);
    // Inline sources keep their own text, trimmed and given a PNG prefix if they have none, so the
    // bytes argument may be empty. A path has no such text: its bytes are encoded, the single byte
    // `j` becoming `ag==`, and the type follows the extension.
    EXPECT_EQ(build_kie_reference_data_url(" " + raw, {}), "data:image/png;base64," + raw);
    EXPECT_EQ(build_kie_reference_data_url(base + "/a b.JPEG", {'j'}), "data:image/jpeg;base64,ag==");

    // Fields inside `data` are tried before those at the top level, and `data` may itself be the
    // URL. Blank or non-string candidates are passed over, so the first row falls through to the
    // outer `url`, which is returned with its spaces.
    const std::tuple<std::string, std::optional<std::string>> answers[] = {
        {R"({"data":{"fileUrl":"  ","downloadUrl":7},"url":" https://u "})", " https://u "},
        {R"({"data":{"download_url":"https://d"},"fileUrl":"https://f"})", "https://d"},
        {R"({"data":"https://plain"})", "https://plain"},
        {R"({"data":{}})", std::nullopt},
        {R"([1])", std::nullopt},
    };
    for (const auto& [text, url] : answers) EXPECT_EQ(extract_kie_upload_url(*codec::parse_json(text)), url) << text;
    EXPECT_EQ(kie_reference_limit("gpt-image-2"), 16u);
    EXPECT_EQ(kie_reference_limit("nano-banana-pro"), 8u);
    EXPECT_EQ(kie_reference_limit("nano-banana-2"), 14u);
}

// Shares one sleeper and one client within a test. Googletest builds a new fixture for each test,
// so recorded pauses and queued answers don't carry over from one to the next.
class KieFlow : public ai::testing::FakeServiceFixture {
protected:
    void SetUp() override {
        // The client member is already constructed when SetUp runs, so it has to be replaced after
        // the routes are in place. Swapping these two steps would leave it built without them.
        route_to_fake({net::service_origin::kie, net::service_origin::kie_upload});
        client = net::HttpClient();  // built under the overrides
    }
    // Each call gives a new provider, but all of them report to the fixture's sleeper, so pauses
    // add up over a test. The sleeper must outlive the provider, which holds for providers used
    // inside a test body.
    std::unique_ptr<KieProvider> keyed() {
        auto provider = std::make_unique<KieProvider>(sleeper);
        (void)provider->set_api_key("kie-key");
        return provider;
    }
    // Picks out requests by exact path, in recorded order; the query string is kept separately and
    // plays no part in the match.
    std::vector<test::RecordedRequest> sent_to(std::string_view path) const {
        std::vector<test::RecordedRequest> out;
        for (const auto& request : server.requests())
            if (request.path == path) out.push_back(request);
        return out;
    }
    ai::testing::CountingSleeper sleeper;
    net::HttpClient client;
};

TEST_F(KieFlow, LocalReferenceUploadedThenTaskCreatedAndPolled) {
    test::TempDir dir;
    const std::string png = (dir.path() / "ref.png").string();
    std::ofstream(png, std::ios::binary) << ai::testing::picture("PNGDATA");
    server.on("POST", "/api/file-base64-upload",
              Reply::json(R"({"success":true,"data":{"downloadUrl":"https://files/ref.png"}})"));
    server.on("POST", "/api/v1/jobs/createTask", Reply::json(R"({"code":200,"msg":"ok","data":{"taskId":"task 1"}})"));
    // Three answers for three polls: a waiting state, then data without any state, which also
    // counts as still running, then success. The loop pauses between polls but not before the
    // first, hence two pauses of 2500 ms.
    server.on("GET", "/api/v1/jobs/recordInfo", Reply::json(R"({"code":200,"data":{"state":"waiting"}})"));
    server.on("GET", "/api/v1/jobs/recordInfo", Reply::json(R"({"code":200,"data":{}})"));
    server.on(
        "GET", "/api/v1/jobs/recordInfo",
        Reply::json(
            R"({"code":200,"data":{"state":"success","resultJson":"{\"resultUrls\":[\"\",\"https://out/1.png\"]}"}})"));
    GenerateRequestDto request = image_request("kie/gpt-image-2");
    request.reference_images = std::vector<std::string>{"https://web/a.png", png};
    EXPECT_EQ(keyed()->generate(request).value_or("error"), "https://out/1.png");
    EXPECT_EQ(sleeper.pauses(), (std::vector<std::chrono::milliseconds>{2500ms, 2500ms}));

    // Only the local file is uploaded; the web address goes into the task as it is.
    const auto uploads = sent_to("/api/file-base64-upload");
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads[0].header("Authorization"), "Bearer kie-key");
    const codec::Json upload = *codec::parse_json(uploads[0].body);
    // The 8 signature bytes plus the 7 of `PNGDATA` make 15 bytes, which encode to 20 characters
    // with no padding.
    EXPECT_EQ(upload["base64Data"], "data:image/png;base64,iVBORw0KGgpQTkdEQVRB");
    EXPECT_EQ(upload["uploadPath"], "images/nimbrella");
    const std::string name = upload["fileName"];
    // The number is the reference's place in the request, counted from 1, not the count of
    // uploads: the file is second in the list. Length 46 is 6 for `ref-2-`, 36 for the generated
    // middle and 4 for `.png`.
    EXPECT_TRUE(name.starts_with("ref-2-") && name.ends_with(".png") && name.size() == 46) << name;
    const auto creates = sent_to("/api/v1/jobs/createTask");
    ASSERT_EQ(creates.size(), 1u);
    // The uploaded URL takes the place of the file it came from, so the order of references
    // survives. Having references also turned the model into its image-to-image form.
    EXPECT_EQ(
        creates[0].body,
        R"({"input":{"aspect_ratio":"16:9","input_urls":["https://web/a.png","https://files/ref.png"],"prompt":"a cat","resolution":"2K"},"model":"gpt-image-2-image-to-image"})");
    EXPECT_EQ(sent_to("/api/v1/jobs/recordInfo").at(0).query, "taskId=task%201");
    EXPECT_FALSE(sent_to("/api/v1/jobs/recordInfo").at(0).header("Content-Type"));
}

// Inline references go into the Base64 upload as the text they came as;
// their decoded bytes are let go once the body is written.
TEST_F(KieFlow, Base64UploadCarriesInlineReferencesAsGiven) {
    // Queued once, yet it has to answer all four uploads in the loop below.
    server.on("POST", "/api/file-base64-upload", Reply::json(R"({"code":200,"data":{"fileUrl":"https://files/b"}})"));
    const std::string raw = std::string(256, 'A') + "BBBB";
    const std::pair<std::string, std::string> rows[] = {
        {"data:image/webp;base64,UklGRg==", "data:image/webp;base64,UklGRg=="},
        {" data:image/gif;base64,R0lGODlh ", "data:image/gif;base64,R0lGODlh"},
        {"data:image/svg+xml;base64,PHN2Zz4=", "data:image/svg+xml;base64,PHN2Zz4="},
        {raw, "data:image/png;base64," + raw},
    };
    // Read before and after the whole loop, so budget still held by any of the four uploads would
    // show up as a difference.
    const std::uint64_t before = base::memory_budget_held();
    for (const auto& [source, sent] : rows) {
        auto url = upload_kie_reference_base64(client, "kie-key", source, 1);
        ASSERT_TRUE(url) << url.error().text();
        EXPECT_EQ(*url, "https://files/b");
        const codec::Json body = *codec::parse_json(server.requests().back().body);
        EXPECT_EQ(body["base64Data"], sent) << source;
    }
    EXPECT_EQ(base::memory_budget_held(), before);
}

TEST_F(KieFlow, StreamUploadAfterAnyBase64FailureAndTheTenMebibyteBoundary) {
    test::TempDir dir;
    const std::string at_limit = (dir.path() / "limit.webp").string();
    const std::string over = (dir.path() / "over.png").string();
    // The signature takes 8 bytes, so a tail of the limit minus 8 makes a file of exactly the
    // limit, and minus 7 makes one a single byte over. The first must still go as Base64, while
    // the second goes to the stream upload.
    std::ofstream(at_limit, std::ios::binary) << ai::testing::picture(std::string(kMaxBase64UploadBytes - 8, 'x'));
    std::ofstream(over, std::ios::binary) << ai::testing::picture(std::string(kMaxBase64UploadBytes - 7, 'y'));
    server.on("POST", "/api/file-base64-upload", Reply::json(R"({"code":200,"data":{"fileUrl":"https://files/b64"}})"));
    // A `code` given as the string "500" doesn't count as a rejection here, and the URL beside it
    // is used.
    server.on("POST", "/api/file-stream-upload", Reply::json(R"({"code":"500","url":"https://files/stream"})"));
    GenerateRequestDto request = image_request("kie/nano-banana-2");
    request.reference_images = std::vector<std::string>{at_limit, over};
    auto urls = upload_kie_reference_images(client, "kie-key", request, "nano-banana-2");
    ASSERT_TRUE(urls) << urls.error().text();
    EXPECT_EQ(*urls, (std::vector<std::string>{"https://files/b64", "https://files/stream"}));
    const auto streams = sent_to("/api/file-stream-upload");
    ASSERT_EQ(streams.size(), 1u);
    auto parts = test::read_multipart(streams[0]);
    ASSERT_TRUE(parts);
    ASSERT_EQ(parts->size(), 3u);
    EXPECT_EQ((*parts)[0].name, "file");
    EXPECT_EQ((*parts)[0].content_type, "image/png");
    EXPECT_EQ((*parts)[0].bytes.size(), kMaxBase64UploadBytes + 1);
    EXPECT_TRUE((*parts)[0].file_name->starts_with("ref-2-"));
    EXPECT_EQ((*parts)[1].name, "uploadPath");
    EXPECT_EQ((*parts)[2].name, "fileName");
    // The name is sent twice, as the file part's own name and as a field, and both must agree.
    EXPECT_EQ((*parts)[2].bytes, *(*parts)[0].file_name);

    // A rejected Base64 upload falls back too; a failed stream upload ends everything.
    const std::tuple<Reply, Reply, std::string> rows[] = {
        {Reply::json(R"({"success":false,"msg":"quota"})"), Reply::json(R"({"code":400,"url":"https://x"})"),
         "Provider error: KIE file upload rejected: unknown upload error"},
        {Reply::text("nope", 502), Reply::text("down kie-key", 503),
         "Provider error: KIE file upload failed 503 Service Unavailable: down [redacted]"},
        {Reply::json("{}"), Reply::json(R"({"code":399,"data":{"url":"ftp://x"}})"),
         "Provider error: KIE upload returned non-http URL: ftp://x, raw response: "
         "{\"code\":399,\"data\":{\"url\":\"ftp://x\"}}"},
        {Reply::json("{}"), Reply::json(R"({"data":{"url":" "}})"),
         "Provider error: KIE file upload missing fileUrl, raw response: {\"data\":{\"url\":\" \"}}"},
        {Reply::json("{}"), Reply::text("<html>"),
         "Provider error: KIE file upload invalid JSON response: expected value at line 1 column 1; raw=<html>"},
    };
    request.reference_images = std::vector<std::string>{"data:image/png;base64,QUJD"};
    for (const auto& [base64, stream, expected] : rows) {
        server.on("POST", "/api/file-base64-upload", base64);
        server.on("POST", "/api/file-stream-upload", stream);
        auto failed = upload_kie_reference_images(client, "kie-key", request, "nano-banana-2");
        EXPECT_EQ(failed ? "ok" : failed.error().text(), expected);
    }
    // An unreadable source must fail before either upload route is tried, so the request count may
    // not move.
    const std::size_t before = server.request_count();
    request.reference_images = std::vector<std::string>{"asset://localhost/a.png"};
    auto refused = upload_kie_reference_images(client, "kie-key", request, "nano-banana-2");
    EXPECT_EQ(refused.error().text(),
              "Invalid request: Failed to read reference image for KIE upload: unsupported local "
              "protocol source: asset://localhost/a.png; source=asset://localhost/a.png");
    EXPECT_EQ(server.request_count(), before);
}

TEST_F(KieFlow, TaskAnswersMapToOutcomesAndErrors) {
    // An HTTP 200 isn't enough: the code inside the body must also accept the task, and an id must
    // be there. The 502 row shows that a failed status is reported before the body is parsed.
    const std::tuple<const char*, Reply, std::string> creates[] = {
        {"ok", Reply::json(R"({"code":200,"msg":"","data":{"taskId":"t9"}})"), "t9"},
        {"null data", Reply::json(R"({"code":200,"msg":"ok","data":null})"),
         "Provider error: KIE createTask missing taskId"},
        {"rejected", Reply::json(R"({"code":401,"msg":"bad key"})"),
         "Provider error: KIE createTask rejected: bad key"},
        // The task id is kept whatever else the answer lacks.
        {"no msg", Reply::json(R"({"code":200,"data":{"taskId":"t"}})"), "t"},
        {"502", Reply::text("", 502), "Provider error: KIE createTask failed 502 Bad Gateway: "},
    };
    for (const auto& [label, reply, expected] : creates) {
        server.on("POST", "/api/v1/jobs/createTask", reply);
        auto submitted = keyed()->submit_resumable_task(image_request("kie/nano-banana-pro"));
        EXPECT_EQ(submitted ? submitted->task()->external_task_id : submitted.error().text(), expected) << label;
        if (submitted) {
            // A newly submitted task is still open and carries no extra data to store, so its id
            // alone is enough to poll it later.
            EXPECT_FALSE(submitted->is_completed() || submitted->task()->external_task_meta);
        }
    }
    GenerateRequestDto bad = image_request("kie/nano-banana-2");
    // URLs are checked once more just before the task is created, so inline data that skipped the
    // upload step is refused instead of being sent.
    EXPECT_EQ(create_kie_task(net::HttpClient(), "k", bad, "nano-banana-2", {"data:x"}).error().text(),
              "Invalid request: KIE image_input contains non-http URL, upload step may have failed");

    // A `fail` state is a valid poll result, whereas a rejected query, missing data or an unknown
    // state is an error. States are case-sensitive, so `Success` is unknown. When a rejection has
    // both texts, `message` wins over `msg`, and a missing `failMsg` gets a default.
    const std::tuple<std::string, std::string> polls[] = {
        {R"({"code":200,"data":{"state":"queuing"}})", "running"},
        {R"({"code":200,"data":{"state":"generating"}})", "running"},
        {R"({"code":200,"data":{"state":"fail"}})", "failed: KIE task failed"},
        {R"({"code":200,"data":{"state":"fail","failMsg":""}})", "failed: "},
        {R"({"code":200,"data":{"state":"success","resultJson":"{\"resultUrls\":[\" u \"]}"}})", "succeeded:  u "},
        {R"({"code":200,"data":{"state":"Success"}})", "Provider error: KIE unexpected task state: Success"},
        {R"({"code":200,"data":{"state":"success"}})", "Provider error: KIE success response missing resultJson"},
        {R"({"code":200,"data":{"state":"success","resultJson":"nope"}})",
         "Provider error: KIE resultJson has no valid result URL"},
        {R"({"code":500,"msg":"a","message":"b"})", "Provider error: KIE task query rejected: b"},
        {R"({"code":500,"msg":""})", "Provider error: KIE task query rejected: "},
        {R"({"code":500})", "Provider error: KIE task query rejected: unknown query error"},
        {R"({"code":200})", "Provider error: KIE task query missing data"},
        {R"({"code":"200"})",
         "Provider error: KIE recordInfo invalid JSON response: invalid type: string \"200\", expected i64 at line 1 "
         "column 13; raw={\"code\":\"200\"}"},
    };
    for (const auto& [body, expected] : polls) {
        server.on("GET", "/api/v1/jobs/recordInfo", Reply::json(body));
        auto polled = keyed()->poll_resumable_task("t", codec::Json{{"ignored", true}});
        // The error case has to come first, because the other branches read through `polled`,
        // which holds no value then.
        std::string got = !polled                                                ? polled.error().text()
                          : polled->state == ResumableTaskPoll::State::Running   ? "running"
                          : polled->state == ResumableTaskPoll::State::Succeeded ? "succeeded: " + polled->output
                                                                                 : "failed: " + polled->message;
        EXPECT_EQ(got, expected) << body;
    }
    server.on("GET", "/api/v1/jobs/recordInfo", Reply::text("gone", 404));
    EXPECT_EQ(keyed()->poll_resumable_task("t", std::nullopt).error().text(),
              "Provider error: KIE recordInfo failed 404 Not Found: gone");

    server.on("POST", "/api/v1/jobs/createTask", Reply::json(R"({"code":200,"msg":"ok","data":{"taskId":"f"}})"));
    server.on("GET", "/api/v1/jobs/recordInfo",
              Reply::json(R"({"code":200,"data":{"state":"fail","failMsg":"nsfw"}})"));
    EXPECT_EQ(keyed()->generate(image_request("kie/nano-banana-2")).error().text(), "Task failed: nsfw");
    // The verdict came with the first poll, so there was nothing to wait for. Since the sleeper is
    // shared, this also shows that none of the single submits and polls above paused.
    EXPECT_TRUE(sleeper.pauses().empty());

    const std::size_t before = server.request_count();
    // The missing key is caught before any request goes out.
    KieProvider keyless(sleeper);
    EXPECT_EQ(keyless.generate(image_request("kie/nano-banana-2")).error().text(), "Invalid request: API key not set");
    EXPECT_EQ(server.request_count(), before);
}

// The task the service accepted outlives a query that failed for now; only
// the service's own verdict ends the wait.
TEST_F(KieFlow, GenerateRidesOutTransientQueryFailures) {
    // This one answer serves every run: five transient faults and two verdicts make seven generate
    // calls, each creating its own task.
    server.on("POST", "/api/v1/jobs/createTask", Reply::json(R"({"code":200,"msg":"ok","data":{"taskId":"t"}})"));
    // Every run must use exactly two poll answers, a fault and then its ending, or all later pairs
    // would shift. The pause after a fault is 2 s, not the 2500 ms used between ordinary polls. A
    // 401 with a JSON body ends the wait as a verdict, unlike the 502 before it.
    ai::testing::expect_generation_rides_out_transient_polls<KieProvider>(
        server,
        {"GET", "/api/v1/jobs/recordInfo",
         Reply::json(R"({"code":200,"data":{"state":"success","resultJson":"{\"resultUrls\":[\"img-t\"]}"}})")},
        {{Reply::json(R"({"code":200,"data":{"state":"fail","failMsg":"nsfw"}})"), "Task failed: nsfw"},
         {Reply::json(R"({"code":401,"msg":"bad key"})", 401),
          R"(Provider error: KIE recordInfo failed 401 Unauthorized: {"code":401,"msg":"bad key"})"}},
        image_request("kie/nano-banana-2"), "kie-key", "img-t");
}

}  // namespace
}  // namespace quorvane::ai::kie
