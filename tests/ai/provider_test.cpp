/*
 * Checks the edges of the provider layer: how errors turn into text and codes, what a provider
 * answers when it has no resumable tasks, how requests are read from JSON, and how registries find
 * a provider. Some network errors are provoked through the real HTTP client against a local fake
 * server, so the path from a failed send to AiError and its code is covered end to end. The
 * registry tests use fake providers that count how often they are asked about a model, which shows
 * the route a lookup took as well as its result.
 */
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ai/fake_provider.hpp"
#include "ai/provider_codec.hpp"
#include "ai/providers/provider_list.hpp"
#include "base/descriptor_budget.hpp"
#include "codec/codec.hpp"
#include "log/log.hpp"
#include "net/json_body.hpp"
#include "net/paid_create.hpp"
#include "support/captured_records.hpp"
#include "support/fake_http_server.hpp"

namespace quorvane::ai {
namespace {

using testing::FakeProvider;

TEST(AiErrorTest, DisplaysPrefixAndCode) {
    struct Row {
        AiError error;
        const char* text;
        const char* code;
    };
    // Neither string shows the 400 given to refused(). An empty message keeps the prefix with its
    // trailing space, and the network row's code comes from the HttpErrorKind: Body gives "body",
    // not a general network code.
    const Row rows[] = {
        {AiError::provider("boom").refused(400), "Provider error: boom", "provider"},
        {AiError::image("bad png"), "Image processing error: bad png", "image"},
        {AiError::json("eof"), "JSON error: eof", "json"},
        {AiError::io("denied"), "IO error: denied", "io"},
        {AiError::invalid_request(""), "Invalid request: ", "invalid_request"},
        {AiError::unsupported_model("m"), "Model not supported: m", "unsupported_model"},
        {AiError::task_not_found("t"), "Task not found: t", "task_not_found"},
        {AiError::task_failed("t"), "Task failed: t", "task_failed"},
        {AiError::network({net::HttpErrorKind::Body, "cut"}), "Network error: cut", "body"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(row.error.text(), row.text);
        EXPECT_EQ(ai_error_code(row.error), row.code) << row.text;
    }
}

TEST(AiErrorTest, NetworkCodesComeFromTheRealClient) {
    test::FakeHttpServer server;
    server.on("GET", "/hang", test::Reply::stall());
    server.on("GET", "/html", test::Reply::text("<html>"));
    net::HttpClientSettings settings;
    // The stalled route gives no answer, so this limit is what ends the first send and yields
    // "timeout".
    settings.total_timeout = std::chrono::milliseconds(300);
    auto client = net::build_policy_http_client(net::NetworkTrafficClass::Ai, settings);
    ASSERT_TRUE(client);

    net::HttpRequest hang;
    hang.url = server.url("/hang");
    auto timed_out = client->send(hang);
    ASSERT_FALSE(timed_out);
    EXPECT_EQ(ai_error_code(AiError::network(timed_out.error())), "timeout");
    // It reached the service: nothing says it was not taken.
    EXPECT_FALSE(net::request_never_left(timed_out.error()));
    EXPECT_EQ(AiError::network(timed_out.error()).answer.seen(), AnswerFact::Seen::Unanswered);

    net::HttpRequest html;
    html.url = server.url("/html");
    // An HTML page is a successful exchange for the client; the failure appears only when
    // json_body tries to parse it.
    auto page = client->send(html);
    ASSERT_TRUE(page);
    auto decoded = net::json_body(*page);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(ai_error_code(AiError::network(decoded.error())), "decode");

    // Copied from the request that has just succeeded, so the line break in the header value is
    // the only thing left to refuse.
    net::HttpRequest bad_header = html;
    bad_header.header("X-Key", "a\nb");
    auto refused = client->send(bad_header);
    ASSERT_FALSE(refused);
    EXPECT_EQ(ai_error_code(AiError::network(refused.error())), "configuration");
}

// A request whose time ran out, or that was cancelled, while it still
// waited for a connection's descriptor never reached the service: its
// verdict is "not sent", so a paid create may go again.
TEST(AiErrorTest, ARequestThatEndedWaitingForADescriptorWasNeverSent) {
    test::FakeHttpServer server;
    server.on("POST", "/create", test::Reply::json("{}"));
    base::DescriptorPool& pool = base::network_descriptors();
    // The shares stay here through both sends, keeping the pool at its ceiling whenever the client
    // needs a descriptor. The server is started before the pool is filled.
    std::vector<base::DescriptorShare> all_taken;
    while (pool.held() < pool.ceiling()) {
        auto share = pool.reserve("the test");
        ASSERT_TRUE(share) << share.error();
        all_taken.push_back(std::move(*share));
    }
    net::HttpClientSettings settings;
    settings.total_timeout = std::chrono::milliseconds(200);
    auto client = net::build_policy_http_client(net::NetworkTrafficClass::Ai, settings);
    ASSERT_TRUE(client);
    net::HttpRequest create;
    create.method = "POST";
    create.url = server.url("/create");
    create.body = std::string(R"({"prompt":"a cat"})");

    net::CancelToken cancel;
    // The thread cancels its own copy of the token, which works only because copies share one
    // cancelled state. No assertion may stand between here and the join: an early return would
    // destroy a joinable std::thread and end the process.
    std::thread canceller([cancel]() mutable {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        cancel.cancel();
    });
    // With a minute to spare, only the cancel after 50 ms can end this send. The plain `create`
    // sent later sets no timeout of its own and falls under the client's 200 ms.
    net::HttpRequest no_deadline = create;
    no_deadline.timeout = std::chrono::milliseconds(60'000);
    auto cancelled = client->send(no_deadline, cancel);
    canceller.join();
    auto timed_out = client->send(create);

    struct Row {
        const char* what;
        const net::HttpResult<net::HttpResponse>* outcome;
        net::HttpErrorKind kind;
    };
    for (const Row& row : {Row{"cancelled", &cancelled, net::HttpErrorKind::Cancelled},
                           Row{"timed out", &timed_out, net::HttpErrorKind::Timeout}}) {
        SCOPED_TRACE(row.what);
        ASSERT_FALSE(*row.outcome);
        const net::HttpError& error = row.outcome->error();
        EXPECT_EQ(error.kind, row.kind);
        EXPECT_TRUE(net::request_never_left(error));
        EXPECT_TRUE(AiError::network(error).request_never_left());
    }
    // The server's own count confirms both verdicts: neither POST arrived.
    EXPECT_EQ(server.request_count(), 0u);
}

TEST(AiProviderDefaults, RefuseResumableTasksAndWrapGenerate) {
    FakeProvider deepseek("deepseek", {"deepseek-chat"});
    EXPECT_FALSE(deepseek.supports_resumable_tasks());
    EXPECT_FALSE(deepseek.is_resumable_request({}));
    auto submitted = deepseek.submit_resumable_task({});
    ASSERT_FALSE(submitted);
    EXPECT_EQ(submitted.error().text(),
              "Provider error: Provider 'deepseek' does not support resumable task submission");
    auto polled = deepseek.poll_resumable_task("t1", codec::Json::object());
    // The message alone carries no "Provider error: " prefix; text() adds it, as the submit check
    // above shows.
    ASSERT_FALSE(polled);
    EXPECT_EQ(polled.error().kind, AiErrorKind::Provider);
    EXPECT_EQ(polled.error().message, "Provider 'deepseek' does not support resumable task polling");

    GenerateRequestDto request;
    request.prompt = "hi";
    auto outcome = deepseek.generate_with_completion_status(request, 10);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->text, "answer to hi");
    // The fake's plain generate yields only text, so the wrapped outcome claims nothing more: the
    // state is Unknown without a reason, and usage stays empty.
    EXPECT_EQ(outcome->completion, (CompletionStatus{CompletionState::Unknown, std::nullopt}));
    EXPECT_FALSE(outcome->usage);
    // This prompt makes the fake fail; the wrapper must hand the error on unchanged.
    request.prompt = "fail";
    auto failed = deepseek.generate_with_completion_status(request, std::nullopt);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text(), "Provider error: boom");
}

// A field left out is treated by its kind: absent reference_images read as empty, while an absent
// aspect_ratio is an error that names the field. An empty size counts as present.
TEST(RequestJson, ReadsTheSnakeCaseForm) {
    auto request = codec::from_text<GenerateRequestDto>(
        R"({"prompt":"p","model":"kie/x","size":"","aspect_ratio":"16:9","extra_params":{"compatible_config":{"a":1}}})");
    ASSERT_TRUE(request) << request.error().text();
    EXPECT_EQ(request->model, "kie/x");
    EXPECT_FALSE(request->reference_images);
    ASSERT_NE(request->extra_param("compatible_config"), nullptr);
    EXPECT_EQ(request->extra_param("missing"), nullptr);
    auto missing = codec::from_text<GenerateRequestDto>(R"({"prompt":"p","model":"m","size":""})");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "missing field `aspect_ratio`");

