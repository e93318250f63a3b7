/*
 * Checks how sanitize_upstream_error_message turns the raw body of a failed upstream answer into
 * one short line. The function picks a message out of the JSON, tidies white space and control
 * characters, replaces links and credentials with [redacted], and cuts the result to 240
 * characters. Where nothing presentable is left, a fixed sentence is returned instead.
 */
#include "video/mvdance/client/upstream_error.hpp"

#include <gtest/gtest.h>

namespace quorvane::video::mvdance {
namespace {

TEST(MvdanceUpstreamErrorTest, SanitisesUpstreamErrorText) {
    const std::string fallback = "The model catalog request was rejected by the server.";
    struct Case {
        std::string body;
        std::string expected;
    };
    // A blank error.message gives way to the top-level message, and a numeric code is turned into
    // text. Angle brackets send the whole message to the fallback, while a key or link is replaced
    // where it stands. The key is matched inside longer words too, so SECRET-KEYx keeps its x.
    const Case cases[] = {
        {R"({"error":{"message":"Quota exceeded"}})", "Quota exceeded"},
        {R"({"error":{"message":"  "},"message":"top"})", "top"},
        {R"({"error":{"code":429}})", "429"},
        {R"({"code":"rate_limited"})", "rate_limited"},
        {R"({"error":"plain string"})", fallback},
        {"not json", fallback},
        {R"({"message":"<html>bad</html>"})", fallback},
        {R"({"message":"a > b"})", fallback},
        {R"({"message":"Auth BEARER sk-123 failed"})", "Auth [redacted] [redacted] failed"},
        {R"({"message":"see https://x.example/a or www.x.com or a?b or https%3A%2F%2Fx now"})",
         "see [redacted] or [redacted] or [redacted] or [redacted] now"},
        {R"({"message":"key SECRET-KEY leaked, SECRET-KEYx too"})", "key [redacted] leaked, [redacted]x too"},
        {R"({"message":"a\u0000b\tc\n\nd\u0085e"})", "ab c d e"},
        {R"({"message":"\u0001\u0002"})", fallback},
        {R"({"message":")" + std::string(300, 'x') + "\"}", std::string(240, 'x')},
        {R"({"message":")" + std::string(300, 'x').replace(0, 3, "\xe4\xbd\xa0") + "\"}",
         "\xe4\xbd\xa0" + std::string(239, 'x')},
    };
    for (const auto& c : cases) EXPECT_EQ(sanitize_upstream_error_message(c.body, "SECRET-KEY"), c.expected) << c.body;
}

// Words are split at every White_Space character and the cut counts
// characters, whatever their width in bytes.
TEST(MvdanceUpstreamErrorTest, StepsOverWholeCharacters) {
    const std::string wide = "\xe4\xbd\xa0";       // 3 bytes
    const std::string emoji = "\xf0\x9f\x8e\xac";  // 4 bytes
    const std::string accent = "\xc3\xa9";         // 2 bytes
    struct Case {
        std::string message;
        std::string expected;
    };
    // 100 rounds of three characters make 300, and 80 rounds make the 240 that survive the cut. A
    // round is 9 bytes, so a cut by bytes would end far earlier.
    std::string mixed;
    for (int i = 0; i < 100; ++i) mixed += wide + emoji + accent;
    std::string mixed_cut;
    for (int i = 0; i < 80; ++i) mixed_cut += wide + emoji + accent;
    const Case cases[] = {
        {wide + "\u3000" + emoji + "\u00a0" + accent, wide + " " + emoji + " " + accent},
        {"a\u2028b\u205fc", "a b c"},
        {"x\u0085y\u009fz", "x yz"},
        {mixed, mixed_cut},
        {std::string(239, 'x') + emoji + "tail", std::string(239, 'x') + emoji},
        {"\u00e9t\u00e9 SECRET-KEY \u00e9t\u00e9", "\xc3\xa9t\xc3\xa9 [redacted] \xc3\xa9t\xc3\xa9"},
    };
    for (const auto& c : cases) {
        // The message is pasted into the JSON unescaped, so a row must not hold a quote or a
        // backslash.
        const std::string body = R"({"message":")" + c.message + "\"}";
        EXPECT_EQ(sanitize_upstream_error_message(body, "SECRET-KEY"), c.expected) << c.message;
    }
}

}  // namespace
}  // namespace quorvane::video::mvdance
