/*
 * Exercises an image provider from model names and answer parsing up to whole submissions, polls
 * and one-shot generation against a fake HTTP server. The first groups call the routing, parsing
 * and reference functions directly; the flow tests then let the provider send requests to the
 * fake, which plays back prepared replies and records what it received. The model name picks the
 * draw or the gpt-image route. A submission gives back either a finished image or a task id with
 * its route, and a poll works from those two values, so another provider object can continue the
 * task once it has the key.
 */
#include "ai/providers/grsai/grsai_provider.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <tuple>

#include <gtest/gtest.h>

#include "ai/providers/grsai/grsai_answers.hpp"
#include "ai/providers/grsai/grsai_references.hpp"
#include "ai/providers/provider_list.hpp"
#include "base/fiber.hpp"
#include "base/memory_budget.hpp"
#include "codec/value.hpp"
#include "image/base64.hpp"
#include "image_provider_support.hpp"
#include "support/multipart.hpp"
#include "support/stalled_fuse.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"
#include "text_provider_fixture.hpp"

namespace quorvane::ai::grsai {
namespace {

using namespace std::chrono_literals;
using State = ResumableTaskPoll::State;

// The text must be valid JSON, since the parse result is dereferenced with no check.
codec::Json json(std::string_view text) {
    return *codec::parse_json(text);
}

// The fixed prompt "a cat" reappears in the request bodies that the flow tests compare byte for
// byte, so changing it here changes those expectations too.
GenerateRequestDto request_for(std::string model, std::string size = "", std::string ratio = "") {
    GenerateRequestDto request;
    request.prompt = "a cat";
    request.model = std::move(model);
    request.size = std::move(size);
    request.aspect_ratio = std::move(ratio);
    return request;
}

// Stands in for real waiting: a pause returns at once and is only written down, so a test can
// check how long generation would have slept. The method is const in the interface, which is why
// both the list and its mutex are mutable. Tests read the list without the lock, after generation
// has returned.
class RecordingSleeper final : public kit::Sleeper {
public:
    bool pause(std::chrono::milliseconds duration) const override {
        std::lock_guard guard(mutex_);
        pauses.push_back(duration);
        return true;
    }
    mutable std::vector<std::chrono::milliseconds> pauses;

private:
    mutable std::mutex mutex_;
};

TEST(GrsaiModels, TableSupportAndResolution) {
    GrsaiProvider provider;
    EXPECT_EQ(provider.list_models(), (std::vector<std::string>{"grsai/nano-banana-2", "grsai/nano-banana-pro",
                                                                "grsai/gpt-image-2-vip", "grsai/gpt-image-2"}));
    // Any name with the lower-case "grsai/" prefix is accepted, even with nothing after it.
    // Without the prefix only certain full names pass, and case counts.
    for (const char* model : {"grsai/anything", "grsai/", "nano-banana-pro-4k-vip", "gpt-image-2"})
        EXPECT_TRUE(provider.supports_model(model)) << model;
    for (const char* model : {"Nano-Banana", "nano-banana-pro-2k", "GRSAI/nano-banana-2", ""})
        EXPECT_FALSE(provider.supports_model(model)) << model;

    // The text up to the first slash is dropped, so a/b/nano-banana-2 becomes b/nano-banana-2,
    // which no longer matches a draw model and lands on the gpt-image route. The pro-vip model
    // falls back to plain pro unless grsai_pro_model names the vip variant as well; that parameter
    // leaves other models alone. Trimming applies, but a draw model keeps its case.
    const std::tuple<const char*, const char*, const char*, GrsaiRoute> rows[] = {
        // model, grsai_pro_model (or nullptr), resolved, route
        {"grsai/nano-banana-2", nullptr, "nano-banana-2", GrsaiRoute::Draw},
        {"grsai/nano-banana-fast", nullptr, "nano-banana-fast", GrsaiRoute::Draw},
        {"grsai/nano-banana-pro", nullptr, "nano-banana-pro", GrsaiRoute::Draw},
        {"grsai/nano-banana-pro-vip", nullptr, "nano-banana-pro", GrsaiRoute::Draw},
        {"grsai/nano-banana-pro-vip", "  NANO-BANANA-PRO-VIP ", "nano-banana-pro-vip", GrsaiRoute::Draw},
        {"grsai/nano-banana-pro", "nano-banana-2", "nano-banana-pro", GrsaiRoute::Draw},
        {"grsai/nano-banana-2", "nano-banana-pro-vip", "nano-banana-2", GrsaiRoute::Draw},
        {"grsai/", nullptr, "nano-banana-pro", GrsaiRoute::Draw},
        {"grsai/gpt-image-2", nullptr, "gpt-image-2-vip", GrsaiRoute::GptImage},
        {"gpt-image-2-vip", nullptr, "gpt-image-2-vip", GrsaiRoute::GptImage},
        {"grsai/ Nano-Banana-2 ", nullptr, "Nano-Banana-2", GrsaiRoute::Draw},
        {"a/b/nano-banana-2", nullptr, "b/nano-banana-2", GrsaiRoute::GptImage},
    };
    for (const auto& [model, variant, resolved, route] : rows) {
        GenerateRequestDto request = request_for(model);
        // The parameter map is created only for rows that name a variant, so the other rows also
        // cover a request with no extra parameters at all.
        if (variant) request.extra_params.emplace().emplace("grsai_pro_model", variant);
        EXPECT_EQ(resolve_grsai_model(request), resolved) << model;
        EXPECT_EQ(grsai_route_of(resolve_grsai_model(request)), route) << model;
        EXPECT_TRUE(provider.is_resumable_request(request));
    }
}

TEST(GrsaiModels, PollRouteFromIdThenMetadata) {
    const codec::Json draw = json(R"({"route":"draw"})");
    const codec::Json gpt = json(R"({"route":"gpt-image"})");
    // An id made of digits, a hyphen and something more means gpt-image and beats the stored
    // metadata: 123-abc goes there even when the metadata says draw. Ids such as -123, 123- or
    // 12a-b do not have that shape, so the metadata decides. Its route must be the exact string
    // "gpt-image"; wrong case, a number or no metadata gives draw.
    const std::tuple<const char*, std::optional<codec::Json>, GrsaiRoute> rows[] = {
        {"123-abc", draw, GrsaiRoute::GptImage},
        {"1-x", std::nullopt, GrsaiRoute::GptImage},
        {"-123", gpt, GrsaiRoute::GptImage},
        {"-123", std::nullopt, GrsaiRoute::Draw},
        {"123-", draw, GrsaiRoute::Draw},
        {"12a-b", std::nullopt, GrsaiRoute::Draw},
        {"12a-b", gpt, GrsaiRoute::GptImage},
        {"task", json(R"({"route":"GPT-IMAGE"})"), GrsaiRoute::Draw},
        {"task", json(R"({"route":1})"), GrsaiRoute::Draw},
    };
    for (const auto& [id, metadata, route] : rows) EXPECT_EQ(grsai_poll_route(id, metadata), route) << id;
}

TEST(GrsaiAnswers, BodyParserJsonOrLastEventData) {
    // A whole-body JSON parse is enough on its own. Otherwise the last data line with a payload
    // wins: in the second row the empty data line and [DONE] are skipped, and {"a":2} replaces
    // {"a":1}. The third column is used only when no value is expected.
    const std::tuple<const char*, std::optional<const char*>, const char*> rows[] = {
        {R"( {"a":1} )", R"({"a":1})", ""},
        {"event: x\n: comment\ndata: {\"a\":1}\ndata:\ndata: {\"a\":2}\ndata: [DONE]\n", R"({"a":2})", ""},
        {"   \n ", std::nullopt, "Provider error: GRSAI response is empty"},
        {"not json\n", std::nullopt,
         "Provider error: Failed to parse GRSAI response as JSON or SSE data payload. Response was: not json\n"},
        {"data: {oops", std::nullopt, "Provider error: Failed to parse GRSAI SSE payload: "},
    };
    for (const auto& [body, value, error] : rows) {
        auto parsed = parse_grsai_response_body(body);
        if (value) {
            ASSERT_TRUE(parsed) << body;
            EXPECT_EQ(*parsed, json(*value));
            continue;
        }
        ASSERT_FALSE(parsed) << body;
        // Only the beginning is compared, because the JSON parser's own words follow the fixed
        // prefix in the last row.
        EXPECT_TRUE(parsed.error().text().starts_with(error)) << parsed.error().text();
    }
}

TEST(GrsaiAnswers, EnvelopeUrlStatusAndFailure) {
    // Only an integer code makes the answer an envelope. Zero opens the data field and any other
    // such value is an error. A string "0", the fraction 1.5 or 18446744073709551615, the largest
    // unsigned 64-bit value, leaves the whole answer as the payload.
    const std::tuple<const char*, const char*> envelopes[] = {
        {R"({"code":0,"data":{"status":"running"}})", R"({"status":"running"})"},
        {R"({"code":0})", "Provider error: GRSAI response missing data field"},
        {R"({"code":7,"msg":"quota"})", "Provider error: GRSAI API code 7: quota"},
        {R"({"code":-4})", "Provider error: GRSAI API code -4: unknown error"},
        {R"({"code":"0","status":"failed"})", R"({"code":"0","status":"failed"})"},
        {R"({"code":1.5,"x":1})", R"({"code":1.5,"x":1})"},
        {R"({"code":18446744073709551615,"x":1})", R"({"code":18446744073709551615,"x":1})"},
    };
    for (const auto& [answer, expected] : envelopes) {
        auto payload = unwrap_grsai_envelope(json(answer));
        // Both sides pass through the same writer on success, so spacing in the row's text does
        // not matter; on failure the column holds the error text itself.
        EXPECT_EQ(payload ? codec::write_json(*payload) : payload.error().text(),
                  payload ? codec::write_json(json(expected)) : std::string(expected))
            << answer;
    }

    // The first result is looked at before the other places. A url there that is not a string ends
    // the search, so the third row gives nothing although a top-level url exists, while an empty
    // list or a result with no url lets the search go on. Spaces and backticks around a link are
    // stripped, and a link with nothing left counts as none.
    const std::tuple<const char*, std::optional<std::string>> urls[] = {
        {R"({"results":[{"url":" ` u ` "}]})", "u"},
        {R"({"results":[],"url":"top"})", "top"},
        {R"({"results":[{"url":3}],"url":"top"})", std::nullopt},
        {R"({"results":[{}],"data":[{"url":"d"}]})", "d"},
        {R"({"url":"``"})", std::nullopt},
    };
    for (const auto& [answer, url] : urls) EXPECT_EQ(extract_grsai_image_url(json(answer)), url) << answer;

    EXPECT_EQ(read_grsai_task_status(json(R"({"status":" Running "})")), "running");
    EXPECT_EQ(read_grsai_task_status(json(R"({"state":"FAILED"})")), "failed");
    // A status that is present but not a string hides the state field instead of falling through
    // to it.
    EXPECT_EQ(read_grsai_task_status(json(R"({"status":1,"state":"failed"})")), std::nullopt);
    EXPECT_EQ(grsai_failure_reason(json(R"({"error":{"message":"  word  "}})")), "word");
    // A blank reason is skipped in favour of the next field that has words in it.
    EXPECT_EQ(grsai_failure_reason(json(R"({"error":" ","failureReason":{"message":"x"}})")), "x");
    EXPECT_EQ(grsai_failure_reason(json(R"({"status":"violation"})")), "unknown failure");
    EXPECT_EQ(grsai_draw_failure_reason(json(R"({"error":"","failure_reason":"nsfw"})")), "nsfw");
    // The draw version skips an empty reason as well, but hands back a non-empty one untrimmed,
    // unlike the general version above.
    EXPECT_EQ(grsai_draw_failure_reason(json(R"({"error":" e "})")), " e ");
    EXPECT_EQ(grsai_draw_failure_reason(json(R"({})")), "unknown failure");
}

TEST(GrsaiReferences, ExtensionBytesAndLocalEncoding) {
    test::TempDir dir;
    const std::filesystem::path file = dir.path() / "my pic.PNG";
    const std::string png = "\x89PNG\r\n\x1a\npng-bytes";
    std::ofstream(file) << png;
    // The name promises an image but the content is plain text, so a check that trusted the
    // extension would let it through.
    const std::filesystem::path notes = dir.path() / "notes.png";
    std::ofstream(notes) << "dear diary";
    const std::string file_url = "file://" + std::string(dir.path()) + "/my%20pic.PNG";

    // A data URL gives its media subtype and a local path its suffix, both lower-cased, including
    // letters outside ASCII. A remote link is taken as png whatever it ends in, and so are a name
    // with no suffix and a dot file.
    const std::tuple<std::string, std::string> extensions[] = {
        {"data:image/webp;base64,AAAA", "webp"},
        {"data:image/JPEG;base64,AAAA", "jpeg"},
        {"https://x/y.jpg", "png"},
        {file_url, "png"},
        {"/a/b.ÄVIF", "ävif"},
        {"/a/noext", "png"},
        {"` /a/b.Gif `", "gif"},
        {"/a/.hidden", "png"},
    };
    for (const auto& [reference, extension] : extensions)
        EXPECT_EQ(grsai_reference_extension(reference), extension) << reference;

    // The space in the file name arrives as %20, so reading the right bytes shows that the file
    // URL was percent-decoded.
    EXPECT_EQ(testing::part_bytes(grsai_reference_part(file_url).value()), png);
    EXPECT_EQ(grsai_reference_part(notes.string()).error(),
              "failed to read path \"" + notes.string() + "\": Reference image is not an image: " + notes.string());
    EXPECT_EQ(grsai_reference_part("  ").error(), "source is empty");
    // A part for upload needs the real bytes, so a payload that does not decode is an error here;
    // the inline encoding further down passes such a payload on without looking at it.
    EXPECT_TRUE(grsai_reference_part("data:image/png;base64,@@").error().starts_with("invalid data URL payload: "));
    EXPECT_EQ(grsai_reference_part("/nope/x.png").error(),
              "failed to read path \"/nope/x.png\": No such file or directory (os error 2)");

    // Both lengths are multiples of four (64 x 4 and 65 x 4), so both are well-formed Base64 and
    // only the length tells them apart.
    const std::string raw256(256, 'A');
    const std::string raw260(260, 'A');
    // A remote link is not fetched or encoded: it is returned as text once the backticks and
    // spaces are gone.
    EXPECT_EQ(encode_reference_for_grsai(" `https://x/y.png` "), "https://x/y.png");
    EXPECT_EQ(encode_reference_for_grsai("data:image/png;base64,!!not-checked"), "!!not-checked");
    EXPECT_EQ(encode_reference_for_grsai(raw260), raw260);
    EXPECT_EQ(encode_reference_for_grsai(raw256), std::nullopt);  // too short to be Base64: a missing path
    EXPECT_EQ(encode_reference_for_grsai("data:image/png;base64,"), std::nullopt);
    // A local file is read and sent as bare Base64, with no data URL header in front.
    EXPECT_EQ(encode_reference_for_grsai(file_url), image::base64_encode(kit::Bytes(png.begin(), png.end())));
    EXPECT_EQ(encode_reference_for_grsai(notes.string()), std::nullopt);
    EXPECT_EQ(encode_reference_for_grsai(""), std::nullopt);
}

// A reference file that cannot be read is told from its open's own failure:
// nothing looks at the path again on the carrier of the network fibers,
// where a share that refused the open and then stopped answering would hold
// every service call.
TEST(GrsaiReferences, AFileThatCannotBeReadIsToldWithoutTouchingItOnTheCarrier) {
    constexpr std::size_t kCarriers = 2;
    constexpr int kReferences = 4;
    const test::TempDir root;
    // The counter and the path are declared before the scheduler, so they are destroyed after it;
    // the fibers refer to both.
    std::atomic<int> refused{0};
    std::string missing;
    std::optional<base::FiberScheduler> fibers;
    fibers.emplace(kCarriers);
    // Declared after the fibers: it goes first, and what it still holds
    // fails, so a fiber held on it can end.
    auto share = std::make_unique<test::StalledFuse>(root.path() / "share");
    if (!share->unavailable().empty()) GTEST_SKIP() << share->unavailable();
    // Each carrier says who it is, all at once so that every one does.
    std::mutex mutex;
    // Thread ids of the scheduler's carriers, guarded by the mutex while the fibers fill it in.
    std::set<std::uint32_t> carriers;
    for (std::size_t i = 0; i < kCarriers; ++i)
        fibers->spawn([&] {
            std::unique_lock lock(mutex);
            carriers.insert(static_cast<std::uint32_t>(::gettid()));
            lock.unlock();
            // This loop never yields to the scheduler, so a carrier stays busy with its first
            // fiber and the second fiber has to start on the other carrier. The lock is dropped on
            // each turn so that the other fiber can add its id, and the time limit ends the loop
            // if it never does.
            const auto until = std::chrono::steady_clock::now() + 10s;
            while (std::chrono::steady_clock::now() < until) {
                lock.lock();
                const bool all = carriers.size() == kCarriers;
                lock.unlock();
                if (all) break;
            }
        });
    fibers->wait_for_fibers();
    // With a carrier left out, its lookups would not be held and the check below could pass for
    // the wrong reason.
    ASSERT_EQ(carriers.size(), kCarriers);
    // This has to follow the roll call: from here on, a lookup in the share made by one of these
    // threads is held, while the same lookup from another thread is answered.
    share->hold_lookups_of_threads(carriers);
    missing = (share->mount_point() / "missing.png").string();
    // There are twice as many references as carriers, so two stuck fibers would be enough to keep
    // the rest from running.
    for (int i = 0; i < kReferences; ++i)
        fibers->spawn([&] {
            if (!encode_reference_for_grsai(missing)) ++refused;
        });
    // A bounded poll is used and not a wait for the fibers, since a fiber held in a lookup would
    // keep such a wait from returning. Reaching four means that each encoding came back with
    // nothing while lookups by the carriers were still held.
    EXPECT_TRUE(test::within(10s, [&] { return refused == kReferences; }))
        << "a reference's failure was worded by a touch on the carrier";
}

// Sends the provider's service origin to the fake server before each test. The sleeper takes
// effect only where a test passes it to the provider's constructor.
class GrsaiFlow : public testing::FakeServiceFixture {
protected:
    void SetUp() override { route_to_fake({net::service_origin::grsai}); }

