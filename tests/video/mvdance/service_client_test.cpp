/*
 * Covers the HTTP client layer for the mvdance service. Table tests pin which API keys, site roots
 * and request id headers are accepted and in what form they come out. One end-to-end test then
 * takes the path of a caller against a local TLS server: normalize the root, set a path on it,
 * send a GET with the key, and read either the body or an error that carries code, status and
 * request id. The last test pins the settings of two built clients.
 */
#include "video/mvdance/client/service_client.hpp"

#include <gtest/gtest.h>

#include "net/client_helpers.hpp"
#include "net/network_policy.hpp"
#include "support/fake_http_server.hpp"
#include "video/mvdance/media/media_input.hpp"

namespace quorvane::video::mvdance {
namespace {

using test::FakeHttpServer;
using test::Reply;

// White space around the key is stripped, the ideographic space U+3000 included, while a tab
// inside the key stays. A line break is refused even at the ends, so that check has to see the
// untrimmed text: "k\n" fails although trimming would leave a usable "k".
TEST(MvdanceServiceClientTest, ApiKeyCheck) {
    struct Case {
        std::string_view key;
        std::optional<std::string_view> trimmed;  // absent: refused
    };
    // The literal with byte 1 is split in two because a hex escape takes in the hex digits after
    // it: "\x01b" would be the single byte 0x1b.
    const Case cases[] = {
        {" k-1 ", "k-1"},
        {"a\tb", "a\tb"},
        {"\u3000k\u3000", "k"},
        {"k\xc3\xa9", "k\xc3\xa9"},
        {"", std::nullopt},
        {"  ", std::nullopt},
        {"k\n", std::nullopt},
        {"\rk", std::nullopt},
        {"a\x01"
         "b",
         std::nullopt},
        {"a\x7f", std::nullopt},
    };
    for (const auto& c : cases) {
        auto key = build_mvdance_bearer_header(c.key);
        if (!c.trimmed) {
            ASSERT_FALSE(key) << c.key;
            EXPECT_EQ(key.error(), mvdance_error_new("invalid_api_key",
                                                     "Provide a non-empty API key without line "
                                                     "breaks or invalid header characters."));
            continue;
        }
        ASSERT_TRUE(key) << c.key;
        // The result is the bare key without the word Bearer; the request test below checks the
        // full header as the server receives it.
        EXPECT_EQ(*key, *c.trimmed);
    }
}

TEST(MvdanceServiceClientTest, SiteRootCheck) {
    struct Case {
        std::string_view input;
        std::string_view text;  // "" = refused
    };
    // Accepted roots come out in one form: lower-case scheme and host, port 443 dropped, other
    // ports kept, a single slash at the end, and an international host in its xn-- spelling. A
    // second slash already counts as a path, and a bare ? or # is enough for a refusal.
    const Case cases[] = {
        {"https://mvdance.studio", "https://mvdance.studio/"},
        {" HTTPS://MVDANCE.Studio/ ", "https://mvdance.studio/"},
        {"https://h.example:8443/", "https://h.example:8443/"},
        {"https://h.example:443", "https://h.example/"},
        {"https://127.0.0.1:9/", "https://127.0.0.1:9/"},
        {"https://h.example/v1", ""},
        {"https://h.example//", ""},
        {"https://user@h.example/", ""},
        {"https://h.example/?q", ""},
        {"https://h.example/#f", ""},
        {"http://h.example/", ""},
        {"https:///", ""},
        {"https://", ""},
        {"https:/h.example/", ""},
        {"xhttps://h.example/", ""},
        {"https://h example/", ""},
        {"https://h\xc2\x85.example/", ""},
        {"https://h\xe3\x80\x80x.example/", ""},
        {"https://b\xc3\xbc"
         "cher.example/",
         "https://xn--bcher-kva.example/"},
        {"https://h\\x/", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        auto url = normalize_mvdance_base_url(c.input);
        if (c.text.empty()) {
            ASSERT_FALSE(url) << c.input;
            EXPECT_EQ(url.error().code, "invalid_base_url");
            EXPECT_EQ(url.error().message, "Use an HTTPS site root without credentials, path, query or fragment.");
            continue;
        }
        ASSERT_TRUE(url) << c.input;
        EXPECT_EQ(url->text(), c.text);
    }
}

TEST(MvdanceServiceClientTest, RequestIdHeader) {
    struct Case {
        std::vector<net::HttpHeader> headers;
        std::optional<std::string> expected;
    };
    // An id may have 128 characters but not 129, and punctuation alone is refused although the
    // same characters pass inside "req_1.a-B". Two headers of the name give no id instead of the
    // first one.
    const Case cases[] = {
        {{{"X-Oneapi-Request-Id", "req_1.a-B"}}, "req_1.a-B"},
        {{{"x-oneapi-request-id", "-._"}}, std::nullopt},
        {{{"x-oneapi-request-id", std::string(129, 'a')}}, std::nullopt},
        {{{"x-oneapi-request-id", std::string(128, 'a')}}, std::string(128, 'a')},
        {{{"x-oneapi-request-id", "a b"}}, std::nullopt},
        {{{"x-oneapi-request-id", "a"}, {"x-oneapi-request-id", "b"}}, std::nullopt},
        {{{"x-oneapi-request-id", "id-SECRET-KEY-1"}}, std::nullopt},
        {{{"x-oneapi-request-id", ""}}, std::nullopt},
        {{}, std::nullopt},
    };
    for (const auto& c : cases) {
        net::HttpResponseHead head;
        head.headers = c.headers;
        // The key is passed with spaces and in lower case, yet "id-SECRET-KEY-1" is refused: the
        // comparison trims the key and ignores case, so an id that echoes the key is dropped.
        EXPECT_EQ(read_mvdance_request_id_header(head, " secret-key "), c.expected);
    }
}

// A client that trusts the fake's own certificate authority, built with the
// same settings as the real one.
MvdanceClientBuilder trusting(const FakeHttpServer& server) {
    return [ca = server.ca_file()](std::chrono::milliseconds total) -> std::expected<net::HttpClient, std::string> {
        // Starting from the settings of the real builder keeps this client in step with it; the
        // extra certificate authority is the one value changed.
        auto reference = build_mvdance_policy_http_client(total);
        if (!reference) return std::unexpected(reference.error());
        net::HttpClientSettings settings = reference->settings();
        settings.extra_ca_file = ca;
        return net::build_policy_http_client(net::NetworkTrafficClass::Ai, settings);
    };
}

TEST(MvdanceServiceClientTest, OneGetWithTheBearerKeyAndACappedBody) {
    FakeHttpServer server(test::ServerOptions{.tls = true});
    server.on("GET", "/ok", Reply::json(R"({"id":"t"})").with_header("x-oneapi-request-id", "r-1"));
    // A chunked body comes without a Content-Length, so the cap has to hold while bytes are read.
    // A body of exactly the cap passes, and one more byte fails.
    server.on("GET", "/exact",
              Reply::text(std::string(kMvdanceMaxBodyBytes, 'a')).with_framing(test::Framing::Chunked));
    server.on("GET", "/over", Reply::text(std::string(kMvdanceMaxBodyBytes + 1, 'a')));
    server.on("GET", "/denied",
              Reply::json(R"({"error":{"message":"No access for Bearer k-1"}})", 403)
                  .with_header("x-oneapi-request-id", "r-2"));
    server.on("GET", "/moved", Reply::empty(302).with_header("Location", "https://other.example/"));
    server.on("GET", "/drop", Reply::text(std::string(1000, 'a')).drop_after(10));
    auto client = build_mvdance_http_client(std::chrono::seconds(30), trusting(server));
    ASSERT_TRUE(client);
    const auto url = [&](std::string_view path) {
        auto u = normalize_mvdance_base_url(server.base_url());
        EXPECT_TRUE(u) << server.base_url();
        u->set_path(path);
        return *u;
    };

    auto ok = send_mvdance_http_request(*client, url("/ok"), "k-1");
    ASSERT_TRUE(ok) << ok.error().message;
    EXPECT_EQ(ok->body, R"({"id":"t"})");
    EXPECT_EQ(ok->status, 200);
    EXPECT_EQ(ok->request_id, "r-1");
    EXPECT_EQ(server.requests()[0].header("Authorization"), "Bearer k-1");

    auto exact = send_mvdance_http_request(*client, url("/exact"), "k-1");
    ASSERT_TRUE(exact);
    EXPECT_EQ(exact->body.size(), kMvdanceMaxBodyBytes);

    auto over = send_mvdance_http_request(*client, url("/over"), "k-1");
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().code, "response_too_large");
    // The status of the answer is kept although its body was refused.
    EXPECT_EQ(over.error().status, 200);

    auto denied = send_mvdance_http_request(*client, url("/denied"), "k-1");
    ASSERT_FALSE(denied);
    EXPECT_EQ(denied.error().code, "http_error");
    EXPECT_EQ(denied.error().status, 403);
    EXPECT_EQ(denied.error().request_id, "r-2");
    // The scheme word and the key are replaced separately, so "Bearer k-1" leaves two markers.
    EXPECT_EQ(denied.error().message, "No access for [redacted] [redacted]");

    auto moved = send_mvdance_http_request(*client, url("/moved"), "k-1");
    // The redirect is reported and not followed; following it would take the request to another
    // host.
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error().code, "http_error");
    EXPECT_EQ(moved.error().status, 302);

    auto dropped = send_mvdance_http_request(*client, url("/drop"), "k-1");
    ASSERT_FALSE(dropped);
    EXPECT_EQ(dropped.error().code, "transport_error");
    // The connection ends after the head has arrived, so the error has a status even though the
    // transfer failed.
    EXPECT_EQ(dropped.error().status, 200);
    EXPECT_EQ(dropped.error().message,
              "The original task request could not be completed. Resume this task without generating again.");
}

TEST(VideoHttpClients, CarryTheirSettings) {
    using namespace std::chrono_literals;
    ASSERT_TRUE(net::store_runtime_network_policy({}));
    nettest::expect_settings(build_mvdance_policy_http_client(30s), {"mvdance", 30s, 30s, false, 0u, true, false});
    nettest::expect_settings(build_media_staging_http_client(), {"media_staging", 30s, 180s, false, 0u, true, false});
}

}  // namespace
}  // namespace quorvane::video::mvdance
