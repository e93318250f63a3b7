/*
 * Pins down the text rules image providers share: building endpoint URLs, choosing sizes and file
 * types, reading error messages and request ids out of replies, and cutting a URL to what a log
 * may show. Each test walks a table of inputs beside exact expected results, so a new case is
 * usually one more row. Rows do not depend on each other.
 */
#include <gtest/gtest.h>

#include "ai/providers/kit/request_helpers.hpp"
#include "ai/providers/kit/request_id.hpp"
#include "codec/value.hpp"
#include "net/endpoint_origin.hpp"
#include "storage/path_text.hpp"

namespace quorvane::ai::kit {
namespace {

// ASSERT_TRUE needs a void function, so a bad literal is recorded with EXPECT_TRUE and a default
// value returned instead of dereferencing an empty result.
codec::Json json(std::string_view text) {
    auto parsed = codec::parse_json(text);
    EXPECT_TRUE(parsed) << text;
    return parsed ? *parsed : codec::Json();
}

TEST(KitHelpers, EndpointUrls) {
    using F = CompatibleApiFormat;
    // A base already ending in the route stays, one ending in /v1 gets only the rest, and others
    // get /v1 too. The match is case-sensitive: h/V1 becomes h/V1/v1/images/edits.
    const std::tuple<const char*, F, const char*> rows[] = {
        {"  https://h/v1//  ", F::OpenAiChat, "https://h/v1/chat/completions"},
        {"https://h/v1/images/generations/", F::OpenAiGenerations, "https://h/v1/images/generations"},
        {"https://h/V1", F::OpenAiEdits, "https://h/V1/v1/images/edits"},
        {"", F::OpenAiChat, "/v1/chat/completions"},
        {"https://h/models/x:generateContent/ ", F::GeminiGenerateContent, "https://h/models/x:generateContent"},
        {"https://h", F::OpenAiChat, "https://h/v1/chat/completions"},
        {"https://h/api", F::OpenAiChat, "https://h/api/v1/chat/completions"},
    };
    for (const auto& [base, format, url] : rows) EXPECT_EQ(build_compatible_endpoint_url(base, format), url) << base;
}

TEST(KitHelpers, SizeHintsAndTiers) {
    GenerateRequestDto request;
    request.prompt = "  a cat  ";
    request.size = " 2K";
    EXPECT_EQ(append_preferred_size_hints(request), "a cat\n\nPreferred size: 2K.");
    // U+3000 counts as blank, so the hints start the text with no empty line before them. The size
    // set above still applies.
    request.prompt = " \u3000";
    request.aspect_ratio = "16:9";
    EXPECT_EQ(append_preferred_size_hints(request), "Preferred size: 2K.\n\nPreferred aspect ratio: 16:9.");
    request.size = request.aspect_ratio = "";
    EXPECT_EQ(append_preferred_size_hints(request), "");

    // Model and size must both qualify, ignoring case and outer blanks: MONKEY-2 with 4k gives 4K.
    // A longer name such as monkey-2x does not match.
    const std::tuple<const char*, const char*, std::optional<std::string>> tiers[] = {
        {"Gemini-3.0-Image", "2k", "2K"},
        {"gpt-image-1", "2K", std::nullopt},
        {"nano-banana-pro", "2048x2048", std::nullopt},
        {" MONKEY-2 ", " 4k ", "4K"},
        {"monkey-2x", "1K", std::nullopt},
        {"x-preview", "", std::nullopt},
    };
    for (const auto& [model, size, tier] : tiers) EXPECT_EQ(resolve_image_size_tier(model, size), tier) << model;
}

TEST(KitHelpers, ImageExtensionsAndFileUrls) {
    // A data URL goes by its media type, other sources by the extension of the last path
    // component; png is the fallback. A leading dot starts a name, so /a/.webp gives png.
    const std::pair<const char*, const char*> sources[] = {
        {"DATA:IMAGE/JPEG;base64,xx", "jpg"},
        {"file:///C:/My%20Pics/shot.JPEG", "jpg"},
        {"C:\\pics\\scan.tiff", "png"},
        {"https://cdn.example/a/b.webp", "webp"},
        {"https://cdn.example/a/b.webp?x=1", "png"},
        {"", "png"},
        {"/a/..", "png"},
        {"/a/.webp", "png"},
        {"/a/b. GIF ", "gif"},
        {"/a.png/b", "png"},
        {"data:image/avif;base64,", "avif"},
    };
    for (const auto& [source, extension] : sources) EXPECT_EQ(image_extension_for_source(source), extension) << source;

    const std::pair<std::string, std::string> urls[] = {
        {"file://file:///tmp/a", "/tmp/a"},
        {"file:///tmp/100%/a%2", "/tmp/100%/a%2"},
        {"file:///C:/x", "C:/x"},
        {"file:///tmp/x:y", "/tmp/x:y"},
        {"file:///1:/x", "/1:/x"},  // only a letter names a drive
        {"file:///tmp/a+b%20c", "/tmp/a+b c"},
        {"file:///tmp/%FF%20", "/tmp/%FF%20"},  // not UTF-8 once decoded: kept as written
        {"file:///tmp/%e4%b8%ad", "/tmp/\xe4\xb8\xad"},
    };
    for (const auto& [url, path] : urls) EXPECT_EQ(storage::file_url_to_local_path(url), path) << url;
}

TEST(KitHelpers, ExtensionTablesAreExact) {
    EXPECT_EQ(canonical_image_extension("jpeg"), "jpg");
    EXPECT_EQ(canonical_image_extension("avif"), "avif");
    EXPECT_EQ(canonical_image_extension("PNG"), std::nullopt);
    EXPECT_EQ(canonical_image_extension("tiff"), std::nullopt);
    // The lookup is exact and falls back to image/png, so jpeg must first pass through
    // canonical_image_extension: jpeg becomes jpg, which gives image/jpeg.
    const std::pair<const char*, const char*> mimes[] = {
        {"webp", "image/webp"}, {"avif", "image/avif"}, {"jpg", "image/jpeg"}, {"gif", "image/gif"},
        {"bmp", "image/bmp"},   {"png", "image/png"},   {"jpeg", "image/png"}, {"JPG", "image/png"},
    };
    for (const auto& [extension, mime] : mimes) EXPECT_EQ(image_mime_type_for_extension(extension), mime) << extension;
}

TEST(KitHelpers, JsonDecodeErrorsAndErrorMessages) {
    EXPECT_TRUE(is_json_decode_error_message("upstream said: EOF while parsing a value at line 1"));
    EXPECT_TRUE(is_json_decode_error_message(" JSON_INVALID "));
    EXPECT_FALSE(is_json_decode_error_message(""));
    EXPECT_FALSE(is_json_decode_error_message("bad gateway"));

    // Blank and non-text fields are passed over, so the numeric code yields to msg. A plain string
    // under error is not read here, though extract_newapi_error_message accepts it.
    const std::pair<const char*, std::optional<std::string>> rows[] = {
        {R"({"error":{"message":"  ","status":" RESOURCE_EXHAUSTED "}})", "RESOURCE_EXHAUSTED"},
        {R"({"error":"bad key"})", std::nullopt},
        {R"({"error":{"code":5},"msg":"m"})", "m"},
        {R"({"choices":[{"message":{"refusal":"no"}}]})", "no"},
        {R"({"detail":5,"details":"d"})", "d"},
        {R"([1])", std::nullopt},
    };
    for (const auto& [body, message] : rows)
        EXPECT_EQ(extract_error_message_from_response(json(body)), message) << body;
}

TEST(KitRequestIds, FromHeaderMapByPreference) {
    using H = std::vector<net::HttpHeader>;
    // Preference goes by header name, not position, so x-request-id wins with a. A blank value, or
    // one with control or non-ASCII characters, is skipped and the next name tried.
    const std::pair<H, std::optional<std::string>> rows[] = {
        {H{{"X-Request-Id", "  "}, {"Request-Id", "r-2"}}, "r-2"},
        {H{{"request-id", "b"}, {"x-request-id", "a"}}, "a"},
        {H{{"x-request-id", "caf\xc3\xa9"}, {"X-OneAPI-Request-Id", "r-3"}}, "r-3"},
        {H{{"x-new-api-request-id", "\tr-4 "}}, "r-4"},
        {H{{"x-request-id", "a\x01"}}, std::nullopt},
        {H{{"x-trace-id", "t"}}, std::nullopt},
    };
    for (const auto& [headers, id] : rows) EXPECT_EQ(net::extract_request_id_from_headers(headers), id);
}

TEST(KitRequestIds, FromHeaderDumpByLineOrder) {
    // Here the first usable line wins, so request-id: b beats the later x-request-id: a. A blank
    // line does not end the search, which gets past a 100 Continue block.
    const std::pair<const char*, std::optional<std::string>> rows[] = {
        {"HTTP/1.1 404 Not Found\r\nrequest-id: b\r\nx-request-id: a\r\n\r\n", "b"},
        {"HTTP/1.1 200 OK\r\nX-Request-Id:  Ab-7\r\n", "Ab-7"},
        {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 500 x\r\nx-requestid: \r\nX-NEWAPI-REQUEST-ID: n-1\r\n", "n-1"},
        {"no colon here\nx-trace: 1\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, id] : rows) EXPECT_EQ(net::extract_request_id_from_header_text(text), id) << text;
}

TEST(KitRequestIds, FromErrorBody) {
    // JSON fields come first, and a top-level id beats one under error; numbers do not count.
    // Otherwise the text is searched for a name followed by =, and the id stops at a separator:
    // Request-ID=ab12CD; gives ab12CD.
    const std::pair<const char*, std::optional<std::string>> rows[] = {
        {R"({"id":"top","error":{"request_id":"inner"}})", "top"},
        {R"({"request_id":"   "})", std::nullopt},
        {R"({"request_id":12345})", std::nullopt},
        {R"({"detail":{"requestId":" d-1 "}})", "d-1"},
        {"upstream failed; Request-ID=ab12CD;", "ab12CD"},
        {"request_id=", std::nullopt},
        {"request_id: ab12", std::nullopt},
        {"{'x-request-id=Q9',", "Q9"},
        {"see\u3000requestid=z\u3000now", "z"},
        {R"({"message":"failed request_id=m-5"})", "m-5"},
    };
    for (const auto& [body, id] : rows) EXPECT_EQ(extract_request_id_from_error_body(body), id) << body;
}

TEST(KitRequestIds, AppendingAndTaskErrors) {
    EXPECT_EQ(append_request_id_to_message("failed (r-1)", "r-1"), "failed (r-1)");
    EXPECT_EQ(append_request_id_to_message("failed", "  r-1 "), "failed request_id=r-1");
    EXPECT_EQ(append_request_id_to_message("failed", "  "), "failed");
    EXPECT_EQ(append_request_id_to_message("failed", std::nullopt), "failed");

    EXPECT_EQ(extract_newapi_error_message(json(R"({"error":{"message":" "},"message":"quota exceeded"})")),
              "quota exceeded");
    EXPECT_EQ(extract_newapi_error_message(json(R"({"error":"bad key"})")), "bad key");
    EXPECT_EQ(extract_newapi_error_message(json(R"({"error":{"code":5}})")), std::nullopt);

    // A message field is used alone; without one the whole value is written compactly with sorted
    // keys. Null and blank text give nothing, but 0 and {} are still written out.
    const std::pair<const char*, std::optional<std::string>> tasks[] = {
        {R"({"message":"m"})", "m"},
        {R"({"code":"E1","b":[1, 2],"a":{"z":1,"y":null}})", R"({"a":{"y":null,"z":1},"b":[1,2],"code":"E1"})"},
        {"0", "0"},
        {R"("  ")", std::nullopt},
        {"null", std::nullopt},
        {"{}", "{}"},
        {R"(" text ")", "text"},
    };
    for (const auto& [error, text] : tasks) {
        codec::Json value = json(error);
        EXPECT_EQ(extract_newapi_task_error_text(&value), text) << error;
    }
    EXPECT_EQ(extract_newapi_task_error_text(nullptr), std::nullopt);
}

TEST(KitEndpointOrigin, ShowsOnlyTheOrigin) {
    // Path, query and user info are dropped, so neither the key nor the password shows. Default
    // ports go too, while 8443 stays. Without an http or https scheme the answer is a fixed text,
    // never the input.
    const std::pair<const char*, const char*> rows[] = {
        {"https://api.example.com/v1/chat?key=sk-1", "https://api.example.com"},
        {"https://api.example.com:443/x", "https://api.example.com"},
        {"http://127.0.0.1:8080/x", "http://127.0.0.1:8080"},
        {"HTTP://Host.Example:80", "http://host.example"},
        {"https://user:pw@h.example:8443/", "https://h.example:8443"},
        {"ftp://h.example/x", "[invalid endpoint]"},
        {"api.example.com/v1", "[invalid endpoint]"},
        {"", "[invalid endpoint]"},
        {"https://[::1]:9/x", "https://[::1]:9"},
    };
    for (const auto& [url, origin] : rows) EXPECT_EQ(net::endpoint_origin_for_log(url), origin) << url;
}

}  // namespace
}  // namespace quorvane::ai::kit
