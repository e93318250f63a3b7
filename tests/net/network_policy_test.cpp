#include "net/network_policy.hpp"

#include <gtest/gtest.h>

namespace quorvane::net {
namespace {

// Every test starts and ends with the default policy, which the process holds
// until the first store.
class PolicyTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(store_runtime_network_policy({})); }
    void TearDown() override { ASSERT_TRUE(store_runtime_network_policy({})); }
};

TEST_F(PolicyTest, DefaultIsSystemWithDirectAi) {
    RuntimeNetworkPolicy policy = current_runtime_network_policy();
    EXPECT_EQ(policy.network_mode, NetworkMode::System);
    EXPECT_EQ(policy.ai_request_mode, AiRequestMode::Direct);
    EXPECT_EQ(policy.custom_proxy_url, "");
    EXPECT_EQ(runtime_network_policy_summary(), "global=system; ai=direct; customProxy=none");
    EXPECT_EQ(effective_ai_network_mode_name(policy), "direct");
}

struct StoreCase {
    NetworkMode mode;
    std::string url;
    std::string stored_or_error;  // stored URL, or the error text
    bool ok;
};

TEST_F(PolicyTest, StoreTrimsAndValidatesOnlyInCustomMode) {
    const StoreCase cases[] = {
        {NetworkMode::Custom, "  socks5://127.0.0.1:1080 ", "socks5://127.0.0.1:1080", true},
        {NetworkMode::Custom, "  127.0.0.1:7890 ", "127.0.0.1:7890", true},
        {NetworkMode::Custom, "\u3000http://proxy.local:3128\t", "http://proxy.local:3128", true},
        {NetworkMode::Direct, "not a url at all", "not a url at all", true},
        {NetworkMode::System, " ftp://whatever ", "ftp://whatever", true},
        {NetworkMode::Custom, "   ", "custom proxy URL is required when custom proxy mode is enabled", false},
        {NetworkMode::Custom, "http://bad host:80", "invalid custom proxy URL 'http://bad host:80': invalid URL syntax",
         false},
        // Only the schemes libcurl can use as a proxy, and real port numbers.
        {NetworkMode::Custom, "ftp://proxy:21",
         "invalid custom proxy URL 'ftp://proxy:21': unsupported proxy scheme 'ftp'", false},
        {NetworkMode::Custom, "http://proxy:70000",
         "invalid custom proxy URL 'http://proxy:70000': invalid port number", false},
        // The credentials of a refused URL do not reach the page.
        {NetworkMode::Custom, "gopher://user:secret@proxy:70",
         "invalid custom proxy URL 'gopher://***@proxy:70': unsupported proxy scheme 'gopher'", false},
    };
    for (const StoreCase& c : cases) {
        SCOPED_TRACE(c.url);
        ASSERT_TRUE(store_runtime_network_policy({NetworkMode::Direct, AiRequestMode::Inherit, "kept"}));
        auto stored = store_runtime_network_policy({c.mode, AiRequestMode::Inherit, c.url});
        if (c.ok) {
            ASSERT_TRUE(stored) << stored.error();
            EXPECT_EQ(stored->custom_proxy_url, c.stored_or_error);
            EXPECT_EQ(current_runtime_network_policy(), *stored);
        } else {
            ASSERT_FALSE(stored);
            EXPECT_EQ(stored.error(), c.stored_or_error);
            EXPECT_EQ(current_runtime_network_policy().custom_proxy_url, "kept");  // nothing stored
        }
    }
}

TEST_F(PolicyTest, SummaryHidesProxyCredentials) {
    ASSERT_TRUE(
        store_runtime_network_policy({NetworkMode::Custom, AiRequestMode::Inherit, "http://user:pass@10.0.0.2:8080"}));
    EXPECT_EQ(runtime_network_policy_summary(), "global=custom; ai=inherit; customProxy=http://***@10.0.0.2:8080");
    EXPECT_EQ(effective_ai_network_mode_name(current_runtime_network_policy()), "custom");
}

TEST(ProxyUrl, ParsesToTheFormLibcurlGets) {
    const std::pair<std::string, std::string> cases[] = {
        {"127.0.0.1:7890", "http://127.0.0.1:7890"},
        {"localhost:3128", "http://localhost:3128"},
        {"user:pw@proxy:8080", "http://user:pw@proxy:8080"},
        {"socks5h://proxy", "socks5h://proxy:1080"},
        {"socks4a://proxy", "socks4a://proxy:1080"},
        {"SOCKS5://Proxy:9", "socks5://Proxy:9"},
        {"http://proxy", "http://proxy:80"},
        {"https://proxy/ignored/path", "https://proxy:443"},
        {"http://[::1]:8080", "http://[::1]:8080"},
        {"socks5h://us@er:p@ss@proxy", "socks5h://us%40er:p%40ss@proxy:1080"},
        {"user:p@ss@127.0.0.1:7890", "http://user:p%40ss@127.0.0.1:7890"},
        {"http://a@b@c@d@proxy/x@y", "http://a%40b%40c%40d@proxy:80"},
    };
    for (const auto& [input, expected] : cases) {
        auto parsed = parse_proxy_url(input);
        ASSERT_TRUE(parsed) << input << ": " << parsed.error();
        EXPECT_EQ(*parsed, expected) << input;
    }
    EXPECT_EQ(parse_proxy_url("proxy"), "http://proxy:80");  // a bare host is an http proxy too
    EXPECT_EQ(parse_proxy_url("socks5://h:99999").error(), "invalid port number");
    EXPECT_EQ(parse_proxy_url("http://bad host").error(), "invalid URL syntax");
}

