// What a log line quotes of someone else's text: masked and bounded.
#include "base/log_excerpt.hpp"

#include <string>

#include <gtest/gtest.h>

namespace quorvane::base {
namespace {

TEST(MaskSecrets, MasksTheValuesOfNamesThatSpeakOfSecretsAndKeyWords) {
    const struct {
        std::string_view text;
        std::string_view masked;
    } cases[] = {
        {"api_key=abc123 next", "api_key=[redacted] next"},
        {"token=t0k&user=me", "token=[redacted]&user=me"},
        {"TOKEN: xyz, more", "TOKEN: [redacted], more"},
        {R"({"apiKey": "k-1", "name": "n"})", R"({"apiKey": "[redacted]", "name": "n"})"},
        {"client_secret='s3' password=p4", "client_secret='[redacted]' password=[redacted]"},
        {"Authorization: Bearer abc.def", "Authorization: Bearer [redacted]"},
        {"curl -H 'bearer   xyz'", "curl -H 'bearer   [redacted]'"},
        {"using sk-proj-ABC for it", "using [redacted] for it"},
        {"https://h/p?access_token=q1&x=2", "https://h/p?access_token=[redacted]&x=2"},
        // Words that only hold the letters, and names with nothing after them, stay.
        {"task-1 risk-free tokens are key points", "task-1 risk-free tokens are key points"},
        {"token= nothing", "token= [redacted]"},
        {"token=", "token="},
        {"plain text\nsecond line", "plain text\nsecond line"},
    };
    for (const auto& c : cases) EXPECT_EQ(mask_secrets(c.text), c.masked) << c.text;
}

TEST(LogExcerpt, KeepsAFewKiBOnACharacterBoundaryAndCountsTheRest) {
    EXPECT_EQ(log_excerpt("short token=abc"), "short token=[redacted]");
    const std::string long_text = "api_key=SECRET " + std::string(10'000, 'x');
    const std::string excerpt = log_excerpt(long_text, 100);
    EXPECT_EQ(excerpt, "api_key=[redacted] " + std::string(85, 'x') + " ... " + std::to_string(long_text.size() - 100) +
                           " bytes more");
    // "é" is two bytes: a limit between them keeps neither.
    EXPECT_EQ(log_excerpt("ab\xC3\xA9z", 3), "ab ... 3 bytes more");
    // A value cut by the limit is masked as far as it goes.
    EXPECT_EQ(log_excerpt("token=ABCDEFGH", 9), "token=[redacted] ... 5 bytes more");
}

}  // namespace
}  // namespace quorvane::base
