/*
 * Tests a JSON map from service origins to replacement origins, first as a plain parse and URL
 * lookup, then as a process-wide environment that HTTP clients obey. The later tests write a file,
 * name it in an environment variable, install the environment from the process and send real
 * requests to fake servers on loopback. The order matters: variables are set before the install,
 * and the install comes before the send. What is installed is shared by the whole process, so the
 * fixture resets it after each of its tests.
 */
#include "net/service_overrides.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "net/client_helpers.hpp"
#include "net/http_client.hpp"
#include "net/network_policy.hpp"
#include "net/service_origins.hpp"
#include "support/fake_http_server.hpp"
#include "support/service_overrides.hpp"
#include "support/temp_dir.hpp"

namespace quorvane::net {
namespace {

using test::FakeHttpServer;
using test::Reply;

TEST(ServiceOverridesParse, AcceptsOriginsOnlyAndMapsPathAndQuery) {
    auto overrides = ServiceOverrides::parse(
        R"({"https://API.Example.com": "http://127.0.0.1:41001", "http://a.example:8080/": "https://u:p@b.example"})");
    ASSERT_TRUE(overrides) << overrides.error();
    EXPECT_EQ(overrides->size(), 2u);
    struct Row {
        const char* url;
        std::optional<std::string> mapped;
    };
    // Lookup ignores the case of scheme and host, and port 443 on https equals no port. The rest
    // of the URL is carried over as bytes: "a%20b" stays encoded, a URL without a path gains no
    // slash, and only the fragment is dropped. Credentials in the replacement origin are kept in
    // the result.
    const Row rows[] = {
        {"https://api.example.com/v1/x?key=a%20b&c=1#frag", "http://127.0.0.1:41001/v1/x?key=a%20b&c=1"},
        {"https://api.example.com:443/", "http://127.0.0.1:41001/"},
        {"HTTPS://api.EXAMPLE.com", "http://127.0.0.1:41001"},
        {"https://api.example.com:8443/v1", std::nullopt},  // another port is another origin
        {"http://api.example.com/v1", std::nullopt},        // and another scheme
        {"http://a.example:8080/p", "https://u:p@b.example/p"},
        {"https://other.example/p", std::nullopt},
        {"not a url", std::nullopt},
    };
    for (const Row& row : rows) EXPECT_EQ(overrides->map_url(row.url), row.mapped) << row.url;
}

TEST(ServiceOverridesParse, RefusesWhatIsNotAnOriginMap) {
    // A key may hold no path, query or user name, though a replacement may carry credentials, as
    // the test above shows. One bad entry fails the whole parse, as does text whose top level is
    // not an object or which ends early.
    const char* bad[] = {
        R"({"not a url": "x"})",
        R"({"https://a.example/path": "http://127.0.0.1:1"})",
        R"({"https://a.example?q": "http://127.0.0.1:1"})",
        R"({"https://user@a.example": "http://127.0.0.1:1"})",
        R"({"ftp://a.example": "http://127.0.0.1:1"})",
        R"({"https://a.example": "127.0.0.1:1"})",
        R"({"https://a.example": "http://127.0.0.1:1/prefix"})",
        R"({"https://a.example": 5})",
        R"(["https://a.example"])",
        R"({"https://a.example": "http://127.0.0.1:1")",
    };
    for (const char* text : bad) EXPECT_FALSE(ServiceOverrides::parse(text)) << text;
    // An empty map is valid input, not an error.
    EXPECT_TRUE(ServiceOverrides::parse("{}"));
}

TEST(FixedServiceOrigins, AreOriginsAndPlaceholdersAreReserved) {
    for (const FixedServiceOrigin& fixed : kFixedServiceOrigins) {
        EXPECT_TRUE(origin_key(fixed.origin)) << fixed.origin;
        EXPECT_TRUE(fixed.origin.starts_with("https://")) << fixed.origin;
        // Compares two booleans, so it fails both ways: a confirmed origin that ends in
        // ".example", and an unconfirmed one that does not.
        EXPECT_EQ(fixed.origin.ends_with(".example"), !fixed.confirmed) << fixed.origin;
    }
}

class ServiceEnvironmentTest : public ::testing::Test {
protected:
    void SetUp() override {
        env.unset(std::string(kServiceOverridesVariable));
        env.unset(std::string(kExtraCaVariable));
        // Proxy settings inherited from the shell could otherwise affect the requests meant for
        // the fake servers.
        for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"})
            env.unset(name);
        ASSERT_TRUE(store_runtime_network_policy({}));
    }
    // Without this reset, a mapping installed by one test would still apply to the next one in the
    // same process.
    void TearDown() override { install_service_environment({}); }

    // The mode is set by a separate chmod because the umask does not limit it: under a umask of
    // 022, creating a file with 0666 would give 0644, and the rows that need a group or world
    // writable file would not test that.
    std::filesystem::path write(std::string_view name, std::string_view text, mode_t mode = 0600) {
        auto path = dir / std::string(name);
        test::write_file(path, text);
        ::chmod(path.c_str(), mode);
        return path;
    }
    static HttpClient client(HttpClientSettings settings = {}) {
        return nettest::client(NetworkTrafficClass::General, std::move(settings));
    }
    static HttpRequest get(std::string url) { return nettest::get(std::move(url)); }

    test::TempDir dir;
    test::ScopedEnv env;
};

TEST_F(ServiceEnvironmentTest, UnsetVariablesChangeNothing) {
    // Reading only returns the settings; it is the install functions that put them into effect.
    auto read = read_service_environment();
    ASSERT_TRUE(read) << read.error();
    EXPECT_FALSE(read->active());
    EXPECT_EQ(connect_url_for("https://api.deepseek.com/x"), "https://api.deepseek.com/x");
}

TEST_F(ServiceEnvironmentTest, BadFilesStopWithTheVariableNamed) {
    struct Row {
        const char* variable;
        const char* content;
        mode_t mode;
        const char* expected_part;
    };
    // Write permission for the group alone (0620) or for others alone (0602) is enough to refuse a
    // file. The 0602 row also holds an unfinished certificate, yet the expected reason is the
    // mode.
    const Row rows[] = {
        {"QUORVANE_SERVICE_OVERRIDES", R"({"https://a.example": "http://127.0.0.1:1"})", 0666,
         "writable by other users"},
        {"QUORVANE_SERVICE_OVERRIDES", R"({"https://a.example": "http://127.0.0.1:1"})", 0620,
         "writable by other users"},
        {"QUORVANE_SERVICE_OVERRIDES", R"({"not a url": "x"})", 0600, "\"not a url\" is not an http or https origin"},
        {"QUORVANE_SERVICE_OVERRIDES", R"({"https://a.example": )", 0600, "EOF while parsing"},
        {"QUORVANE_SERVICE_OVERRIDES", nullptr, 0600, "cannot read"},
        {"QUORVANE_EXTRA_CA", "not a certificate", 0600, "holds no PEM certificate"},
        {"QUORVANE_EXTRA_CA", "-----BEGIN CERTIFICATE-----", 0602, "writable by other users"},
        {"QUORVANE_EXTRA_CA", nullptr, 0600, "cannot read"},
    };
    for (const Row& row : rows) {
        // Scoped to one row, so that an overrides path from an earlier row is not still set when
        // the certificate rows expect their own variable to be named.
        test::ScopedEnv local;
        auto path = row.content ? write("file", row.content, row.mode) : dir / "missing";
        local.set(row.variable, path.string());
        auto read = install_service_environment_from_process_environment();
        ASSERT_FALSE(read) << row.variable << " " << row.expected_part;
        EXPECT_TRUE(read.error().starts_with(std::string(row.variable) + ": ")) << read.error();
        EXPECT_NE(read.error().find(row.expected_part), std::string::npos) << read.error();
        // A failed install must leave no part of the refused settings in effect.
        EXPECT_FALSE(current_service_environment()->active());
    }
}

TEST_F(ServiceEnvironmentTest, RequestsToAMappedOriginReachTheFakeOverVerifiedTls) {
    FakeHttpServer fake(test::ServerOptions{.tls = true});
    fake.on("GET", "/a.png", Reply::bytes("png!", "image/png"));
    FakeHttpServer plain;
    auto file = test::write_service_overrides(
        dir.path(), {{"https://images.example.test", &fake}, {"https://cdn.example.test", &plain}});
    file.apply(env);
    ASSERT_TRUE(install_service_environment_from_process_environment());

    // The "%2F" shows whether the query is decoded and encoded again on the way: the fake must
    // receive it unchanged.
    HttpRequest request = get("https://images.example.test/a.png?size=2&x=%2F");
    auto response = client().send(request);
    ASSERT_TRUE(response) << response.error().message;
    EXPECT_EQ(response->body, "png!");
    ASSERT_EQ(fake.request_count(), 1u);
    EXPECT_EQ(fake.requests()[0].target, "/a.png?size=2&x=%2F");
    // The Host header names the replacement, not the origin the caller asked for.
    EXPECT_EQ(fake.requests()[0].header("Host"), "127.0.0.1:" + std::to_string(fake.port()));

    // Without the extra CA the same request fails verification: it is never switched off.
    env.unset(std::string(kExtraCaVariable));
    // Unsetting the variable alone does not alter what is installed, so the environment is
    // installed again, now with the mapping but without the CA.
    ASSERT_TRUE(install_service_environment_from_process_environment());
    auto untrusted = client().send(request);
    ASSERT_FALSE(untrusted);
    EXPECT_EQ(untrusted.error().code(), "connect") << untrusted.error().message;
    // Still the one request from before: the failed handshake ended the attempt before any request
    // was sent.
    EXPECT_EQ(fake.request_count(), 1u);
}

TEST_F(ServiceEnvironmentTest, RedirectTargetsAreMappedAndCredentialsStayWithTheirOrigin) {
    FakeHttpServer cdn;
    cdn.on("GET", "/file", Reply::text("from cdn"));
    FakeHttpServer api;
    // Location names the public origin, not the fake's address, so the request reaches the second
    // fake only if the redirect target is mapped too.
    api.on("POST", "/moved", Reply::empty(302).with_header("Location", "https://cdn.example.test/file?sig=1"));
    api.on("GET", "/relative", Reply::empty(301).with_header("Location", "/final"));
    api.on("GET", "/final", Reply::text("same origin"));
    auto file = test::write_service_overrides(dir.path(),
                                              {{"https://api.example.test", &api}, {"https://cdn.example.test", &cdn}});
    file.apply(env);
    ASSERT_TRUE(install_service_environment_from_process_environment());

    HttpRequest moved = get("https://api.example.test/moved");
    moved.method = "POST";
    moved.body = std::string("{}");
    moved.header("Authorization", "Bearer sk-test");
    auto landed = client().send(moved);
    ASSERT_TRUE(landed) << landed.error().message;
    EXPECT_EQ(landed->body, "from cdn");
    ASSERT_EQ(cdn.request_count(), 1u);
    // After a 302 the POST is followed as a GET, while the query of the redirect target is kept.
    EXPECT_EQ(cdn.requests()[0].method, "GET");
    EXPECT_EQ(cdn.requests()[0].target, "/file?sig=1");
    // The redirect leads to another origin, so the bearer token must not go with it.
    EXPECT_FALSE(cdn.requests()[0].header("Authorization"));

    HttpRequest relative = get("https://api.example.test/relative");
    relative.header("Authorization", "Bearer sk-test");
    auto same = client().send(relative);
    ASSERT_TRUE(same) << same.error().message;
    EXPECT_EQ(same->body, "same origin");
    // The last request is the one for "/final". The relative Location stays on the same origin, so
    // the token is sent again.
    EXPECT_EQ(api.requests().back().header("Authorization"), "Bearer sk-test");
}

TEST_F(ServiceEnvironmentTest, RedirectLimitsHold) {
    FakeHttpServer server;
    server.on("GET", "/loop", Reply::empty(302).with_header("Location", "/loop"));
    HttpClientSettings two;
    two.redirect = RedirectRule::limited(2);
    auto looped = client(two).send(get(server.url("/loop")));
    ASSERT_FALSE(looped);
    EXPECT_EQ(looped.error().message, "error following redirect: too many redirects (more than 2)");
    // The first request and two followed redirects make three; the third answer is again a
    // redirect and exceeds the limit, so no fourth request is sent.
    EXPECT_EQ(server.request_count(), 3u);
}

}  // namespace
}  // namespace quorvane::net
