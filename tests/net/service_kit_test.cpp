#include <fstream>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "net/body_text.hpp"
#include "net/curl_answer.hpp"
#include "net/curl_transport.hpp"
#include "net/redaction.hpp"
#include "net/request_id_headers.hpp"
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

// The charset is a parameter of the Content-Type: only a ";"-separated
// "charset" (any case, spaces around "=" allowed) names it.
TEST(DecodeBodyText, CharsetFromTheContentTypeParameter) {
    const std::string gbk_hello = "\xC4\xE3\xBA\xC3";
    const struct {
        std::optional<std::string> content_type;
        std::string bytes;
        std::string expected;
    } cases[] = {
        {std::nullopt, "ok\xFF", "ok\uFFFD"},
        {"application/json", "caf\xC3\xA9", "caf\u00e9"},
        {"text/plain; charset=GBK", gbk_hello, "\u4f60\u597d"},
        {"text/plain;charset=gbk", gbk_hello, "\u4f60\u597d"},
        {"text/plain; Charset=\"gbk\"; x=1", gbk_hello, "\u4f60\u597d"},
        {"text/plain; charset = gbk", gbk_hello, "\u4f60\u597d"},
        {"text/plain; charset=latin1", "caf\xE9", "caf\u00e9"},
        // Not a charset parameter: read as UTF-8.
        // C4 | E3 BA | C3: E3 BA could have begun a character, so it is one part.
        {"text/plain charset=gbk", gbk_hello, "\uFFFD\uFFFD\uFFFD"},
        {"text/plain; xcharset=gbk", gbk_hello, "\uFFFD\uFFFD\uFFFD"},
        // Unknown names and an empty value fall back to UTF-8 too.
        {"text/plain; charset=nope", "ok\xFF", "ok\uFFFD"},
        {"text/plain; charset=", "ok\xFF", "ok\uFFFD"},
        // A sequence cut off at the end: one replacement per byte skipped.
        {"text/plain; charset=gbk", "a\xC4", "a\uFFFD"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.content_type.value_or("(none)"));
        EXPECT_EQ(decode_body_text(row.bytes, row.content_type ? &*row.content_type : nullptr), row.expected);
    }
}

TEST(CurlTempFolder, PrivateUntilItGoesWithItsFiles) {
    test::IsolatedEnvironment env;
    std::filesystem::path kept;
    {
        auto folder = TempFolder::create("run-");
        ASSERT_TRUE(folder) << folder.error();
        kept = folder->path();
        EXPECT_TRUE(kept.filename().string().starts_with("run-")) << kept;
        EXPECT_EQ(kept.filename().string().size(), 10u);
        struct stat info {};
        ASSERT_EQ(::stat(kept.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0700u);
        ASSERT_TRUE(write_private_file(kept / "request.json", "{}"));
        auto moved = std::move(*folder);  // the moved-from folder must not remove it
        EXPECT_TRUE(std::filesystem::exists(kept / "request.json"));
    }
    EXPECT_FALSE(std::filesystem::exists(kept));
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
        // Services echo keys inside JSON strings, where any character may be escaped.
        {R"({"m":"bad key \u0073k-abcdefgh"})", "sk-abcdefgh", 8, R"({"m":"bad key [redacted]"})"},
        {R"(\u0073\u006B-abcdefgh)", "sk-abcdefgh", 8, "[redacted]"},
        {R"(k\/ey-abcdefgh)", "k/ey-abcdefgh", 8, "[redacted]"},
        {R"(\u0073k-abcdefgX \uZZ)", "sk-abcdefgh", 8, R"(\u0073k-abcdefgX \uZZ)"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(redact_key(row.text, row.key, row.min_key_bytes), row.expected);
    }
}

TEST(QuoteBody, ShortBodiesWholeLongOnesCutWithTheirSize) {
    EXPECT_EQ(quote_body("tiny sk-abcdefgh", "sk-abcdefgh"), "tiny [redacted]");
    const std::string big = std::string(3000, 'x');
    EXPECT_EQ(quote_body(big), std::string(2048, 'x') + "… (3000 bytes)");
    // A key across the cut never shows in part.
    const std::string across = std::string(2044, 'x') + "sk-abcdefgh" + std::string(100, 'y');
    EXPECT_EQ(quote_body(across, "sk-abcdefgh"), std::string(2044, 'x') + "[red… (2155 bytes)");
    // The cut falls on a character boundary.
    const std::string wide = std::string(2047, 'x') + "é" + "tail";
    EXPECT_EQ(quote_body(wide), std::string(2047, 'x') + "… (2053 bytes)");
    EXPECT_EQ(quote_body("abcdef", {}, 3), "abc… (6 bytes)");
}

TEST(RequestIdFromHeaders, PreferenceOrderNotArrivalOrder) {
    const struct {
        const char* name;
        std::vector<HttpHeader> headers;
        std::optional<std::string> expected;
    } cases[] = {
        {"preferred name wins though later", {{"X-New-Api-Request-Id", "late"}, {"X-Request-Id", "first"}}, "first"},
        {"case-blind names", {{"X-ONEAPI-REQUEST-ID", "one"}}, "one"},
        {"trimmed", {{"request-id", "  r-1\t"}}, "r-1"},
        {"blank value falls through", {{"x-request-id", " "}, {"x-requestid", "next"}}, "next"},
        {"control byte falls through", {{"x-request-id", "a\x01b"}, {"request-id", "clean"}}, "clean"},
        {"unrelated header", {{"x-trace-id", "t"}}, std::nullopt},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(extract_request_id_from_headers(row.headers), row.expected);
    }
}

TEST(RequestIdFromHeaderText, FirstLineInAnyBlock) {
    const struct {
        const char* name;
        std::string_view dump;
        std::optional<std::string> expected;
    } cases[] = {
        {"HTTP/2 block", "HTTP/2 200\r\ncontent-type: application/json\r\nx-request-id: h2-id\r\n\r\n", "h2-id"},
        {"after a 100 Continue block",
         "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 500 Internal Server Error\r\nX-NewAPI-Request-Id: late\r\n\r\n",
         "late"},
        // Line order, not preference: the dump is read top to bottom.
        {"line order", "HTTP/1.1 200 OK\nx-requestid: first\nx-request-id: second\n", "first"},
        {"blank value skipped", "HTTP/1.1 200 OK\r\nrequest-id:   \r\nrequest-id: kept\r\n", "kept"},
        {"garbage", "no colon here\n\n:\n\x01\x02", std::nullopt},
        {"empty", "", std::nullopt},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(extract_request_id_from_header_text(row.dump), row.expected);
    }
}

}  // namespace
}  // namespace quorvane::net