    RecordingSleeper sleeper;
};

// Both calls have to stop before the network, which the request count of zero confirms.
TEST_F(GrsaiFlow, NoKeySendsNothing) {
    GrsaiProvider provider;
    EXPECT_EQ(provider.submit_resumable_task(request_for("grsai/nano-banana-2")).error().text(),
              "Invalid request: API key not set");
    EXPECT_EQ(provider.poll_resumable_task("t1", std::nullopt).error().text(), "Invalid request: API key not set");
    EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(GrsaiFlow, DrawSubmissionAndPollAcrossProviderObjects) {
    server.on("POST", "/v1/draw/nano-banana", test::Reply::json(R"({"code":0,"data":{"id":"t1"}})"));
    // Replies registered for the same method and path are served in turn, so the first poll sees a
    // running task and the second sees its image.
    server.on("POST", "/v1/draw/result", test::Reply::json(R"({"code":0,"data":{"status":"running"}})"));
    server.on("POST", "/v1/draw/result",
              test::Reply::json(R"({"code":0,"data":{"results":[{"url":"` https://img/1.png `"}]}})"));
    ResumableTaskSubmission submitted;
    {
        // This provider is gone before the polls start, so nothing it kept in memory can help
        // them; only the copied submission survives the block.
        GrsaiProvider provider;
        (void)provider.set_api_key("sk-1");
        auto submission = provider.submit_resumable_task(request_for("grsai/nano-banana-2", "2K", "16:9"));
        ASSERT_TRUE(submission) << submission.error().text();
        submitted = *submission;
    }
    EXPECT_FALSE(submitted.is_completed());
    EXPECT_EQ(submitted.task()->external_task_id, "t1");
    EXPECT_EQ(submitted.task()->external_task_meta, json(R"({"route":"draw"})"));
    auto draw = requests_to("/v1/draw/nano-banana").at(0);
    // The comparison is on raw text, so field order counts too. A resumable submission sends "-1"
    // as the webHook, where one-shot generation sends an empty string.
    EXPECT_EQ(draw.body, R"({"model":"nano-banana-2","prompt":"a cat","aspectRatio":"16:9","imageSize":"2K","urls":[],)"
                         R"("webHook":"-1","shutProgress":true,"cdn":"zh"})");
    EXPECT_EQ(draw.header("Authorization"), "Bearer sk-1");
    EXPECT_EQ(draw.header("Content-Type"), "application/json; charset=utf-8");

    // A later process: a new provider with the key set again.
    GrsaiProvider later;
    (void)later.set_api_key("sk-1");
    auto first = later.poll_resumable_task(submitted.task()->external_task_id, submitted.task()->external_task_meta);
    ASSERT_TRUE(first) << first.error().text();
    EXPECT_EQ(first->state, State::Running);
    auto second = later.poll_resumable_task(submitted.task()->external_task_id, submitted.task()->external_task_meta);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->state, State::Succeeded);
    EXPECT_EQ(second->output, "https://img/1.png");
    auto query = requests_to("/v1/draw/result").at(0);
    EXPECT_EQ(query.body, R"({"id":"t1"})");
    // The query carries no charset, unlike the submission's header above; both are compared as
    // whole strings.
    EXPECT_EQ(query.header("Content-Type"), "application/json");
}

TEST_F(GrsaiFlow, GptImageSubmissionAndResultQuery) {
    // The space in the id makes the later query show whether ids are percent-encoded, and the
    // leading digits with a hyphen mark it as a gpt-image task.
    server.on("POST", "/v1/api/generate", test::Reply::json(R"({"status":"running","id":"123-a b"})"));
    server.on("GET", "/v1/api/result", test::Reply::json(R"({"state":"FAILED","error":{"message":" nsfw "}})"));
    GrsaiProvider provider;
    (void)provider.set_api_key("k");
    GenerateRequestDto request = request_for("grsai/gpt-image-2", "2k", "16:9");
    request.extra_params.emplace().emplace("quality", "HIGH");
    auto submission = provider.submit_resumable_task(request);
    ASSERT_TRUE(submission) << submission.error().text();
    EXPECT_EQ(submission->task()->external_task_id, "123-a b");
    EXPECT_EQ(submission->task()->external_task_meta, json(R"({"route":"gpt-image"})"));
    // Three values were rewritten on the way: the model gained its vip suffix, 2k at 16:9 became
    // 2048x1152 in the aspectRatio field, and HIGH became lower case.
    EXPECT_EQ(requests_to("/v1/api/generate").at(0).body,
              R"({"model":"gpt-image-2-vip","prompt":"a cat","images":[],"aspectRatio":"2048x1152",)"
              R"("quality":"high","replyType":"async"})");

    // The metadata passed here contradicts the id. The poll still goes to the gpt-image result
    // path, because the shape of the id decides first.
    auto poll = provider.poll_resumable_task(submission->task()->external_task_id, json(R"({"route":"draw"})"));
    ASSERT_TRUE(poll) << poll.error().text();
    // The answer reports its end under "state" and in capitals, so this also covers the second
    // field name and the case folding; the reason comes back trimmed.
    EXPECT_EQ(poll->state, State::Failed);
    EXPECT_EQ(poll->message, "nsfw");
    auto query = requests_to("/v1/api/result").at(0);
    EXPECT_EQ(query.method, "GET");
    EXPECT_EQ(query.query, "id=123-a%20b");
    EXPECT_EQ(query.header("Authorization"), "Bearer k");
}

TEST_F(GrsaiFlow, AnswersThatEndTheTaskOrFail) {
    // The expected text is "completed" with the image link, "pending" with the task id, or the
    // plain error, as the outcome lambda below builds it.
    struct Row {
        std::string answer;
        std::string expected;
    };
    // An image link ends the task at once, and an id makes it pending even under an unfamiliar
    // status. With neither, the error depends on the status: running complains about the id alone,
    // while queued quotes the whole answer.
    const Row gpt_rows[] = {
        {R"({"results":[{"url":"u"}]})", "completed u"},
        {R"({"status":"violation"})", "Provider error: unknown failure"},
        {R"({"status":"running"})", "Provider error: GRSAI gpt-image response missing task id"},
        // The task id is kept whatever the answer says of its state.
        {R"({"status":"queued","id":"x"})", "pending x"},
        {R"({"status":"queued"})",
         R"(Provider error: GRSAI gpt-image response missing image url or task id: {"status":"queued"})"},
    };
    // A nonzero code is an error only when the data names neither a task nor an image. An empty id
    // names nothing, so that row falls back to the code and its message.
    const Row draw_rows[] = {
        {R"({"code":0,"data":{"results":[{"url":"u"}]}})", "completed u"},
        {R"({"code":0,"data":{}})", "Provider error: GRSAI response missing task id"},
        {R"({"code":3,"msg":"busy"})", "Provider error: GRSAI API code 3: busy"},
        // A task or an image the answer names was taken, whatever code stands beside it.
        {R"({"code":-22,"msg":"insufficient credits","data":{"id":"t-1","status":"running"}})", "pending t-1"},
        {R"({"code":7,"msg":"quota","data":{"id":"t-2"}})", "pending t-2"},
        {R"({"code":-22,"msg":"late","data":{"results":[{"url":"u2"}]}})", "completed u2"},
        {R"({"code":-22,"msg":"quota","data":{"id":""}})", "Provider error: GRSAI API code -22: quota"},
        {R"({"code":-22,"msg":"quota","data":null})", "Provider error: GRSAI API code -22: quota"},
    };
    GrsaiProvider provider;
    (void)provider.set_api_key("k");
    auto outcome = [&](const std::string& model) {
        auto submission = provider.submit_resumable_task(request_for(model));
        if (!submission) return submission.error().text();
        return submission->is_completed() ? "completed " + submission->completion()->output
                                          : "pending " + submission->task()->external_task_id;
    };
    // The one handler reads this pointer on each request, so it has to be set before the call that
    // triggers the request.
    const Row* current = nullptr;
    server.on("*", "/v1/*", [&](const test::RecordedRequest&) { return test::Reply::json(current->answer); });
    for (const Row& row : gpt_rows) {
        current = &row;
        EXPECT_EQ(outcome("grsai/gpt-image-2"), row.expected) << row.answer;
    }
    for (const Row& row : draw_rows) {
        current = &row;
        EXPECT_EQ(outcome("grsai/nano-banana-2"), row.expected) << row.answer;
    }
}

// The one-shot call follows the task a draw answer named beside a nonzero
// code, by that id, and sends the draw once.
TEST_F(GrsaiFlow, GenerateFollowsATaskNamedBesideANonzeroCode) {
    server.on("POST", "/v1/draw/nano-banana",
              test::Reply::json(R"({"code":-22,"msg":"insufficient credits","data":{"id":"t-1"}})"));
    server.on("POST", "/v1/draw/result",
              test::Reply::json(R"({"code":0,"data":{"results":[{"url":"https://img/t-1.png"}]}})"));
    GrsaiProvider provider(sleeper);
    (void)provider.set_api_key("k");
    auto output = provider.generate(request_for("grsai/nano-banana-2"));
    ASSERT_TRUE(output) << output.error().text();
    EXPECT_EQ(*output, "https://img/t-1.png");
    // A second draw could be charged again, so the nonzero code must not lead to a resend.
    EXPECT_EQ(requests_to("/v1/draw/nano-banana").size(), 1u);
    EXPECT_EQ(requests_to("/v1/draw/result").at(0).body, R"({"id":"t-1"})");
}

TEST_F(GrsaiFlow, ResultQueryErrorsKeepTheirWords) {
    GrsaiProvider provider;
    (void)provider.set_api_key("sk-secret");
    // The service echoes the key in its error text; the message keeps the status and the other
    // words but has the key blanked out.
    server.on("GET", "/v1/api/result", test::Reply::text("gone sk-secret", 404));
    EXPECT_EQ(provider.poll_resumable_task("1-a", std::nullopt).error().text(),
              "Provider error: GRSAI gpt-image result request failed 404 Not Found: gone [redacted]");
    // The draw poll compares the status with its case intact, so "Running" is an unexpected status
    // and not a running task. In the second row the string code makes the whole body the payload,
    // and its failed status has no reason to quote. A status that is not a string counts as still
    // running.
    const std::tuple<const char*, const char*> draw_rows[] = {
        {R"({"code":0,"data":{"status":"Running"}})", "Provider error: GRSAI unexpected task status: Running"},
        {R"({"code":"0","status":"failed"})", "failed unknown failure"},
        {R"({"code":0,"data":{"status":7}})", "running"},
    };
    // The handler holds a reference to this string, so each row only has to assign it before
    // polling.
    std::string body;
    server.on("POST", "/v1/draw/result", [&body](const test::RecordedRequest&) { return test::Reply::json(body); });
    for (const auto& [answer, expected] : draw_rows) {
        body = answer;
        auto poll = provider.poll_resumable_task("t", std::nullopt);
        std::string got = !poll                           ? poll.error().text()
                          : poll->state == State::Running ? "running"
                          : poll->state == State::Failed  ? "failed " + poll->message
                                                          : "succeeded";
        EXPECT_EQ(got, expected) << answer;
    }
}

TEST_F(GrsaiFlow, GeneratePollsEveryTwoSecondsUntilDone) {
    // The draw answer comes as an event stream here, so the id has to be found in a data line that
    // is followed by [DONE].
    server.on("POST", "/v1/draw/nano-banana",
              test::Reply::sse({"data: {\"code\":0,\"data\":{\"id\":\"t9\"}}\n\n", "data: [DONE]\n\n"}));
    server.on("POST", "/v1/draw/result", test::Reply::json(R"({"code":0,"data":{"status":"running"}})"));
    server.on("POST", "/v1/draw/result", test::Reply::json(R"({"code":0,"data":{"status":"running"}})"));
    server.on("POST", "/v1/draw/result", test::Reply::json(R"({"code":0,"data":{"url":"done"}})"));
    GrsaiProvider provider(sleeper);
    (void)provider.set_api_key("k");
    auto url = provider.generate(request_for("grsai/nano-banana-pro"));
    ASSERT_TRUE(url) << url.error().text();
    EXPECT_EQ(*url, "done");
    // Three queries but two pauses: each running answer is followed by one, and the finished
    // answer by none.
    EXPECT_EQ(sleeper.pauses, (std::vector<std::chrono::milliseconds>{2s, 2s}));
    EXPECT_TRUE(requests_to("/v1/draw/nano-banana").at(0).body.find(R"("webHook":"")") != std::string::npos);
    EXPECT_EQ(requests_to("/v1/draw/result").size(), 3u);

    // The three earlier results are used up, so this one answers the second run. One-shot
    // generation turns a failed task into an error with the "Task failed" prefix, whereas a poll
    // reports it as a state with a message.
    server.on("POST", "/v1/draw/result", test::Reply::json(R"({"code":0,"data":{"status":"failed","error":"bad"}})"));
    EXPECT_EQ(provider.generate(request_for("grsai/nano-banana-pro")).error().text(), "Task failed: bad");
}

// The task the service accepted outlives a result query that failed for
// now; only the service's own verdict ends the wait.
TEST_F(GrsaiFlow, GenerateRidesOutTransientResultFailures) {
    server.on("POST", "/v1/draw/nano-banana", test::Reply::json(R"({"code":0,"data":{"id":"t9"}})"));
    // The helper is given the result query with its good reply, then the replies that must end the
    // wait with their error text. A failed status is one such verdict, and a 400 answer is
    // another, so that kind of HTTP error is not waited out.
    testing::expect_generation_rides_out_transient_polls<GrsaiProvider>(
        server, {"POST", "/v1/draw/result", test::Reply::json(R"({"code":0,"data":{"url":"done"}})")},
        {{test::Reply::json(R"({"code":0,"data":{"status":"failed","error":"bad"}})"), "Task failed: bad"},
         {test::Reply::json(R"({"code":-1,"msg":"no such task"})", 400),
          R"(Provider error: GRSAI result request failed 400 Bad Request: {"code":-1,"msg":"no such task"})"}},
        request_for("grsai/nano-banana-pro"), "grsai-key", "done");
}

// A paid draw goes once, whatever its 2xx answer says: even one saying our
// body could not be read may stand beside a task the service took.
TEST_F(GrsaiFlow, DrawIsSentOnceWhateverItsAnswerSays) {
    GrsaiProvider provider;
    (void)provider.set_api_key("k");
    for (const char* said : {R"({"code":-4,"msg":"bad: unexpected end of JSON input"})", R"({"code":-4,"msg":"other"})",
                             R"({"code":"-4","msg":"unexpected end of JSON input"})"}) {
        // A new server for each answer starts its request count at zero, so the check for one
        // request holds for that answer alone.
        test::FakeHttpServer fresh;
        route({{net::service_origin::grsai, &fresh}});
        fresh.on("POST", "/v1/draw/nano-banana", test::Reply::json(said));
        // The resolved model is passed separately from the request, whose own model name "x" is
        // not a real one.
        auto answer = send_grsai_generation_request(provider, "nano-banana-2", request_for("x", "1K", "4:3"), true);
        ASSERT_TRUE(answer) << said;
        // At this level the answer comes back whole, even with an error code in it; judging the
        // code is left to the caller.
        EXPECT_EQ(*answer, json(said));
        EXPECT_EQ(fresh.request_count(), 1u) << said;
    }
}

// A malformed answer is quoted, but never with the key it echoes, plain or escaped.
TEST_F(GrsaiFlow, MalformedAnswersAreQuotedWithoutTheKey) {
    GrsaiProvider provider;
    (void)provider.set_api_key("sk-grsai-secret");
    server.on("POST", "/v1/draw/nano-banana", test::Reply::text("<html>bad key sk-grsai-secret</html>"));
    server.on("GET", "/v1/api/result", test::Reply::text(R"(data: {"k":"\u0073k-grsai-secret")"));
    auto submitted = provider.submit_resumable_task(request_for("grsai/nano-banana"));
    ASSERT_FALSE(submitted);
    EXPECT_EQ(submitted.error().text(),
              "Provider error: Failed to parse GRSAI response as JSON or SSE data payload. Response was: <html>bad key "
              "[redacted]</html>");
    auto polled = provider.poll_resumable_task("1-a", std::nullopt);
    ASSERT_FALSE(polled);
    // The search leaves out the start of the key, so it catches the plain and the escaped spelling
    // alike.
    EXPECT_EQ(polled.error().text().find("grsai-secret"), std::string::npos) << polled.error().text();
}

TEST_F(GrsaiFlow, RefusedGenerationQuotesStatusAndBody) {
    server.on("POST", "/v1/api/generate", test::Reply::text("nope", 503));
    GrsaiProvider provider;
    (void)provider.set_api_key("k");
    // The message says "draw request" although this model uses the gpt-image path: the wording is
    // shared by both routes.
    EXPECT_EQ(provider.generate(request_for("gpt-image-2")).error().text(),
              "Provider error: GRSAI draw request failed 503 Service Unavailable: nope");
}

TEST_F(GrsaiFlow, ReferencesUploadThroughTheTokenAnswer) {
    // A second server plays the storage host, so requests meant for the service and those meant
    // for storage can be told apart.
    test::FakeHttpServer storage;
    // The key starts with a slash and the domain ends with one, yet the final link must have just
    // one between them.
    const std::string token_answer = R"({"code":0,"data":{"token":"st","key":"/dir/k.webp","url":")" +
                                     storage.url("/put") + R"(","domain":"https://cdn.example/"}})";
    server.on("POST", "/client/resource/newUploadTokenZH", test::Reply::json(token_answer));
    storage.on("POST", "/put", test::Reply::json("{}"));
    server.on("POST", "/v1/draw/nano-banana", test::Reply::json(R"({"code":0,"data":{"id":"t"}})"));

