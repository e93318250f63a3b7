#include <fstream>

#include <gtest/gtest.h>

#include "net/curl_answer.hpp"
#include "net/redaction.hpp"
#include "support/temp_dir.hpp"

namespace quorvane::net {
namespace {

TEST(ParseCurlStatus, DigitsWithTheIntegerParsersTexts) {
    const struct {
        std::string_view text;
        base::Result<std::uint16_t> expected;
    } cases[] = {
        {"200", 200},
        {"+404", 404},
        {"000", 0},
        {"65535", 65535},
        {"", base::fail("cannot parse integer from empty string")},
        {"+", base::fail("cannot parse integer from empty string")},
        {"20 0", base::fail("invalid digit found in string")},
        {"-1", base::fail("invalid digit found in string")},
        {"HTTP/2 200", base::fail("invalid digit found in string")},
        {"100\n200", base::fail("invalid digit found in string")},
        {"65536", base::fail("number too large to fit in target type")},
        {"99999999999999999999", base::fail("number too large to fit in target type")},
        // A bad digit after an overflow still reads as a bad digit.
        {"99999x", base::fail("invalid digit found in string")},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(parse_curl_status(row.text), row.expected);
    }
}

TEST(ReadCurlResponseFile, UpToTheLimit) {
    test::TempDir dir;
    const auto write = [&](const char* name, std::string_view bytes) {
        std::ofstream(dir.path() / name, std::ios::binary) << bytes;
        return dir.path() / name;
    };
    EXPECT_EQ(read_curl_response_file(write("at", "12345678"), 8), std::string("12345678"));
    EXPECT_EQ(read_curl_response_file(write("empty", ""), 8), std::string());
    EXPECT_EQ(read_curl_response_file(write("over", "123456789"), 8), base::fail("response larger than 8 bytes"));
    EXPECT_EQ(read_curl_response_file(dir.path() / "missing", 8), base::fail("No such file or directory (os error 2)"));
}

TEST(RedactKey, MinimumLengthRule) {
    const struct {
        std::string_view text;
        std::string_view key;
        std::size_t min_key_bytes;
        std::string_view expected;
    } cases[] = {
        {"key sk-1 and sk-1 again", "sk-1", 1, "key [redacted] and [redacted] again"},
        {"nothing to hide", "", 1, "nothing to hide"},
        {"nothing to hide", "", 0, "nothing to hide"},
        {"short key abc stays", "abc", 8, "short key abc stays"},
        {"long key abcdefgh goes", "abcdefgh", 8, "long key [redacted] goes"},
        {"case matters: ABCDEFGH", "abcdefgh", 8, "case matters: ABCDEFGH"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(redact_key(row.text, row.key, row.min_key_bytes), row.expected);
    }
}

}  // namespace
}  // namespace quorvane::net
