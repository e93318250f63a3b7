/*
 * Checks how a generated picture is fetched by URL, cached, decoded and stored, and how each
 * failure becomes a JSON error with a stage, a code and a retry flag. Most tests call the download
 * step directly through the fixture's helper, against a local fake server whose request count
 * tells a cache hit from a new fetch. The last test takes the outer road, which runs the work
 * under its own time limit and can return while a worker is still busy.
 */
#include "image/result_download.hpp"

#include <gtest/gtest.h>

#include "image/fixtures.hpp"
#include "image/media_store.hpp"
#include "net/network_policy.hpp"
#include "support/fake_http_server.hpp"
#include "support/temp_dir.hpp"

namespace quorvane::image {
namespace {

using std::chrono::milliseconds;

// The result cache and the network policy outlive a single test, so both are reset before and
// after each one. Otherwise a body cached by one test could answer another's request and upset its
// count.
class ResultDownload : public ::testing::Test {
protected:
    void SetUp() override {
        // The direct mode set next is what the expected errors name as networkMode.
        clear_generation_result_cache();
        (void)net::store_runtime_network_policy({net::NetworkMode::Direct, net::AiRequestMode::Inherit, ""});
    }
    void TearDown() override {
        clear_generation_result_cache();
        (void)net::store_runtime_network_policy({});
    }
    std::expected<PreparedNodeImage, std::string> download(const std::string& source,
                                                           milliseconds limit = milliseconds(20000)) {
        return download_generation_result(source, std::nullopt, std::nullopt, limit, store.sink());
    }
    test::IsolatedEnvironment env;
    fixture::MediaStore store;
    test::FakeHttpServer server;
};

TEST_F(ResultDownload, TimeLimits) {
    // Limits in milliseconds, held between 1 and 180,000: no timeout gives the maximum, 0 becomes
    // 1, and 180,001 is cut to 180,000.
    const std::pair<std::optional<std::uint64_t>, long> cases[] = {
        {std::nullopt, 180000}, {0, 1}, {20000, 20000}, {600000, 180000}, {180001, 180000}};
    for (auto [timeout, expected] : cases) {
        EXPECT_EQ(generation_result_time_limit(GenerationResultContext{timeout}).count(), expected);
    }
}

TEST_F(ResultDownload, ErrorJsonHasExactlyFiveKeys) {
    EXPECT_EQ(result_download_error_json({"download", "rate_limited", true, 429, "system"}),
              R"({"stage":"download","code":"rate_limited","retryable":true,"status":429,"networkMode":"system"})");
    // A missing status is written as null, so the key is still there for whoever parses the error.
    EXPECT_EQ(
        result_download_error_json({"parse", "source_read_failed", false, std::nullopt, "custom"}),
        R"({"stage":"parse","code":"source_read_failed","retryable":false,"status":null,"networkMode":"custom"})");
}

TEST_F(ResultDownload, StatusClassification) {
    // The code alone does not settle a retry: 500 and 418 are both http_error, yet only 500 may be
    // tried again. 408 and 504 share the timeout code.
    const std::pair<int, std::string> cases[] = {
        {429, R"({"stage":"download","code":"rate_limited","retryable":true,"status":429,"networkMode":"direct"})"},
        {401,
         R"({"stage":"download","code":"permission_denied","retryable":false,"status":401,"networkMode":"direct"})"},
        {410, R"({"stage":"download","code":"result_expired","retryable":false,"status":410,"networkMode":"direct"})"},
        {504, R"({"stage":"download","code":"download_timeout","retryable":true,"status":504,"networkMode":"direct"})"},
        {408, R"({"stage":"download","code":"download_timeout","retryable":true,"status":408,"networkMode":"direct"})"},
        {500, R"({"stage":"download","code":"http_error","retryable":true,"status":500,"networkMode":"direct"})"},
        {418, R"({"stage":"download","code":"http_error","retryable":false,"status":418,"networkMode":"direct"})"},
    };
    for (const auto& [status, json] : cases) {
        // Each status has its own path, so that no answer can come from an earlier case.
        const std::string path = "/r" + std::to_string(status) + ".png";
        server.on("GET", path, test::Reply::text("no", status));
        auto result = download(server.url(path));
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), json);
    }
    EXPECT_EQ(store.writes.size(), 0u);
}