    GrsaiProvider provider;
    (void)provider.set_api_key("sk-9");
    GenerateRequestDto request = request_for("grsai/nano-banana-2");
    // The payload UklGRg== decodes to the four bytes RIFF, which the upload must carry. The second
    // reference is already a remote link, so it needs neither a token nor an upload.
    request.reference_images = {"data:image/webp;base64,UklGRg==", "https://already/there.png"};
    ASSERT_TRUE(provider.submit_resumable_task(request));

    auto token = requests_to("/client/resource/newUploadTokenZH");
    ASSERT_EQ(token.size(), 1u);
    // The extension sent for the token comes from the data URL's media type, and the uploaded file
    // name ends in the same one.
    EXPECT_EQ(token[0].body, R"({"sux":"webp"})");
    EXPECT_EQ(token[0].header("Authorization"), "Bearer sk-9");
    auto uploads = storage.requests();
    ASSERT_EQ(uploads.size(), 1u);
    // The service key belongs to the service alone; the storage host is given only the upload
    // token, as a form field.
    EXPECT_EQ(uploads[0].header("Authorization"), std::nullopt);
    auto parts = test::read_multipart(uploads[0]);
    ASSERT_TRUE(parts);
    ASSERT_EQ(parts->size(), 3u);
    EXPECT_EQ((*parts)[0].name, "token");
    EXPECT_EQ((*parts)[0].bytes, "st");
    EXPECT_EQ((*parts)[1].name, "key");
    EXPECT_EQ((*parts)[1].bytes, "/dir/k.webp");
    EXPECT_EQ((*parts)[2].file_name, "ref.webp");
    EXPECT_EQ((*parts)[2].bytes, "RIFF");
    // The links keep the order of the request's references, with the uploaded one replaced in its
    // place.
    EXPECT_NE(requests_to("/v1/draw/nano-banana")
                  .at(0)
                  .body.find(R"("urls":["https://cdn.example/dir/k.webp","https://already/there.png"])"),
              std::string::npos);
}

TEST_F(GrsaiFlow, FailedUploadsFallBackToLocalPayloads) {
    // The fields are looked for in the order token, key, url, domain, and an empty token counts as
    // none. These answers carry no code, so they are read without an envelope. The last row has
    // all four fields but a scheme that cannot be posted to.
    const std::tuple<test::Reply, std::string> token_answers[] = {
        {test::Reply::text("down", 500), "GRSAI upload token request failed 500 Internal Server Error: down"},
        {test::Reply::json(R"({"token":"","key":"k","url":"http://x","domain":"d"})"),
         "GRSAI upload token missing token"},
        {test::Reply::json(R"({"token":"t","url":"http://x","domain":"d"})"), "GRSAI upload token missing key"},
        {test::Reply::json(R"({"token":"t","key":"k","domain":"d"})"), "GRSAI upload token missing url"},
        {test::Reply::json(R"({"token":"t","key":"k","url":"http://x"})"), "GRSAI upload token missing domain"},
        {test::Reply::json(R"({"token":"t","key":"k","url":"ftp://x/","domain":"d"})"),
         "GRSAI upload token url is not an http or https URL"},
    };
    GrsaiProvider provider;
    // The payloads as the body carries them.
    const auto payloads_of = [&](const GenerateRequestDto& request, bool fallback) -> Result<std::vector<std::string>> {
        kit::InlineBody counted({}, base::memory_wait_deadline());
        const auto uploads = upload_grsai_references(provider.base_url(), "k", request, fallback);
        auto stand_ins = prepare_grsai_reference_payloads(request, uploads, fallback, counted);
        RETURN_IF_ERROR(stand_ins);
        auto written = counted.write(codec::Json(*stand_ins));
        RETURN_IF_ERROR(written);
        return codec::parse_json(**written)->get<std::vector<std::string>>();
    };
    const std::string data_url = "data:image/png;base64,AAAA";
    GenerateRequestDto request = request_for("grsai/nano-banana-2");
    // Eight references are two more than are sent, so the check below also shows the limit.
    request.reference_images = std::vector<std::string>(8, data_url);
    for (const auto& [answer, error] : token_answers) {
        test::FakeHttpServer fresh;
        route({{net::service_origin::grsai, &fresh}});
        fresh.on("POST", "/client/resource/newUploadTokenZH", answer);
        EXPECT_EQ(upload_reference_image_zh(provider.base_url(), "k", data_url).error().text(),
                  "Provider error: " + error);
        auto payloads = payloads_of(request, true);
        ASSERT_TRUE(payloads);
        EXPECT_EQ(*payloads, std::vector<std::string>(6, "AAAA"));  // at most six
        // With the fallback off, the same upload failure becomes the error of the whole call.
        EXPECT_EQ(payloads_of(request, false).error().text(), "Provider error: " + error);
    }

    // A missing file fails the upload and the fallback alike: the upload's error stands.
    route_to_fake({net::service_origin::grsai});
    // The token is good this time, so the failure comes from reading the file, and the message
    // names the source it could not read.
    server.on("POST", "/client/resource/newUploadTokenZH",
              test::Reply::json(R"({"token":"t","key":"k","url":"http://127.0.0.1:9/","domain":"d"})"));
    request.reference_images = {"/missing/ref.png"};
    EXPECT_EQ(payloads_of(request, true).error().text(),
              "Invalid request: Failed to read reference image for GRSAI upload: failed to read path "
              "\"/missing/ref.png\": No such file or directory (os error 2); source=/missing/ref.png");
    // With no reference list at all the result is an empty list, not an error.
    request.reference_images.reset();
    EXPECT_EQ(payloads_of(request, true).value(), std::vector<std::string>{});
}

// Two submissions side by side, each asking for its second reference's
// upload token once both have uploaded their first: the uploads hold nothing
// of the bodies, so neither waits for a token's answer while the other holds
// what it needs; the bodies, which fit only one at a time, are built in turn.
TEST_F(GrsaiFlow, UploadTokensAreAnsweredWhileNoBodyIsHeld) {
    test::FakeHttpServer storage;
    const std::string token_answer = R"({"code":0,"data":{"token":"st","key":"/dir/k.webp","url":")" +
                                     storage.url("/put") + R"(","domain":"https://cdn.example/"}})";
    std::mutex mutex;
    std::condition_variable second_asked;
    std::map<std::string, int> asked;
    // Looking up a key that has not asked yet adds it with a count of zero, so this is called only
    // under the lock.
    const auto both_asked_twice = [&] { return asked["Bearer ka"] >= 2 && asked["Bearer kb"] >= 2; };
    // Holds the second token request of each submission until the other has made its second as
    // well. If a submission took body memory before its uploads were done, the other could be
    // stuck waiting for that memory and never ask. The wait gives up the lock, so the other
    // request can get in, and its time limit keeps a broken run from hanging.
    server.on("POST", "/client/resource/newUploadTokenZH", [&](const test::RecordedRequest& request) {
        std::unique_lock lock(mutex);
        ++asked[request.header("Authorization").value_or("")];
        second_asked.notify_all();
        if (asked[request.header("Authorization").value_or("")] == 2)
            second_asked.wait_for(lock, 10s, both_asked_twice);
        return test::Reply::json(token_answer);
    });
    storage.on("POST", "/put", test::Reply::json("{}"));
    server.on("POST", "/v1/draw/nano-banana", test::Reply::json(R"({"code":0,"data":{"id":"t"}})"));

    // The baseline is compared again at the end, to show that both submissions gave back what they
    // took.
    const std::uint64_t before = base::memory_budget_held();
    // Room for each body's first stand-in (with the body's shape) and a
    // little: no token's answer beside them, and not both whole bodies.
    const std::uint64_t url = std::string("https://cdn.example/dir/k.webp").size();
    const std::uint64_t room = 2 * ((64 << 10) + 2 * url) + 64;
    // Takes up the rest of the budget, so only that room is left for both submissions together.
    auto others =
        base::reserve_memory(base::memory_budget_bytes() - before - room, "others", {}, base::memory_wait_deadline());
    ASSERT_TRUE(others);
    const auto began = std::chrono::steady_clock::now();
    std::string outcomes[2];
    // Each thread has its own provider and key, which is how the token handler tells them apart,
    // and writes only to its own outcome.
    const auto submit = [&](const char* key, std::string& outcome) {
        GrsaiProvider provider;
        (void)provider.set_api_key(key);
        GenerateRequestDto request = request_for("grsai/nano-banana-2");
        request.reference_images = {"data:image/webp;base64,UklGRg==", "data:image/webp;base64,UklGRg=="};
        auto submission = provider.submit_resumable_task(request);
        outcome = submission ? std::string() : submission.error().text();
    };
    std::thread one([&] { submit("ka", outcomes[0]); });
    std::thread two([&] { submit("kb", outcomes[1]); });
    one.join();
    two.join();
    EXPECT_EQ(outcomes[0], "");
    EXPECT_EQ(outcomes[1], "");
    EXPECT_LT(std::chrono::steady_clock::now() - began, 20s);
    // Every reference went up; none fell back to its own bytes.
    EXPECT_EQ(storage.requests().size(), 4u);
    for (const auto& draw : requests_to("/v1/draw/nano-banana"))
        EXPECT_NE(draw.body.find(R"("urls":["https://cdn.example/dir/k.webp","https://cdn.example/dir/k.webp"])"),
                  std::string::npos)
            << draw.body;
    *others = base::MemoryShare();
    EXPECT_EQ(base::memory_budget_held(), before);
}

TEST_F(GrsaiFlow, SideBySideSubmissionsKeepTheirOwnTasks) {
    // The task id repeats the prompt, so an answer handed to the wrong caller would show up as a
    // foreign id.
    server.on("POST", "/v1/draw/nano-banana", [](const test::RecordedRequest& request) {
        auto body = *codec::parse_json(request.body);
        return test::Reply::json(R"({"code":0,"data":{"id":")" + body["prompt"].get<std::string>() + "\"}}");
    });
    // One provider object serves all eight threads, so state kept in it per submission would get
    // mixed up here.
    GrsaiProvider provider;
    (void)provider.set_api_key("k");
    std::vector<std::thread> threads;
    // Sized before the threads start, so each one writes its own element and nothing is moved in
    // memory meanwhile.
    std::vector<std::string> ids(8);
    for (std::size_t i = 0; i < ids.size(); ++i)
        threads.emplace_back([&, i] {
            GenerateRequestDto request = request_for("grsai/nano-banana-2");
            request.prompt = "p" + std::to_string(i);
            auto submission = provider.submit_resumable_task(request);
            ids[i] = submission ? submission->task()->external_task_id : submission.error().text();
        });
    for (std::thread& thread : threads) thread.join();
    for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(ids[i], "p" + std::to_string(i));
}

// The provider has to be reachable both by its id and through the prefix of a model name, and has
// to announce resumable tasks.
TEST(GrsaiRegistry, SlotBuildsTheProvider) {
    AiProviderRegistry registry(build_provider_list());
    ASSERT_TRUE(registry.get("grsai"));
    EXPECT_EQ(registry.provider_for_model("grsai/nano-banana-2")->id(), "grsai");
    EXPECT_TRUE(registry.get("grsai")->supports_resumable_tasks());
}

}  // namespace
}  // namespace quorvane::ai::grsai
