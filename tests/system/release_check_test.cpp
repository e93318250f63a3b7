#include "system/release_check.hpp"

#include <gtest/gtest.h>

#include "net/network_policy.hpp"
#include "net/service_overrides.hpp"
#include "support/fake_http_server.hpp"
#include "support/service_overrides.hpp"
#include "support/temp_dir.hpp"

namespace quorvane::system {
namespace {

using test::FakeHttpServer;
using test::Reply;

TEST(ReleaseTags, NormaliseEveryLeadingV) {
    const std::pair<const char*, const char*> cases[] = {
        {"  v0.1.12 ", "0.1.12"},
        {"V2", "2"},
        {"vv3", "3"},
        {"vVv4", "4"},
        {"v", ""},
        {"1.0", "1.0"},
        {"v 1.0", " 1.0"},
        {"version-1", "ersion-1"},
        {"\tV2.0\n", "2.0"},
        {"", ""},
        {"1.0v", "1.0v"},
    };
    for (const auto& [tag, expected] : cases) EXPECT_EQ(normalize_release_tag(tag), expected) << tag;
}

TEST(ReleaseTags, TakeTheTextAfterTheLastTagSegment) {
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"https://h/o/r/releases/tag/v0.1.12", "0.1.12"},
        {"https://h/o/r/releases/tag/", std::nullopt},
        {"https://h/o/r/releases/tag/v", std::nullopt},
        {"https://h/tag/v1/releases/tag/v2.0", "2.0"},
        {"https://h/o/r/releases", std::nullopt},
        {"https://h/o/r/releases/tag/v1.2.3/", "1.2.3/"},
        {"https://h/o/r/releases/tag/v1.2?x=1#f", "1.2?x=1#f"},
        {"https://h/o/r/releases/TAG/v1", std::nullopt},
        {"/tag/ v9 ", "9"},
    };
    for (const auto& [location, expected] : cases)
        EXPECT_EQ(parse_release_tag_from_location(location), expected) << location;
}

// The API and the web page on two HTTPS fakes, reached through the overrides.
class LatestReleaseCheck : public ::testing::Test {
protected:
    LatestReleaseCheck() {
        for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"})
            env.env().unset(name);
        EXPECT_TRUE(net::store_runtime_network_policy({}));
        auto file = test::write_service_overrides(
            env.root(), {{"https://releases.quorvane.example", &api}, {"https://releases-web.quorvane.example", &web}});
        file.apply(env.env());
        EXPECT_TRUE(net::install_service_environment_from_process_environment());
        api.on("GET", kApiPath, [this](const test::RecordedRequest&) { return api_reply; });
        web.on("GET", kWebPath, [this](const test::RecordedRequest&) { return web_reply; });
    }
    ~LatestReleaseCheck() override { net::install_service_environment({}); }

    static constexpr const char* kApiPath = "/repos/quorvane/quorvane-studio/releases/latest";
    static constexpr const char* kWebPath = "/quorvane/quorvane-studio/releases/latest";

    test::IsolatedEnvironment env;
    // The API over TLS (its CA trusted through the overrides), the web page plain.
    FakeHttpServer api{{.tls = true}};
    FakeHttpServer web;
    Reply api_reply = Reply::json("{}", 404);
    Reply web_reply = Reply::empty(302);
};

TEST_F(LatestReleaseCheck, AnswersTheApiTagWithItsHeaders) {
    api_reply = Reply::json(R"({"name":"x","tag_name":"  v0.1.13 ","assets":[{"tag_name":1}]})");
    EXPECT_EQ(check_latest_release_tag().value(), "0.1.13");
    ASSERT_EQ(api.request_count(), 1u);
    const auto request = api.requests().front();
    EXPECT_EQ(request.header("Accept"), "application/vnd.github+json");
    EXPECT_EQ(request.header("X-GitHub-Api-Version"), "2022-11-28");
    EXPECT_EQ(request.header("User-Agent"), "Nimbrella-Updater");
    EXPECT_EQ(web.request_count(), 0u);

    api_reply = Reply::json(R"(["V2.0"])");
    EXPECT_EQ(check_latest_release_tag().value(), "2.0");
}

TEST_F(LatestReleaseCheck, FallsBackToTheWebRedirect) {
    const char* answers[] = {R"({"tag_name":null})", R"({})", R"({"tag_name":""})", R"({"tag_name":"  "})",
                             R"({"tag_name":"v"})"};
    web_reply =
        Reply::empty(302).with_header("Location", "https://releases-web.quorvane.example/o/r/releases/tag/v0.1.14");
    for (const char* body : answers) {
        api_reply = Reply::json(body);
        EXPECT_EQ(check_latest_release_tag().value(), "0.1.14") << body;
    }
    for (int status : {403, 404, 500}) {
        api_reply = Reply::json("{}", status);
        EXPECT_EQ(check_latest_release_tag().value(), "0.1.14") << status;
    }
    const auto request = web.requests().back();
    EXPECT_EQ(request.target, kWebPath);
    EXPECT_EQ(request.header("User-Agent"), "Nimbrella-Updater");
    EXPECT_FALSE(request.header("Accept") == "application/vnd.github+json");
    EXPECT_FALSE(request.header("X-GitHub-Api-Version"));
}

TEST_F(LatestReleaseCheck, FailuresOfEachRoad) {
    const std::string api_text = "failed to decode github api response: ";
    struct Case {
        const char* name;
        Reply api;
        Reply web;
        std::string expected;  // the whole text, or a prefix ending in ": "
    };
    const std::string big = "{\"tag_name\":\"v1\",\"pad\":\"" + std::string(std::size_t{1} << 20, 'x') + "\"}";
    const Case cases[] = {
        {"not json", Reply::text("<html>"), Reply::empty(302), api_text},
        {"number tag", Reply::json(R"({"tag_name":5})"), Reply::empty(302), api_text},
        {"repeated tag", Reply::json(R"({"tag_name":"v1","tag_name":"v2"})"), Reply::empty(302),
         api_text + "duplicate field `tag_name` at line 1 column 27"},
        {"api body too large", Reply::json(big), Reply::empty(302),
         "failed to decode github api response: response larger than 1048576 bytes"},
        {"api dropped", Reply::drop(), Reply::empty(302), "github api request failed: "},
        {"web plain page", Reply::json("{}", 404), Reply::text("page"),
         "failed to resolve latest release: status 200 OK"},
        {"web without location", Reply::json("{}", 404), Reply::empty(302),
         "missing location header in releases redirect"},
        {"web odd location", Reply::json("{}", 404),
         Reply::empty(302).with_header("Location", "https://h/releases/tag/v1\x80"),
         "missing location header in releases redirect"},
        {"web no tag", Reply::json("{}", 404), Reply::empty(302).with_header("Location", "https://h/o/r/releases"),
         "failed to parse tag from releases redirect location: https://h/o/r/releases"},
        {"web dropped", Reply::json("{}", 404), Reply::drop(), "github releases redirect request failed: "},
    };
    for (const Case& c : cases) {
        api_reply = c.api;
        web_reply = c.web;
        auto answer = check_latest_release_tag();
        ASSERT_FALSE(answer) << c.name << " answered " << *answer;
        if (c.expected.ends_with(": "))
            EXPECT_TRUE(answer.error().starts_with(c.expected)) << c.name << ": " << answer.error();
        else
            EXPECT_EQ(answer.error(), c.expected) << c.name;
    }
    // A failed transport to the API never tries the web page.
    EXPECT_EQ(web.request_count(), 5u);
}

}  // namespace
}  // namespace quorvane::system
