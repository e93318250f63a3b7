/*
 * Pins the text rules for talking to a third-party video service: how a base URL is normalised and
 * turned into endpoint URLs, how values are picked out of JSON answers, how failures are worded,
 * and how the request body is built. The functions are called directly with literal input and
 * compared with exact output, so no server is involved. The last test covers how the create and
 * query payloads are read from a JSON object or a positional array.
 */
#include <gtest/gtest.h>

#include "codec/codec.hpp"
#include "codec/json_pointer.hpp"
#include "video/gpt_best/gpt_best_video.hpp"

namespace quorvane::video::gpt_best {
namespace {

using codec::Json;
using namespace std::string_view_literals;

TEST(GptBestVideoRulesTest, BaseUrlValidation) {
    const struct {
        std::string input;
        std::string expected;  // the normalised text, or the error
    } cases[] = {
        {"  http://h.example/v1/videos/generations// ", "http://h.example/v1/videos/generations"},
        {"https://h.example/v1?x=1", "https://h.example/v1?x=1"},
        {"", "Third-party video Base URL is required"},
        {" /// ", "Third-party video Base URL is required"},
        {"ftp://h.example", "Third-party video Base URL must start with http:// or https://"},
        {"HTTP://h.example", "Third-party video Base URL must start with http:// or https://"},
        {"http:/h.example", "Third-party video Base URL must start with http:// or https://"},
        {"https://", "Third-party video Base URL must start with http:// or https://"},
        {"http://h ost.example", "Third-party video Base URL is invalid"},
    };
    for (const auto& c : cases) {
        auto got = validate_video_base_url(c.input);
        EXPECT_EQ(got ? *got : got.error(), c.expected) << c.input;
    }
}

// A base that ends in /v1, /v1/videos or /v1/videos/generations is brought to .../v1/videos, and
// other text gets /v1/videos appended. The match is on plain text: /V1 is not recognised, and a
// query such as ?x=1 is treated as part of the path.
TEST(GptBestVideoRulesTest, ApiRootAndUrls) {
    const struct {
        std::string base;
        std::string root;
    } cases[] = {
        {"http://h", "http://h/v1/videos"},
        {"http://h/v1/", "http://h/v1/videos"},
        {"http://h/v1/videos/generations", "http://h/v1/videos"},
        {"http://h/v1/videos", "http://h/v1/videos"},
        {"http://h/api/v1", "http://h/api/v1/videos"},
        {"http://h/V1", "http://h/V1/v1/videos"},
        {"http://h/v1?x=1", "http://h/v1?x=1/v1/videos"},
        {"", "/v1/videos"},
    };
    for (const auto& c : cases) EXPECT_EQ(third_party_video_api_root(c.base), c.root) << c.base;
    EXPECT_EQ(third_party_video_create_url("http://h/v1"), "http://h/v1/videos/generations");
    // The provider name is trimmed and compared without regard to case. The task id is
    // percent-encoded, so its slashes become %2F and it stays a single path segment.
    EXPECT_EQ(gpt_best_video_content_url("http://h", " MiReVo ", "t 1/../x").value(),
              "http://h/v1/videos/t%201%2F..%2Fx/content");
    // An empty provider name is refused as well; there is no default provider here.
    for (std::string_view provider : {"", "mirevo2", "other"})
        EXPECT_EQ(gpt_best_video_content_url("http://h", provider, "t").error(), kVideoProviderUnavailable);
}

TEST(GptBestVideoRulesTest, PointerReaders) {
    // The value of u is 2^64-1 and that of big has 20 digits, so both lie above the signed 64-bit
    // maximum.
    const Json value = codec::parse_json(R"({"a":"  ","b":" x ","n":8.5,"s":"8.0","t":" 8 ","u":18446744073709551615,)"
                                         R"("v":"-12","w":"+","big":"99999999999999999999"})")
                           .value();
    // An absent member, a blank string and a number are passed over until /b gives " x ", which is
    // returned trimmed.
    const std::array strings{"/missing"sv, "/a"sv, "/n"sv, "/b"sv};
    EXPECT_EQ(codec::first_string_at(value, strings), "x");
    // Passed over in turn: the fraction 8.5, the text "8.0", the oversized u, a sign without
    // digits, and the oversized text in big. The text " 8 " is the first that reads as an integer
    // once trimmed.
    const std::array integers{"/n"sv, "/s"sv, "/u"sv, "/w"sv, "/big"sv, "/t"sv};
    EXPECT_EQ(first_json_integer_at(value, integers), 8);
    const std::array negative{"/v"sv};
    EXPECT_EQ(first_json_integer_at(value, negative), -12);
    // A string that is not a number yields no value rather than zero.
    EXPECT_EQ(first_json_integer_at(value, std::array{"/b"sv}), std::nullopt);
}

// The order of the pointer list decides, not the order of members in the answer. Members under
// data come before the top-level ones, and results comes before url. Blank strings and values of
// another type are skipped, so {"url":"  ","output":5} falls through to video.url. The last row
// uses shapes that the list does not contain.
TEST(GptBestVideoRulesTest, OutputUrlIsTheFirstNonBlankStringInTheServiceShapesOrder) {
    const struct {
        const char* answer;
        std::optional<std::string> url;
    } cases[] = {
        {R"({"data":{"output_url":"a","video_url":"b"},"url":"c"})", "a"},
        {R"({"data":{"output":{"video_url":{"url":" u "}}}})", "u"},
        {R"({"data":{"output":[{"url":"first"},{"url":"second"}]}})", "first"},
        {R"({"data":{"data":{"results":[{"video_url":"deep"}]}}})", "deep"},
        {R"({"output":"top","data":{"result_url":"nested"}})", "nested"},
        {R"({"results":[{"url":"r"}],"url":"plain"})", "r"},
        {R"({"data":{"url":"  ","output":5},"video":{"url":"last"}})", "last"},
        {R"({"videos":[{"url":"x"}],"data":{"output":{"video":"y"}}})", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(codec::first_string_at(codec::parse_json(c.answer).value(), video_task_output_url_pointers), c.url)
            << c.answer;
}

TEST(GptBestVideoRulesTest, ErrorMessages) {
    const std::string url = "http://h/v1/videos/t";
    // A message found at error.message is trimmed and returned alone, without the status or the
    // URL.
    EXPECT_EQ(gpt_best_video_http_error_message(R"({"error":{"message":"  quota  "}})", "query video task", 402, url),
              "quota");
    // Here error is a string, so there is no error.message to use. The body is still JSON, so it
    // is quoted whole after the status line.
    EXPECT_EQ(gpt_best_video_http_error_message(R"({"error":"plain"})", "query video task", 404, url),
              "Third-party video query video task API returned 404 Not Found from " + url + R"(: {"error":"plain"})");
    const std::string prefix =
        "Third-party video query video task API returned non-JSON HTTP 599 <unknown status code> from " + url +
        ". Please check the Base URL and endpoint path. Response preview: ";
    // An empty body is not JSON, and its preview is empty, so the text ends right after the colon
    // and blank.
    EXPECT_EQ(gpt_best_video_http_error_message("", "query video task", 599, url), prefix);
    // Runs of white space in the preview shrink to one blank, which keeps the message on one line.
    EXPECT_EQ(gpt_best_video_http_error_message("a \n\n b", "query video task", 599, url), prefix + "a b");
    // 500 characters of two bytes each are quoted whole; 600 are cut at 500.
    std::string exact;
    // The letter takes two bytes in UTF-8, so this text has 500 characters but 1000 bytes. A limit
    // counted in bytes would cut it.
    for (int i = 0; i < 500; ++i) exact += "é";
    EXPECT_EQ(gpt_best_video_http_error_message(exact, "query video task", 599, url), prefix + exact);
    EXPECT_EQ(gpt_best_video_http_error_message(exact + std::string(100, 'x'), "query video task", 599, url),
              prefix + exact + "...");
    // The byte 0xFF cannot occur in UTF-8, so it is replaced by U+FFFD, whose bytes are EF BF BD.
    EXPECT_EQ(gpt_best_video_bytes_error_message("gone\xff", "download video content", 410),
              "Third-party video download video content API returned 410 Gone: gone\xEF\xBF\xBD");
}

TEST(GptBestVideoRulesTest, ExtensionAndImageAndBody) {
    // The type is compared after trimming, without its parameters and without regard to case. An
    // absent or unrecognised type gives mp4.
    EXPECT_EQ(video_extension_for_content_type(" Video/QuickTime; x=1"), "mov");
    EXPECT_EQ(video_extension_for_content_type("Video/MP4; codecs=avc1"), "mp4");
    EXPECT_EQ(video_extension_for_content_type(std::nullopt), "mp4");
    EXPECT_EQ(video_extension_for_content_type("application/octet-stream"), "mp4");

    EXPECT_EQ(reference_image_url_from_json(Json{{"image_url", " http://i "}}), "http://i");
    // A blank url does not end the search, and the next known key is tried.
    EXPECT_EQ(reference_image_url_from_json(Json{{"url", ""}, {"image", "http://j"}}), "http://j");
    // The value under image has to be a string; an object holding a url is not opened.
    EXPECT_EQ(reference_image_url_from_json(Json{{"image", {{"url", "http://k"}}}}), std::nullopt);
    EXPECT_EQ(reference_image_url_from_json(Json(5)), std::nullopt);
    EXPECT_EQ(reference_image_url_from_json(Json("  ")), std::nullopt);

    // A supported ratio is used after trimming, whatever the size says. "4:3" and "16:09" are not
    // accepted, so the size decides: 1024x1024 gives 1:1 and 720x1280 gives 9:16. 1024x1792 is not
    // exactly 9:16, yet it maps to that portrait ratio.
    const struct {
        std::optional<std::string> ratio;
        std::string size;
        std::string expected;
    } ratios[] = {{" 9:16 ", "1280x720", "9:16"},
                  {"4:3", "1024x1024", "1:1"},
                  {std::nullopt, "1280x720", "16:9"},
                  {std::nullopt, "1024x1792", "9:16"},
                  {"16:09", " 720x1280 ", "9:16"}};
    for (const auto& c : ratios)
        EXPECT_EQ(
            build_third_party_video_request_body("m", "p", 5, c.size, c.ratio, "720p", std::nullopt).at("aspect_ratio"),
            c.expected)
            << c.size;
    // The image address is wrapped in an object with a url member, and the keys are written in
    // alphabetical order.
    EXPECT_EQ(codec::write_json(build_third_party_video_request_body("m", "p", 5, "1x1", "1:1", "720p", "http://i")),
              R"({"aspect_ratio":"1:1","duration":5,"image":{"url":"http://i"},"model":"m","prompt":"p",)"
              R"("resolution":"720p"})");
}

// Both payload types can be read from an object by name or from an array by position.
TEST(GptBestVideoPayloadTest, ReadingRules) {
    using Create = CreateGptBestVideoTaskPayload;
    using Get = GetGptBestVideoTaskPayload;
    // The unknown taskId is ignored even though its value is a number. An absent provider_id
    // becomes the empty string, but an explicit null for it is refused below.
    auto query = codec::from_value<Get>(Json{{"api_key", "k"}, {"base_url", "b"}, {"task_id", "t"}, {"taskId", 1}});
    ASSERT_TRUE(query);
    EXPECT_EQ(query->provider_id, "");
    EXPECT_EQ(query->request_id, std::nullopt);
    EXPECT_FALSE(
        codec::from_value<Get>(Json{{"api_key", "k"}, {"base_url", "b"}, {"task_id", "t"}, {"provider_id", nullptr}}));
    // Four values are one short, as the task id is missing from the end.
    EXPECT_FALSE(codec::from_value<Get>(Json::array({nullptr, "mirevo", "k", "b"})));

    // These nine values run up to the size, the last required one; the fields after it take their
    // defaults.
    Json create = Json::array({nullptr, "mirevo", "k", "b", "m", "p", nullptr, 5, "720x1280"});
    auto read = codec::from_value<Create>(create);
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ(read->image, std::nullopt);
    EXPECT_TRUE(read->reference_images.empty());
    Json short_form = create;
    // Removes the size, so a required value is missing.
    short_form.erase(8);
    EXPECT_FALSE(codec::from_value<Create>(short_form));
    Json long_form = create;
    // Nine values plus five make 14, one more than the 13 that the type takes.
    for (Json extra : {Json("16:9"), Json("720p"), Json(nullptr), Json::array(), Json("one too many")})
        long_form.push_back(extra);
    auto too_long = codec::from_value<Create>(long_form);
    ASSERT_FALSE(too_long);
    EXPECT_EQ(too_long.error().text(), "invalid length 14, expected fewer elements in array");

    // Seconds must be a JSON integer: 5.0 and "5" are refused although their value is whole.
    // 3000000000 is an integer but lies above the signed 32-bit maximum of 2147483647.
    for (Json seconds : {Json(5.0), Json("5"), Json(3000000000LL)}) {
        Json object{{"api_key", "k"}, {"base_url", "b"}, {"model", "m"}, {"prompt", "p"}, {"size", "s"}};
        object["seconds"] = seconds;
        EXPECT_FALSE(codec::from_value<Create>(object)) << seconds;
    }
}

}  // namespace
}  // namespace quorvane::video::gpt_best