TEST_F(ResultDownload, CachesBodiesByTrimmedUrl) {
    const auto png = fixture::png_of(fixture::gradient(300, 150));
    server.on("GET", "/result.png", test::Reply::bytes(fixture::text_of(png), "image/png"));
    // The spaces and the line break are trimmed before the cache is asked, so both calls share one
    // entry and the server sees one request.
    auto first = download("  " + server.url("/result.png") + "\n");
    ASSERT_TRUE(first) << first.error();
    auto second = download(server.url("/result.png"));
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(server.request_count(), 1u);
    EXPECT_EQ(first->image_path, second->image_path);
    EXPECT_EQ(first->aspect_ratio, "2:1");
    EXPECT_NE(first->thumbnail_image_path, first->image_path);
}

// The cache holds three bodies. Fetching 0 to 3 costs four requests and pushes out 0; then 3 and 1
// are answered from the cache, and asking for 0 again makes the fifth.
TEST_F(ResultDownload, OldestEntryLeavesForAFourthUrl) {
    const auto png = fixture::text_of(fixture::png_of(fixture::gradient(8, 8)));
    for (int i = 0; i < 4; ++i)
        server.on("GET", "/" + std::to_string(i) + ".png", test::Reply::bytes(png, "image/png"));
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(download(server.url("/" + std::to_string(i) + ".png")));
    ASSERT_TRUE(download(server.url("/3.png")));
    ASSERT_TRUE(download(server.url("/1.png")));
    EXPECT_EQ(server.request_count(), 4u);
    ASSERT_TRUE(download(server.url("/0.png")));
    EXPECT_EQ(server.request_count(), 5u);
}

TEST_F(ResultDownload, FailuresThatAreNotHttpStatuses) {
    server.on("GET", "/junk.png", test::Reply::bytes("not an image", "image/png"));
    auto junk = download(server.url("/junk.png"));
    ASSERT_FALSE(junk);
    EXPECT_EQ(junk.error(),
              R"({"stage":"parse","code":"invalid_image","retryable":false,"status":null,"networkMode":"direct"})");
    // The body is cached before it is decoded, so a second try fails in the same way without a
    // request.
    ASSERT_FALSE(download(server.url("/junk.png")));
    EXPECT_EQ(server.request_count(), 1u);  // the failed body stayed cached

    const std::string read_failed =
        R"({"stage":"parse","code":"source_read_failed","retryable":false,"status":null,"networkMode":"direct"})";
    EXPECT_EQ(download("").error(), read_failed);
    // The upper-case scheme is not taken as a URL to download: the error is that of a failed read,
    // not the network_error the same address gives below in lower case.
    EXPECT_EQ(download("HTTP://127.0.0.1:1/a.png").error(), read_failed);

    server.on("GET", "/stall.png", test::Reply::stall());
    // No status line arrives within the 300 ms, so the timeout carries a null status, unlike those
    // for 408 and 504.
    auto timed_out = download(server.url("/stall.png"), milliseconds(300));
    ASSERT_FALSE(timed_out);
    EXPECT_EQ(
        timed_out.error(),
        R"({"stage":"download","code":"download_timeout","retryable":true,"status":null,"networkMode":"direct"})");
    auto refused = download("http://127.0.0.1:1/a.png");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              R"({"stage":"download","code":"network_error","retryable":true,"status":null,"networkMode":"direct"})");
}

TEST_F(ResultDownload, TheRoadGivesUpAtItsLimit) {
    server.on("GET", "/slow.png", test::Reply::stall());
    const auto start = std::chrono::steady_clock::now();
    // A timeout of 0 becomes a 1 ms limit for the whole road. It runs out before the download's
    // own, so the error names the processing stage and is not retryable.
    auto result = prepare_generation_result(server.url("/slow.png"), std::nullopt, std::nullopt,
                                            GenerationResultContext{0}, store.sink());
    ASSERT_FALSE(result);
    EXPECT_EQ(
        result.error(),
        R"({"stage":"processing","code":"processing_timeout","retryable":false,"status":null,"networkMode":"direct"})");
    // The wide margin shows that the call returns at its limit and does not wait for the stalled
    // server.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    // A blank source on this road is read, not refused as empty.
    auto blank = prepare_generation_result("   ", std::nullopt, std::nullopt, GenerationResultContext{}, store.sink());
    ASSERT_FALSE(blank);
    EXPECT_NE(blank.error().find("source_read_failed"), std::string::npos);
    // The cancelled worker ends soon after; the process must not exit under it.
    EXPECT_TRUE(wait_for_abandoned_result_downloads(std::chrono::seconds(10)));
}

}  // namespace
}  // namespace quorvane::image
