/*
 * Checks how a gateway's JSON answer is turned into an image reference, a text or an error. One
 * table of answers drives both the plain search and the full read that consumes the answer, so the
 * two have to agree on which image wins. Further tests cover the scans for a link in free text,
 * the text fallback, the swap of an internal image host for the endpoint's, and the short quote
 * given when an answer holds neither image nor text.
 */
#include <gtest/gtest.h>

#include "ai/providers/newapi/image_result.hpp"
#include "codec/in_place.hpp"
#include "codec/value.hpp"
#include "log/log.hpp"
#include "support/captured_records.hpp"

namespace quorvane::ai::newapi::newapi_image_result_test {
namespace {

codec::Json json(std::string_view text) {
    auto parsed = codec::parse_json(text);
    EXPECT_TRUE(parsed) << text;
    return parsed ? *parsed : codec::Json();
}

using SearchRow = std::pair<std::string_view, std::optional<std::string>>;

// Answers with the image expected from them; std::nullopt means none is found. In the first row
// output beats data though both hold an image, and the bare QUJD gains a PNG prefix because no
// type is given. Other rows put a blank or wrongly typed value, such as url 7, ahead of a usable
// one, which must be passed over.
const SearchRow kSearchOrderRows[] = {
    {R"({"output":[{"type":"image_generation_call","result":"QUJD"}],"data":[{"url":"https://d/x.png"}]})",
     "data:image/png;base64,QUJD"},
    {R"({"output":[{"type":"image_generation_call","result":" https://r/x.png "}]})", "https://r/x.png"},
    {R"({"output":[{"type":"image_generation_call","result":" ","url":7,"image_url":{"url":"https://u/1"}}]})",
     "https://u/1"},
    {R"({"output":[{"type":"message","content":[{"type":"output_image","image_url":{"url":"data:image/webp;base64,AA"}}]}]})",
     "data:image/webp;base64,AA"},
    {R"({"output":[{"type":"message","content":[{"type":"Image","url":"https://no"}]}]})", std::nullopt},
    {R"({"data":[{"url":"  ","b64_json":" QUJD "}]})", "data:image/png;base64,QUJD"},
    {R"({"generated_assets":{"final_image_url":"not a url"},"url":"https://u"})", "not a url"},
    {R"({"result":{"url":"https://res"}})", "https://res"},
    {R"({"choices":[{"message":{"content":"Here it is: ![img](https://i/x.png)."}}]})", "https://i/x.png"},
    {R"({"choices":[{"message":{"content":"Done, see https://i/x.png."}}]})", "https://i/x.png"},
    {R"({"choices":[{"message":{"content":"https://i/x.png is your image"}}]})", "https://i/x.png is your image"},
    {R"({"choices":[{"message":{"content":[{"image_url":{"detail":"high"}}]}}]})", std::nullopt},
    {R"({"choices":[{"message":{"content":[{"image_url":{"url":7},"image_base64":"QQ=="}]}}]})",
     "data:image/png;base64,QQ=="},
    {R"({"choices":[{"message":{"content":[{"image_url":" u "}]}}]})", "u"},
    {R"J({"choices":[{"message":{"content":[{"type":"text","text":"see [link](http://l/a)"}]}}]})J", "http://l/a"},
    {R"({"candidates":[{"content":{"parts":[{"inlineData":{"data":"QUJD"}}]}}]})", "data:image/png;base64,QUJD"},
    {R"({"candidates":[{"content":{"parts":[{"inline_data":{"data":"QUJD","mime_type":"image/jpeg"}}]}}]})",
     "data:image/jpeg;base64,QUJD"},
    {R"({"candidates":[{"content":{"parts":[{"inlineData":{"data":"QUJD","mimeType":" image/jpeg"}}]}}]})",
     "data: image/jpeg;base64,QUJD"},
    {R"({"candidates":[{"content":{"parts":[{"text":"a [link](http://g/x) here"}]}}]})", "http://g/x"},
    {R"({"candidates":[{"content":{"parts":[{"fileData":{"fileUri":1},"file_data":{"file_uri":"https://skip"}}]}}]})",
     std::nullopt},
    {R"({"text":"nothing"})", std::nullopt},
    {R"([1,2])", std::nullopt},
};

TEST(NewApiImageResult, SearchOrderTable) {
    for (const auto& [answer, expected] : kSearchOrderRows)
        EXPECT_EQ(extract_newapi_image_result(json(answer)), expected) << answer;
}

// Reading a whole answer takes its image apart instead of copying it, and finds the same one.
TEST(NewApiImageResult, ReadingAnAnswerFindsTheSameImage) {
    for (const auto& [answer, expected] : kSearchOrderRows) {
        // Without an image the full read would go on to text or an error, which this comparison is
        // not about.
        if (!expected) continue;
        EXPECT_EQ(read_newapi_generation_answer(json(answer), NewApiConfig{}, "sk-k"), *expected) << answer;
    }
    const std::string base64 = std::string(1 << 16, 'A') + "==";
    // The doubled backslashes put JSON escapes into the text, not real control characters, so the
    // parser has to unescape the string before the reader can trim it. All three forms must give
    // the same result.
    for (const std::string& padded : {"   " + base64 + "  ", "\\n" + base64 + "\\t", base64}) {
        auto answer = codec::parse_json_in_place(R"({"data":[{"b64_json":")" + padded + R"("}]})");
        ASSERT_TRUE(answer);
        EXPECT_EQ(read_newapi_generation_answer(std::move(*answer), NewApiConfig{}, "k"),
                  "data:image/png;base64," + base64);
    }
}

TEST(NewApiImageResult, TextScans) {
    EXPECT_EQ(extract_image_reference_from_text("  "), std::nullopt);
    EXPECT_EQ(extract_image_reference_from_text("look: data:image/png;base64,QQ==\"x"), "data:image/png;base64,QQ==");
    EXPECT_EQ(extract_image_reference_from_text("a <https://x/y>, b"), "https://x/y");
    // The ideographic space U+3000 ends the URL like an ordinary blank, then the trailing
    // punctuation is cut off.
    EXPECT_EQ(extract_image_reference_from_text("at https://x/y,.,\u3000next"), "https://x/y");
    EXPECT_EQ(extract_image_reference_from_text("HTTPS://x no"), std::nullopt);
    // With true as the second argument only a link with a leading exclamation mark counts; with
    // false a plain link does too.
    EXPECT_EQ(extract_markdown_link_target("[a](https://x)", false), "https://x");
    EXPECT_EQ(extract_markdown_link_target("[a](https://x)", true), std::nullopt);
    // The first target is passed over for its ftp scheme and the scan goes on. The second is
    // trimmed and ends at the first closing parenthesis, so the inner (1) loses its own.
    EXPECT_EQ(extract_markdown_link_target("![a](ftp://x) ![b]( https://y/(1) )", true), "https://y/(1");
    EXPECT_EQ(extract_markdown_link_target("[](h", false), std::nullopt);
    EXPECT_EQ(extract_markdown_link_target("x[a](", false), std::nullopt);
}

TEST(NewApiImageResult, AnswerText) {
    // Pieces are joined by a newline and blank ones dropped, so a, blank, b gives two lines. A
    // blank message content does not end the search: that row falls through to output_text and
    // returns t.
    const std::pair<std::string_view, std::optional<std::string>> rows[] = {
        {R"({"choices":[{"message":{"content":" hi "}}]})", "hi"},
        {R"({"choices":[{"message":{"content":[{"text":"a"},{"text":" "},{"text":"b"}]}}]})", "a\nb"},
        {R"({"candidates":[{"content":{"parts":[{"text":"g"}]}}]})", "g"},
        {R"({"output":[{"content":[{"text":"o1"}]},{"content":[{"text":"o2"}]}]})", "o1\no2"},
        {R"({"choices":[{"message":{"content":" "}}],"output_text":" t "})", "t"},
        {R"({"data":{"text":"d"}})", "d"},
        {R"({"data":[]})", std::nullopt},
    };
    for (const auto& [answer, expected] : rows)
        EXPECT_EQ(extract_newapi_response_text(json(answer)), expected) << answer;
}

TEST(NewApiImageResult, InternalHostRewrite) {
    // The endpoint carries user info, port, path, query and fragment to show what is taken from
    // it: scheme, user info, host and port. Path, query and fragment stay the image's, while an
    // image port such as 9000 gives way to 8443.
    const std::string endpoint = "https://user:pw@gw.example:8443/v1/images?k=1#f";
    // Rows up to the 169.254 one are rewritten, single-label names included. The next two sit just
    // outside private ranges: 172.32 follows the block ending at 172.31, and 192.169 follows
    // 192.168. A data URL or relative path has no host to replace and comes back unchanged.
    const std::pair<std::string_view, std::string> rows[] = {
        {"http://172.20.1.5/files/a.png?x=1#z", "https://user:pw@gw.example:8443/files/a.png?x=1#z"},
        {" http://10.0.0.8:9000/a.png ", "https://user:pw@gw.example:8443/a.png"},
        {"http://[fd12::3]/a", "https://user:pw@gw.example:8443/a"},
        {"http://[::1]/a", "https://user:pw@gw.example:8443/a"},
        {"http://[fe80::1]/a", "https://user:pw@gw.example:8443/a"},
        {"http://storage/a", "https://user:pw@gw.example:8443/a"},
        {"http://minio.internal/a", "https://user:pw@gw.example:8443/a"},
        {"http://LocalHost/a", "https://user:pw@gw.example:8443/a"},
        {"http://0.0.0.0/a", "https://user:pw@gw.example:8443/a"},
        {"http://169.254.1.1/a", "https://user:pw@gw.example:8443/a"},
        {"http://172.32.0.1/a", "http://172.32.0.1/a"},
        {"http://192.169.0.1/a", "http://192.169.0.1/a"},
        {"https://cdn.example.com/a", "https://cdn.example.com/a"},
        {"http://[2001:db8::1]/a", "http://[2001:db8::1]/a"},
        {"data:image/png;base64,QQ==", "data:image/png;base64,QQ=="},
        {"/relative/a.png", "/relative/a.png"},
    };
    for (const auto& [image, expected] : rows)
        EXPECT_EQ(rewrite_internal_image_host(std::string(image), endpoint), expected) << image;
    EXPECT_EQ(rewrite_internal_image_host("http://10.0.0.8/a", "not a url"), "http://10.0.0.8/a");

    log::CapturedRecords captured;
    EXPECT_EQ(rewrite_internal_image_host("http://10.1.1.1/a", "http://gw"), "http://gw/a");
    EXPECT_TRUE(captured.contains(log::Level::Info, "quorvane_lib::ai::providers::newapi",
                                  "[NewAPI Result] rewrote internal image host"));
}

// An answer of neither kind is quoted by its head and size, the key redacted.
TEST(NewApiImageResult, AnUnusableAnswerIsQuotedShort) {
    // The key sits at the head of the answer, inside the part that gets quoted, followed by
    // 3145728 letters that must not all reach the message.
    const codec::Json answer{{"echo", "sk-gateway-key-1 " + std::string(3 << 20, 'q')}};
    auto read = read_newapi_generation_answer(answer, NewApiConfig{}, "sk-gateway-key-1");
    ASSERT_FALSE(read);
    const std::string& text = read.error().message;
    EXPECT_TRUE(text.starts_with(R"(NewAPI response did not include image or text data: {"echo":"[redacted] qqq)"))
        << text.substr(0, 100);
    EXPECT_TRUE(text.ends_with(" bytes)")) << text.substr(text.size() - 50);
    EXPECT_LT(text.size(), 2200u);
}

}  // namespace
}  // namespace quorvane::ai::newapi::newapi_image_result_test
