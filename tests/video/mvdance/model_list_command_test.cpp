/*
 * Runs list_mvdance_models end to end against a local TLS fake server, checking the returned list
 * or error and, where it matters, the requests the server recorded. A test scripts the answer for
 * GET /v1/models, calls the command with payload() and builder(), and then inspects the result. A
 * successful call also leaves its list behind under a discovery id, which
 * require_discovered_mvdance_capabilities can look up later. That state lives outside the fixture,
 * so the refresh and parallel tests use connection ids of their own.
 */
#include "video/mvdance/catalog/model_list_command.hpp"

#include <future>
#include <regex>

#include <gtest/gtest.h>

#include "base/time.hpp"
#include "codec/codec.hpp"
#include "support/fake_http_server.hpp"
#include "video/mvdance/catalog/discovery_cache.hpp"
#include "video/mvdance/client/service_client.hpp"

namespace quorvane::video::mvdance {
namespace {

using test::FakeHttpServer;
using test::Reply;
using namespace std::chrono_literals;

// The ids run z before a, so a test can tell the service's order, which model_ids keeps, from the
// sorted keys of pricing_by_model.
constexpr std::string_view kModels =
    R"({"data":[{"id":"z-model","pricing":{"status":"unavailable"}},{"id":"a-model","pricing":{"status":"conditional"}}]})";

// GoogleTest builds a new fixture for each test, so the server's request log starts empty every
// time.
class ListMvdanceModelsTest : public ::testing::Test {
protected:
    FakeHttpServer server{test::ServerOptions{.tls = true}};

