#include "net/web_url.hpp"

#include <gtest/gtest.h>

namespace quorvane::net {
namespace {

// "" in `expected` means the parse must fail.
struct UrlCase {
    std::string_view input;
    std::string_view expected;
};

TEST(WebUrlTest, ParsesAndSerialisesAsBrowsersDo) {
    const UrlCase cases[] = {
        {"HTTPS://Example.COM", "https://example.com/"},
        {"https://example.com:443/", "https://example.com/"},
        {"http://example.com:80/a", "http://example.com/a"},
        {"https://example.com:8443", "https://example.com:8443/"},
        {"https://example.com:/x", "https://example.com/x"},
        {"  https://example.com/a b?c d#e f \n", "https://example.com/a%20b?c%20d#e%20f"},
        {"https://ex\tample.com/", "https://example.com/"},
        {"https:\\\\example.com\\a\\b", "https://example.com/a/b"},
        {"https:example.com", "https://example.com/"},
        {"https:///example.com", "https://example.com/"},
        {"https://example.com/a/./b/../c/", "https://example.com/a/c/"},
        {"https://example.com/a/%2e%2E/b", "https://example.com/b"},
        {"https://example.com/..", "https://example.com/"},
        {"https://user:p@ss@example.com/", "https://user:p%40ss@example.com/"},
        {"https://example.com/?q='x'", "https://example.com/?q=%27x%27"},
        {"https://example.com/ü?ü#ü", "https://example.com/%C3%BC?%C3%BC#%C3%BC"},
        {"https://0x7f.1/", "https://127.0.0.1/"},
        {"https://0177.0.0.1/", "https://127.0.0.1/"},
        {"https://2130706433/", "https://127.0.0.1/"},
        {"https://127.1/", "https://127.0.0.1/"},
        {"https://127.0.0.1./", "https://127.0.0.1/"},
        {"https://0x/", "https://0.0.0.0/"},
        {"https://%31%32%37.0.0.1/", "https://127.0.0.1/"},
        {"https://[0:0:0:0:0:0:0:1]/", "https://[::1]/"},
        {"https://[2001:DB8:0:0:1:0:0:1]:8080/", "https://[2001:db8::1:0:0:1]:8080/"},
        {"https://[::ffff:192.168.0.1]/", "https://[::ffff:c0a8:1]/"},
        {"https://[1:0::]/", "https://[1::]/"},
        {"https://BÜCHER.example/", "https://xn--bcher-kva.example/"},
        {"https://faß.de/", "https://xn--fa-hia.de/"},
        {"https://example。com/", "https://example.com/"},
        {"file:///C:/Users/a%20b/x.png", "file:///C:/Users/a%20b/x.png"},
        {"file:///C|/x", "file:///C:/x"},
        {"file://localhost/etc/hosts", "file:///etc/hosts"},
        {"file://server/share/x", "file://server/share/x"},
        {"file:/tmp/x", "file:///tmp/x"},
        {"file://C:/x/../..", "file:///C:/"},
        // Failures.
        {"", ""},
        {"example.com", ""},
        {"ftp://example.com/", ""},
        {"https://", ""},
        {"https://user@/", ""},
        {"https://exa mple.com/", ""},
        {"https://exa<mple.com/", ""},
        {"https://exa%25mple.com/", ""},
        {"https://example.com:65536/", ""},
        {"https://example.com:8a/", ""},
        {"https://256.0.0.1/", ""},
        {"https://1.2.3.4.5/", ""},
        {"https://0x100000000/", ""},
        {"https://1.2.3.09/", ""},
        {"https://example.1/", ""},
        {"https://[::1/", ""},
        {"https://[1:2:3:4:5:6:7:8:9]/", ""},
        {"https://[::1::]/", ""},
        {"https://[::1.2.3.04]/", ""},
        {"https://xn--a.com/", ""},
        {"file://host:80/x", ""},
    };
    for (const auto& c : cases) {
        auto url = WebUrl::parse(c.input);
        if (c.expected.empty()) {
            EXPECT_FALSE(url) << c.input << " parsed as " << (url ? url->text() : "");
            continue;
        }
        ASSERT_TRUE(url) << c.input << ": " << url.error();
        EXPECT_EQ(url->text(), c.expected) << c.input;
        // Serialising is idempotent.
        auto again = WebUrl::parse(url->text());
        ASSERT_TRUE(again) << url->text();
        EXPECT_EQ(again->text(), c.expected);
    }
}

TEST(WebUrlTest, ExposesItsParts) {
    auto url = WebUrl::parse("https://u:p@Host.example:8443/a/b?x=1#f");
    ASSERT_TRUE(url);
    EXPECT_EQ(url->scheme(), "https");
    EXPECT_EQ(url->username(), "u");
    EXPECT_EQ(url->password(), "p");
    EXPECT_EQ(url->host(), "host.example");
    EXPECT_EQ(url->port(), 8443);
    EXPECT_EQ(url->path(), "/a/b");
    EXPECT_EQ(url->query(), "x=1");
    EXPECT_EQ(url->fragment(), "f");
    auto plain = WebUrl::parse("https://h/");
    EXPECT_FALSE(plain->port());
    EXPECT_FALSE(plain->query());
    EXPECT_FALSE(plain->fragment());
}

TEST(WebUrlTest, ReplacingThePathKeepsEverythingInThePath) {
    auto url = WebUrl::parse("https://h.example:8443/old/path?q=1");
    ASSERT_TRUE(url);
    url->set_path("/v1/models");
    EXPECT_EQ(url->text(), "https://h.example:8443/v1/models?q=1");
    url->set_path("a/../b?c#d e");
    EXPECT_EQ(url->path(), "/b%3Fc%23d%20e");
    url->set_path("");
    EXPECT_EQ(url->path(), "/");
}

TEST(WebUrlTest, PushedSegmentsStayOneSegment) {
    auto url = WebUrl::parse("https://h.example/");
    ASSERT_TRUE(url);
    ASSERT_TRUE(url->push_path_segment("v1"));
    ASSERT_TRUE(url->push_path_segment("a/b?c#d%e f\\g"));
    EXPECT_EQ(url->text(), "https://h.example/v1/a%2Fb%3Fc%23d%25e%20f%5Cg");
    auto reparsed = WebUrl::parse(url->text());
    ASSERT_TRUE(reparsed);
    EXPECT_EQ(reparsed->path(), url->path());
    EXPECT_FALSE(reparsed->query());
    EXPECT_FALSE(url->push_path_segment(".."));
    EXPECT_FALSE(url->push_path_segment("."));
    ASSERT_TRUE(url->push_path_segment("%2e%2e"));
    EXPECT_TRUE(url->text().ends_with("/%252e%252e"));
    ASSERT_TRUE(url->push_path_segment(
        " !\"#$%&'()*+,-./"
        "0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_`abcdefghijklmnopqrstuvwxyz{|}~\x7F\x01\xC3\xA9"));
    EXPECT_TRUE(
        url->text().ends_with("/"
                              "%20!%22%23$%25&'()*+,-.%2F0123456789:;%3C=%3E%3F@ABCDEFGHIJKLMNOPQRSTUVWXYZ[%5C]%5E_%"
                              "60abcdefghijklmnopqrstuvwxyz%7B|%7D~%7F%01%C3%A9"))
        << url->text();
}

TEST(WebUrlTest, HostParserGivesTheSerialisedHost) {
    EXPECT_EQ(parse_web_host("0x7f.1"), "127.0.0.1");
    EXPECT_EQ(parse_web_host("[::]"), "[::]");
    EXPECT_EQ(parse_web_host("EXAMPLE.com"), "example.com");
    EXPECT_FALSE(parse_web_host(""));
    EXPECT_FALSE(parse_web_host("a|b"));
}

}  // namespace
}  // namespace quorvane::net