TEST(ProxyUrl, RedactionHidesUserInformationOnly) {
    const std::pair<std::string, std::string> cases[] = {
        {"http://user:pass@10.0.0.2:8080", "http://***@10.0.0.2:8080"},
        {"socks5h://a@b@proxy:1080/x", "socks5h://***@proxy:1080/x"},
        {"https://proxy/path@x", "https://proxy/path@x"},
        {"a http://u:p@h1 and https://v:q@h2/z end", "a http://***@h1 and https://***@h2/z end"},
        {"http://proxy:8080", "http://proxy:8080"},
        // Beyond the four common schemes: any scheme, any letter case,
        // and the schemeless form that custom mode accepts.
        {"socks4://u:p@h:1080", "socks4://***@h:1080"},
        {"HTTP://u:p@h:1", "HTTP://***@h:1"},
        {"user:pass@127.0.0.1:7890", "***@127.0.0.1:7890"},
        {"127.0.0.1:7890", "127.0.0.1:7890"},
        {"", ""},
    };
    for (const auto& [input, expected] : cases) EXPECT_EQ(redact_proxy_url(input), expected) << input;
}

// The system information runs the same redaction over whole program outputs
// and environment values, where several URLs may stand side by side.
TEST(ProxyUrl, RedactionOfProgramOutput) {
    const std::pair<std::string, std::string> cases[] = {
        {"http://user:pass@proxy:8080", "http://***@proxy:8080"},
        {"https://a@b@host:1/path@x", "https://***@host:1/path@x"},
        {"socks5://u:p@h:1080 socks5h://v@h2", "socks5://***@h:1080 socks5h://***@h2"},
        {"http://proxy:3128/", "http://proxy:3128/"},
        {"http://host/u@x", "http://host/u@x"},
        {"HTTP://user:pw@host", "HTTP://***@host"},
        {"x=http://a@h1,http://b@h2", "x=http://***@h1,http://***@h2"},
        {"http://a@h1\thttp://b@h2", "http://***@h1\thttp://***@h2"},
        {"Proxy Server(s) :  http://me:secret@corp:80", "Proxy Server(s) :  http://***@corp:80"},
        {"    ProxyServer    REG_SZ    user:pass@proxy:8080", "    ProxyServer    REG_SZ    ***@proxy:8080"},
    };
    for (const auto& [input, expected] : cases) EXPECT_EQ(redact_proxy_url(input), expected) << input;
}

}  // namespace
}  // namespace quorvane::net

#include "codec/codec.hpp"
#include "net/network_policy_codec.hpp"

namespace quorvane::net {
namespace {

TEST(PolicyJson, WritesThreeKeysInOrder) {
    EXPECT_EQ(codec::to_text(RuntimeNetworkPolicy{}),
              R"({"networkMode":"system","aiRequestMode":"direct","customProxyUrl":""})");
    RuntimeNetworkPolicy custom{NetworkMode::Custom, AiRequestMode::Inherit, "socks5h://h:1"};
    auto back = codec::from_text<RuntimeNetworkPolicy>(codec::to_text(custom));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, custom);
}

TEST(PolicyJson, ReadsObjectArrayAndRefusesBadForms) {
    struct Case {
        const char* json;
        const char* error;  // nullptr: reads
    };
    const Case cases[] = {
        {R"({"networkMode":"direct","aiRequestMode":"inherit","customProxyUrl":"","extra":1})", nullptr},
        {R"(["custom","direct","127.0.0.1:1"])", nullptr},
        {R"({"networkMode":{"custom":null},"aiRequestMode":"inherit","customProxyUrl":""})", nullptr},
        {R"({"networkMode":"direct","aiRequestMode":"inherit"})", "missing field `customProxyUrl`"},
        {R"({"networkMode":"direct","aiRequestMode":"inherit","customProxyUrl":null})",
         "invalid type: null, expected a string"},
        {R"({"networkMode":"System","aiRequestMode":"inherit","customProxyUrl":""})",
         "unknown variant `System`, expected one of `system`, `direct`, `custom`"},
        {R"({"networkMode":"direct","aiRequestMode":"custom","customProxyUrl":""})",
         "unknown variant `custom`, expected `inherit` or `direct`"},
        {R"({"networkMode":0,"aiRequestMode":"inherit","customProxyUrl":""})",
         "invalid type: integer `0`, expected string or map"},
        {R"(["custom","direct"])", "invalid length 2, expected struct RuntimeNetworkPolicy with 3 elements"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        auto value = codec::parse_json(c.json);
        ASSERT_TRUE(value);
        auto policy = codec::from_value<RuntimeNetworkPolicy>(*value);
        if (c.error == nullptr) {
            EXPECT_TRUE(policy) << policy.error().text();
        } else {
            ASSERT_FALSE(policy);
            EXPECT_EQ(policy.error().text(), c.error);
        }
    }
}

}  // namespace
}  // namespace quorvane::net