    // The real builder's settings, trusting the fake's CA; `total` may be shortened.
    MvdanceClientBuilder builder(std::optional<std::chrono::milliseconds> total = {}) {
        // The CA path and the timeout are captured by value, so the returned callable does not
        // reach back into the fixture when it runs.
        return [ca = server.ca_file(),
                total](std::chrono::milliseconds requested) -> std::expected<net::HttpClient, std::string> {
            // This first client is built only to read its settings. They are copied, given the
            // extra CA, and used for the client that is returned. A given `total` replaces the
            // requested time, so builder(300ms) waits 300 ms whatever the command asks for.
            auto reference = build_mvdance_policy_http_client(total.value_or(requested));
            if (!reference) return std::unexpected(reference.error());
            net::HttpClientSettings settings = reference->settings();
            settings.extra_ca_file = ca;
            return net::build_policy_http_client(net::NetworkTrafficClass::Ai, settings);
        };
    }
    // The padded key and the trailing slash exercise normalisation: the server must still see
    // "Bearer k-1" and "/v1/models", with no doubled slash.
    ListMvdanceModelsPayload payload(std::string key = " k-1 ") {
        return {std::move(key), server.base_url() + "/", std::nullopt};
    }
};

TEST_F(ListMvdanceModelsTest, AnswersTheServiceModelsWithADiscoveryId) {
    server.on("GET", "/v1/models", Reply::json(std::string(kModels)));
    auto list = list_mvdance_models(payload(), builder());
    ASSERT_TRUE(list) << list.error().message;
    EXPECT_EQ(list->model_ids, (std::vector<std::string>{"z-model", "a-model"}));
    ASSERT_TRUE(list->discovery_id);
    // The shape of a random (version 4) UUID: the third group starts with 4 and the fourth with 8,
    // 9, a or b.
    EXPECT_TRUE(std::regex_match(*list->discovery_id,
                                 std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
    const std::string text = codec::to_text(*list);
    EXPECT_NE(text.find(R"("pricing_by_model":{"a-model":{"status":"conditional"},"z-model")"), std::string::npos);
    // The API key must not leak into the serialised list.
    EXPECT_EQ(text.find("k-1"), std::string::npos);

    const auto request = server.requests().at(0);
    EXPECT_EQ(request.target, "/v1/models");
    EXPECT_EQ(request.header("Authorization"), "Bearer k-1");
    EXPECT_EQ(request.header("Accept"), "application/json");
    EXPECT_EQ(request.header("Cache-Control"), "no-cache");

    // The same credentials keep their discovery id, and the cache can answer for it.
    auto again = list_mvdance_models(payload(), builder());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->discovery_id, list->discovery_id);
    // The listing used " k-1 " and this lookup uses "k-1"; both count as the same credentials. No
    // capability version is passed because the service sent no capabilities for a-model.
    EXPECT_TRUE(require_discovered_mvdance_capabilities(*list->discovery_id, server.base_url() + "/", "k-1", "a-model",
                                                        std::nullopt));
}

TEST_F(ListMvdanceModelsTest, RejectedRequestsCarryStatusAndRetryTime) {
    server.on("GET", "/v1/models",
              Reply::json(R"({"error":{"message":"slow down"}})", 429).with_header("Retry-After", "30"));
    // retry_at is an absolute time computed during the call, so it is bracketed by two clock
    // readings. With readings of 1000 and 1200, it must lie between 31000 and 31200.
    const auto before = static_cast<std::uint64_t>(base::current_time_millis());
    auto limited = list_mvdance_models(payload(), builder());
    const auto after = static_cast<std::uint64_t>(base::current_time_millis());
    ASSERT_FALSE(limited);
    EXPECT_EQ(limited.error().code, "http_error");
    EXPECT_EQ(limited.error().status, 429);
    // The server's own "slow down" is replaced by a fixed sentence.
    EXPECT_EQ(limited.error().message, "The model catalog request was rejected by the server.");
    ASSERT_TRUE(limited.error().retry_at);
    EXPECT_GE(*limited.error().retry_at, before + 30'000);
    EXPECT_LE(*limited.error().retry_at, after + 30'000);
    EXPECT_TRUE(codec::to_text(limited.error()).starts_with(R"({"code":"http_error","status":429,"retryAt":)"));
}

TEST_F(ListMvdanceModelsTest, RetryAfterCountsOnlyFor429And503) {
    // The header is the same as in the 429 test, so the status alone decides that no retry time is
    // kept.
    server.on("GET", "/v1/models", Reply::json("{}", 500).with_header("Retry-After", "30"));
    auto failed = list_mvdance_models(payload(), builder());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().status, 500);
    EXPECT_FALSE(failed.error().retry_at);
}

TEST_F(ListMvdanceModelsTest, RefusesBeforeSending) {
    // In order: a scheme without TLS, a base URL with a path, a key with a newline, which is
    // refused and not trimmed as spaces are, and a key that is empty after trimming.
    const std::pair<ListMvdanceModelsPayload, std::string> cases[] = {
        {{"k", "http://mvdance.test", std::nullopt}, "invalid_base_url"},
        {{"k", "https://mvdance.test/v1", std::nullopt}, "invalid_base_url"},
        {{"k\n", server.base_url(), std::nullopt}, "invalid_api_key"},
        {{"  ", server.base_url(), std::nullopt}, "invalid_api_key"},
    };
    for (const auto& [p, code] : cases) {
        auto refused = list_mvdance_models(p, builder());
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().code, code);
    }
    EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(ListMvdanceModelsTest, BodyLimitsAndBrokenAnswers) {
    // Declared too large: answered without reading (the fake then holds the connection).
    server.on("GET", "/v1/models", Reply::text("x").with_header("Content-Length", "1048577").stall_after(0));
    // Reading the body would end in the timeout message after five seconds, so response_too_large
    // shows that the declared length was enough.
    auto declared = list_mvdance_models(payload(), builder(5s));
    ASSERT_FALSE(declared);
    EXPECT_EQ(declared.error(), [] {
        MvdanceError e = mvdance_error_new("response_too_large", "The model catalog response exceeds the size limit.");
        e.status = 200;
        return e;
    }());
    server.stop();
}

TEST_F(ListMvdanceModelsTest, ChunkedBodiesAreCappedAsTheyArrive) {
    // The JSON is 11 characters long and the spaces fill the rest, so the body is exactly
    // kMvdanceMaxBodyBytes and still parses. Chunked framing sends no Content-Length, which leaves
    // counting the arriving bytes as the only check.
    const std::string padding(kMvdanceMaxBodyBytes - std::string_view(R"({"data":[]})").size(), ' ');
    server.on("GET", "/v1/models", Reply::text(R"({"data":[]})" + padding).with_framing(test::Framing::Chunked));
    auto exact = list_mvdance_models(payload(), builder());
    ASSERT_TRUE(exact) << exact.error().message;

    // One more space puts the body a single byte over the limit.
    server.on("GET", "/v1/models", Reply::text(R"({"data":[]})" + padding + " ").with_framing(test::Framing::Chunked));
    auto over = list_mvdance_models(payload(), builder());
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().code, "response_too_large");
}

TEST_F(ListMvdanceModelsTest, TransportFailuresUseTheTwoSentences) {
    server.on("GET", "/v1/models", Reply::json(std::string(kModels)).drop_after(5));
    auto dropped = list_mvdance_models(payload(), builder());
    ASSERT_FALSE(dropped);
    EXPECT_EQ(dropped.error(),
              mvdance_error_new("transport_error", "Unable to retrieve the model catalog over the network."));

    server.on("GET", "/v1/models", Reply::stall());
    auto stalled = list_mvdance_models(payload(), builder(300ms));
    ASSERT_FALSE(stalled);
    EXPECT_EQ(stalled.error(), mvdance_error_new("transport_error", "The model catalog request timed out."));

    // The time limit covers the body as well: an answer that starts and then stalls gets the same
    // message as one that never starts.
    server.on("GET", "/v1/models", Reply::json(std::string(kModels)).stall_after(5));
    auto stalled_body = list_mvdance_models(payload(), builder(300ms));
    ASSERT_FALSE(stalled_body);
    EXPECT_EQ(stalled_body.error().message, "The model catalog request timed out.");
}

TEST_F(ListMvdanceModelsTest, AFailedRefreshLeavesTheConnectionWithoutCapabilities) {
    auto p = payload();
    p.connection_id = "conn-refresh";
    server.on("GET", "/v1/models", Reply::json(std::string(kModels)));
    auto ok = list_mvdance_models(p, builder());
    ASSERT_TRUE(ok);
    // One entry without an id makes the whole answer invalid.
    server.on("GET", "/v1/models", Reply::json(R"({"data":[{}]})"));
    auto broken = list_mvdance_models(p, builder());
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().code, "invalid_response");
    // The id came from a call that succeeded, but the failed refresh ran for the same connection,
    // so the earlier list no longer answers for it.
    EXPECT_EQ(require_discovered_mvdance_capabilities(*ok->discovery_id, p.base_url, p.api_key, "a-model", std::nullopt)
                  .error()
                  .code,
              "capabilities_unavailable");
}

TEST_F(ListMvdanceModelsTest, ParallelCallsForManyConnectionsAllSucceed) {
    server.on("GET", "/v1/models", Reply::json(std::string(kModels)));
    std::vector<std::future<MvdanceResult<MvdanceModelList>>> calls;
    for (int i = 0; i < 8; ++i) {
        auto p = payload("key-" + std::to_string(i));
        p.connection_id = "parallel-" + std::to_string(i);
        // `p` is copied because it goes out of scope with each iteration. Futures from std::async
        // wait in their destructors, so an early return from a failed assertion still lets the
        // calls finish before the fixture goes away.
        calls.push_back(std::async(std::launch::async, [this, p] { return list_mvdance_models(p, builder()); }));
    }
    std::set<std::string> ids;
    for (auto& call : calls) {
        auto list = call.get();
        ASSERT_TRUE(list) << list.error().message;
        ids.insert(*list->discovery_id);
    }
    // Eight distinct ids show that no two connections shared an entry.
    EXPECT_EQ(ids.size(), 8u);
}

}  // namespace
}  // namespace quorvane::video::mvdance