    // A reason that is not set is left out of the JSON, not written as null.
    EXPECT_EQ(codec::to_text(CompletionStatus{CompletionState::Complete, std::nullopt}), R"({"status":"complete"})");
    EXPECT_EQ(codec::to_text(CompletionStatus{CompletionState::Incomplete, CompletionReason::ContentFilter}),
              R"({"status":"incomplete","reason":"content_filter"})");
}

// Each test gets fresh fakes, so the call counters start anew. Two of them offer "shared" and one
// offers no models, which covers duplicates and an empty list. The fixture keeps its own pointers
// to compare identities and read the counters after a lookup.
class RegistryTest : public ::testing::Test {
protected:
    void SetUp() override {
        kie = std::make_shared<FakeProvider>("kie", std::vector<std::string>{"kie/flux", "shared"});
        newapi = std::make_shared<FakeProvider>("newapi", std::vector<std::string>{"gpt-image", "shared"});
        volcengine = std::make_shared<FakeProvider>("volcengine", std::vector<std::string>{});
    }
    std::shared_ptr<FakeProvider> kie, newapi, volcengine;
};

TEST_F(RegistryTest, LooksUpByExactIdAndLogsEachRegistration) {
    // Registrations are logged while the registry is constructed, so the filter and the capture
    // must both be in place before it. The startup filter is put back before the checks, so a
    // failing one can't leave the level changed for later tests.
    log::set_filter(log::Filter::parse("info"));
    log::CapturedRecords records;
    AiProviderRegistry registry({kie, newapi, volcengine});
    log::set_filter(log::Filter::parse(log::kStartupFilter));
    EXPECT_TRUE(records.contains(log::Level::Info, "quorvane_lib::ai", "Registering AI provider: kie"));
    EXPECT_TRUE(records.contains(log::Level::Info, "quorvane_lib::ai", "Registering AI provider: volcengine"));
    EXPECT_EQ(registry.get("newapi"), newapi);
    EXPECT_EQ(registry.get("NewAPI"), nullptr);
}

TEST_F(RegistryTest, ProviderForModelUsesThePrefixFirst) {
    AiProviderRegistry registry({kie, newapi, volcengine});
    EXPECT_EQ(registry.provider_for_model("kie/anything-at-all"), kie);
    // The fake lists only "kie/flux", yet "kie/anything-at-all" was found: the part before the
    // slash matched the id, and no provider was asked.
    EXPECT_EQ(kie->supports_calls + newapi->supports_calls + volcengine->supports_calls, 0);

    EXPECT_EQ(registry.provider_for_model("gpt-image"), newapi);
    EXPECT_EQ(registry.provider_for_model("nobody/flux"), nullptr);
    // Without a matching prefix the providers are asked in turn, even for "nobody/flux". The
    // counts add up over both lookups, and a lower bound leaves the number of calls per lookup
    // open.
    EXPECT_GE(kie->supports_calls, 1);
    EXPECT_GE(volcengine->supports_calls, 1);
}

TEST_F(RegistryTest, AllModelIdsAreUniqueAndSorted) {
    AiProviderRegistry registry({kie, newapi, volcengine});
    // The four listed ids become three, since "shared" is kept once, and come out in sorted order,
    // not in order of registration.
    EXPECT_EQ(registry.all_provider_model_ids(), (std::vector<std::string>{"gpt-image", "kie/flux", "shared"}));
}

TEST(ProviderList, ImageAndTextRegistriesHoldTheirOwnObjects) {
    // Only the providers already built join; each registry builds its own objects.
    AiProviderRegistry& images = image_provider_registry();
    AiProviderRegistry& texts = text_provider_registry();
    EXPECT_NE(&images, &texts);
    // The list built here serves only for its ids; the objects compared are those of the two
    // registries. An id absent from both would give two nulls, which are equal, and so fail as
    // well.
    for (const auto& provider : build_provider_list()) EXPECT_NE(images.get(provider->id()), texts.get(provider->id()));
}

}  // namespace
}  // namespace quorvane::ai
