/*
 * Checks how a request's loosely typed extra parameters and its size, ratio and prompt turn into
 * what is sent to a NewAPI gateway. The config object gives format, endpoint and model, and the
 * URL builders derive the target address from the endpoint text. Separately, the request and model
 * name resolve to an image profile, which the body and prompt builders then read. Most tests are
 * tables that compare whole texts, so a change in wording, key order or rounding shows up as a
 * failure. The tests share no mutable state and can run in any order.
 */
#include <gtest/gtest.h>

#include "ai/providers/newapi/config.hpp"
#include "ai/providers/newapi/model_family.hpp"
#include "ai/providers/newapi/request_bodies.hpp"
#include "ai/providers/newapi/request_profile.hpp"
#include "codec/value.hpp"

namespace quorvane::ai::newapi {
namespace {

constexpr std::string_view S = "https://gw.example";

// Copies the parsed members into extra_params one by one. The emplace comes first, so "{}" yields
// a map that is present but empty, unlike a default request, where the map is absent.
GenerateRequestDto with_extra(std::string_view extra_params_json) {
    GenerateRequestDto request;
    auto parsed = codec::parse_json(extra_params_json);
    EXPECT_TRUE(parsed) << extra_params_json;
    request.extra_params.emplace();
    for (auto& [key, value] : parsed->items()) (*request.extra_params)[key] = value;
    return request;
}

// The config text is pasted in as raw JSON, so a caller can pass an array, a string or null as
// well as an object. It must be valid JSON on its own.
GenerateRequestDto with_config(std::string_view config_json) {
    return with_extra(R"({"newapi_config":)" + std::string(config_json) + "}");
}

std::string s(std::string_view tail) {
    return std::string(S) + std::string(tail);
}

TEST(NewApiFamilies, ConfiguredProfileIsExactText) {
    // The configured name is a key and not the result: "grok-image-2" maps to
    // "grok-imagine-image-2.0", and "gemini-image" to "gemini-3.0-pro-image".
    EXPECT_EQ(configured_request_profile(with_config(R"({"request_profile":"grok-image-2"})")),
              "grok-imagine-image-2.0");
    EXPECT_EQ(configured_request_profile(with_config(R"({"request_profile":"gemini-image"})")), "gemini-3.0-pro-image");
    // No trimming or case folding happens here, unlike in the model name tests below. A wrong
    // type, a missing key or a config that is not an object gives no profile instead of an error.
    for (std::string_view config : {R"({"request_profile":"GPT-Image-2"})", R"({"request_profile":" gpt-image-2"})",
                                    R"({"request_profile":1})", R"({})", R"("gpt-image-2")"})
        EXPECT_EQ(configured_request_profile(with_config(config)), std::nullopt) << config;
    EXPECT_EQ(configured_request_profile(GenerateRequestDto{}), std::nullopt);
}

TEST(NewApiFamilies, TestsAndNormalisation) {
    // Model names are trimmed and compared without regard to case. A resolution and quality ending
    // such as "-4K-High" still belongs to the family, but "-preview" does not.
    EXPECT_TRUE(is_gpt_image_2_model("  GPT-Image-2-4K-High "));
    EXPECT_FALSE(is_gpt_image_2_model("gpt-image-2-preview"));
    EXPECT_TRUE(is_grok_imagine_model(" Grok-Imagine-Image-Quality"));
    EXPECT_FALSE(is_grok_imagine_model("grok-imagine-image-3"));
    EXPECT_TRUE(is_gemini_image_model("imagen-4"));
    EXPECT_TRUE(is_gemini_image_model("gemini-2.5-flash-image"));
    EXPECT_FALSE(is_gemini_image_model("gemini-2.5-pro"));

    // Endings come off in a fixed order, resolution before orientation: "-landscape-4k" disappears
    // completely, while "-4k-landscape" loses only "-landscape" and keeps "-4k". Lower-casing
    // applies to the Gemini image family alone, so "Gemini-2.5-Pro" keeps its capitals. Blank
    // input becomes empty text.
    const std::pair<std::string_view, std::string_view> rows[] = {
        {"gemini-3-pro-image-preview-landscape-4k", "gemini-3-pro-image-preview"},
        {"Gemini-3-Pro-Image-Preview-Landscape-4K", "gemini-3-pro-image-preview"},
        {"gemini-3-pro-image-preview-4k-landscape", "gemini-3-pro-image-preview-4k"},
        {"monkey-2-4k", "monkey-2-4k"},
        {"Gemini-2.5-Pro", "Gemini-2.5-Pro"},
        {"  ", ""},
        {" Imagen-4-square ", "imagen-4"},
    };
    for (const auto& [id, normalized] : rows) EXPECT_EQ(normalize_image_model_id(id), normalized) << id;
}

TEST(NewApiConfig, ParsesInTheDocumentedOrder) {
    struct Row {
        std::string config;
        std::optional<NewApiFormat> format;  // none: an error
        std::string error;                   // AiError::text()
    };
    // The rows with several faults fix the order of checks: endpoint, then model, then format. A
    // blank endpoint is therefore reported even when the format is bogus too. The switch of
    // gpt-image-2 to the images format comes last, so it cannot rescue an unknown format, and an
    // explicit request_profile turns it off. The format name is trimmed but case-sensitive, and
    // leaving it out means OpenAiCompatible. An array is read by position: format, endpoint,
    // model.
    const Row rows[] = {
        {R"({"endpoint_url":" https://gw ","request_model":" m "})", NewApiFormat::OpenAiCompatible, ""},
        {R"({"api_format":"  openai-images ","endpoint_url":"u","request_model":"m"})", NewApiFormat::OpenAiImages, ""},
        {R"({"api_format":"OpenAI-Images","endpoint_url":"u","request_model":"m"})", std::nullopt,
         "Invalid request: Unsupported NewAPI format: OpenAI-Images"},
        {R"({"api_format":"openai-generations","endpoint_url":"u","request_model":"m"})", std::nullopt,
         "Invalid request: Unsupported NewAPI format: openai-generations"},
        {R"({"api_format":"gemini","endpoint_url":"u","request_model":"GPT-Image-2"})", NewApiFormat::OpenAiImages, ""},
        {R"({"api_format":"gemini","endpoint_url":"u","request_model":"GPT-Image-2","request_profile":"gpt-image-2"})",
         NewApiFormat::GeminiGenerateContent, ""},
        {R"({"api_format":"bogus","endpoint_url":"u","request_model":"gpt-image-2"})", std::nullopt,
         "Invalid request: Unsupported NewAPI format: bogus"},
        {R"({"api_format":"bogus","endpoint_url":" ","request_model":" "})", std::nullopt,
         "Invalid request: NewAPI endpoint URL is required"},
        {R"({"api_format":"bogus","endpoint_url":"u","request_model":"\u3000"})", std::nullopt,
         "Invalid request: NewAPI request model is required"},
        {R"({"api_format":"responses","endpoint_url":"u","request_model":"m"})", NewApiFormat::OpenAiResponses, ""},
        {R"({"api_format":"openai-responses-text","endpoint_url":"u","request_model":"m"})",
         NewApiFormat::OpenAiResponsesText, ""},
        {R"(["gemini-generate-content","u","m"])", NewApiFormat::GeminiGenerateContent, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.config);
        auto config = parse_newapi_config(with_config(row.config));
        // An error row has no config to inspect, so the loop moves on after comparing the message.
        if (!row.format) {
            ASSERT_FALSE(config);
            EXPECT_EQ(config.error().text(), row.error);
            continue;
        }
        ASSERT_TRUE(config) << config.error().text();
        EXPECT_EQ(config->format, *row.format);
    }
    // Trimming removes white space only. The trailing slash of the endpoint stays, since the URL
    // builders deal with it later.
    auto trimmed = parse_newapi_config(
        with_config(R"({"endpoint_url":" https://gw/ ","request_model":" m ","display_name":" D "})"));
    ASSERT_TRUE(trimmed);
    EXPECT_EQ(trimmed->endpoint_url, "https://gw/");
    EXPECT_EQ(trimmed->request_model, "m");
    EXPECT_EQ(trimmed->display_name, "D");
    EXPECT_FALSE(trimmed->async_image_task);
    // In the array form the display name is the fourth element and the async flag the fifth. In
    // the object form above, an omitted flag means false.
    auto positional = parse_newapi_config(with_config(R"(["", "u", "m", "name", true])"));
    ASSERT_TRUE(positional);
    EXPECT_TRUE(positional->async_image_task);
}

TEST(NewApiConfig, DecodingFailuresAreJsonErrors) {
    // An absent config is an invalid request, not a JSON error, and a misspelt key counts as
    // absent. A config that is present but null falls under the JSON errors below.
    EXPECT_EQ(parse_newapi_config(GenerateRequestDto{}).error().text(),
              "Invalid request: Missing newapi_config in request extra_params");
    EXPECT_EQ(parse_newapi_config(with_extra(R"({"newapi_configs":{}})")).error().text(),
              "Invalid request: Missing newapi_config in request extra_params");
    // Optional fields may be left out but not set to null, and the flag accepts neither "true" nor
    // 1. In array form two elements are too few, because the model is required, and six are too
    // many, because there are only five fields.
    for (std::string_view text :
         {R"(null)", R"("text")", R"({"request_model":"m"})", R"({"endpoint_url":"u"})",
          R"({"endpoint_url":"u","request_model":"m","display_name":null})",
          R"({"endpoint_url":"u","request_model":"m","async_image_task":"true"})",
          R"({"endpoint_url":"u","request_model":"m","async_image_task":1})",
          R"({"endpoint_url":null,"request_model":"m"})", R"(["", "u"])", R"(["", "u", "m", "", false, 6])"}) {
        auto config = parse_newapi_config(with_config(text));
        ASSERT_FALSE(config) << text;
        EXPECT_EQ(config.error().kind, AiErrorKind::Json) << text << ": " << config.error().text();
    }
    // These two texts are compared in full, so the message wording is part of what callers can
    // see.
    EXPECT_EQ(parse_newapi_config(with_config(R"({"endpoint_url":"u","request_model":"m","api_format":null})"))
                  .error()
                  .text(),
              "JSON error: invalid type: null, expected a string");
    EXPECT_EQ(parse_newapi_config(with_config(R"({"endpoint_url":"u"})")).error().text(),
              "JSON error: missing field `request_model`");
}

TEST(NewApiUrls, BuildersWorkOnText) {
    struct Row {
        std::string_view endpoint;
        std::string chat, responses, generations, edits;
    };
    // A known ending is replaced: "/v1/chat/completions" leads to "/v1/responses". The image
    // builders do not treat "/responses" as such an ending and append after it. Only one ending
    // comes off, which is why the doubled "/images/edits" row keeps the first. The match is plain
    // text and case-sensitive, so "/V1" gets another "/v1", and a query such as "?x=1" is treated
    // as part of the path.
    const Row rows[] = {
        {"/v1/", s("/v1/chat/completions"), s("/v1/responses"), s("/v1/images/generations"), s("/v1/images/edits")},
        {"", s("/v1/chat/completions"), s("/v1/responses"), s("/v1/images/generations"), s("/v1/images/edits")},
        {"/v1/chat/completions", s("/v1/chat/completions"), s("/v1/responses"), s("/v1/images/generations"),
         s("/v1/images/edits")},
        {"/v1/responses", s("/v1/chat/completions"), s("/v1/responses"), s("/v1/responses/v1/images/generations"),
         s("/v1/responses/v1/images/edits")},
        {"/api/v2", s("/api/v2/v1/chat/completions"), s("/api/v2/v1/responses"), s("/api/v2/v1/images/generations"),
         s("/api/v2/v1/images/edits")},
        {"/V1", s("/V1/v1/chat/completions"), s("/V1/v1/responses"), s("/V1/v1/images/generations"),
         s("/V1/v1/images/edits")},
        {"/v1?x=1", s("/v1?x=1/v1/chat/completions"), s("/v1?x=1/v1/responses"), s("/v1?x=1/v1/images/generations"),
         s("/v1?x=1/v1/images/edits")},
        {"/v1/chat/completions/responses", s("/v1/chat/completions"), s("/v1/chat/completions/v1/responses"),
         s("/v1/chat/completions/responses/v1/images/generations"),
         s("/v1/chat/completions/responses/v1/images/edits")},
        {"/v1/images/edits/images/edits", s("/v1/images/edits/v1/chat/completions"), s("/v1/images/edits/v1/responses"),
         s("/v1/images/edits/v1/images/generations"), s("/v1/images/edits")},
    };
    for (const Row& row : rows) {
        // The added spaces make each row check trimming too, including the one with an empty tail.
        const std::string endpoint = " " + s(row.endpoint) + "  ";
        SCOPED_TRACE(endpoint);
        EXPECT_EQ(newapi_chat_completions_url(endpoint), row.chat);
        EXPECT_EQ(newapi_responses_url(endpoint), row.responses);
        EXPECT_EQ(newapi_images_generations_url(endpoint), row.generations);
        EXPECT_EQ(newapi_images_edits_url(endpoint), row.edits);
    }

    // The Gemini call lives under v1beta, so a "/v1" ending is changed instead of extended.
    EXPECT_EQ(newapi_generate_content_url(s("/v1"), "gemini-x"), s("/v1beta/models/gemini-x:generateContent"));
    // A model already named in the endpoint wins over the argument, and an endpoint that already
    // ends in the method, as in the "/x" case below, is used as it stands.
    EXPECT_EQ(newapi_generate_content_url(s("/v1beta/models/other"), "gemini-x"),
              s("/v1beta/models/other:generateContent"));
    // The model is trimmed before it is escaped. Its slash must become %2F, or it would split the
    // name into two path segments.
    EXPECT_EQ(newapi_generate_content_url(s("/v1beta"), " a b/c "), s("/v1beta/models/a%20b%2Fc:generateContent"));
    EXPECT_EQ(newapi_generate_content_url(s("/x:generateContent"), "m"), s("/x:generateContent"));
    EXPECT_EQ(newapi_generate_content_url(S, "m~_.-é"), s("/v1beta/models/m~_.-%C3%A9:generateContent"));
    EXPECT_EQ(newapi_task_status_url(s("/v1/images/generations"), "t 1"), s("/v1/images/tasks/t%201"));
    // A task id is escaped but not trimmed, unlike a model name, so its leading space survives as
    // %20.
    EXPECT_EQ(newapi_task_status_url(s("/"), " t"), s("/v1/images/tasks/%20t"));
    // Runs through printable ASCII, two control characters and a two-byte UTF-8 letter. Only
    // letters, digits and "-", ".", "_", "~" stay as they are; the rest is escaped byte by byte
    // with capital hex digits.
    EXPECT_EQ(newapi_task_status_url(
                  s("/"),
                  " !\"#$%&'()*+,-./"
                  "0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_`abcdefghijklmnopqrstuvwxyz{|}~\x7F\x01\xC3\xA9"),
              s("/v1/images/tasks/"
                "%20%21%22%23%24%25%26%27%28%29%2A%2B%2C-.%2F0123456789%3A%3B%3C%3D%3E%3F%40ABCDEFGHIJKLMNOPQRSTUVWXYZ%"
                "5B%5C%5D%5E_%60abcdefghijklmnopqrstuvwxyz%7B%7C%7D~%7F%01%C3%A9"));

    // A leading slash resolves against the host, so the endpoint's path and query are dropped.
    // Without the slash, the next case joins the text to the endpoint's own directory.
    EXPECT_EQ(resolve_newapi_result_url("/files/x.png", s("/v1/images/generations?k=1"), "fb"), s("/files/x.png"));
    EXPECT_EQ(resolve_newapi_result_url(" files/x.png", s("/v1/"), "fb"), s("/v1/files/x.png"));
    // A blank result gives the fallback, and an absolute URL is only trimmed.
    EXPECT_EQ(resolve_newapi_result_url(" \t", s("/v1/"), "fb"), "fb");
    EXPECT_EQ(resolve_newapi_result_url(" http://cdn/x ", s("/v1/"), "fb"), "http://cdn/x");
    // In a rooted path "?" and "#" are escaped, so they stay part of the file name and do not
    // start a query or fragment.
    EXPECT_EQ(resolve_newapi_result_url("/a?b#c", s("/v1#f"), "fb"), s("/a%3Fb%23c"));
    // An endpoint that cannot be parsed as a URL raises no error: the two texts are simply joined.
    EXPECT_EQ(resolve_newapi_result_url("/a", "not a url", "fb"), "not a url/a");

    // The separator depends on whether a query exists already: "?" for the first parameter, "&"
    // after "k=1". With false the URL comes back unchanged.
    EXPECT_EQ(append_async_query(s("/v1/images/generations"), true), s("/v1/images/generations?async=true"));
    EXPECT_EQ(append_async_query(s("/x?k=1"), true), s("/x?k=1&async=true"));
    EXPECT_EQ(append_async_query(s("/x?k=1"), false), s("/x?k=1"));
}

// One case for the profile table: four inputs and the single text they must produce. The model is
// passed to the resolver separately, as it is not read from the request here.
struct ProfileRow {
    std::string model;
    std::string size;
    std::string aspect_ratio;
    std::string extra;  // extra_params JSON
    // Expected profile as JSON of its present fields, or the error text.
    std::string expected;
};

// Leaves absent fields out, so an expected text also proves that nothing else was set. The keys
// come out in alphabetical order, not in the order of assignment, and the table has to follow
// that.
std::string describe(const ImageRequestProfile& p) {
    codec::Json out = codec::Json::object();
    out["model"] = p.model;
    if (p.size) out["size"] = *p.size;
    if (p.aspect_ratio) out["aspect_ratio"] = *p.aspect_ratio;
    if (p.image_size) out["image_size"] = *p.image_size;
    if (p.image_backend) out["image_backend"] = *p.image_backend;
    if (p.quality) out["quality"] = *p.quality;
    if (p.extra_body) out["extra_body"] = *p.extra_body;
    return codec::write_json(out);
}

// A configured profile decides the rules but leaves the model name alone apart from trimming:
// "my-model" gets the grok size and quality and is still sent as "my-model". Without one, the
// model name picks the rules, and its size and quality endings are taken off and used.
TEST(NewApiProfiles, Table) {
    // For gpt-image-2 the size tier and the ratio together select the canvas: "1024x1024" with 3:2
    // becomes 1248x832, and "-4k-medium" with 16:9 becomes 3840x2160. An unknown quality such as
    // "ultra" yields to the "low" in the name. Other models get one of three shapes. The change
    // from square to landscape lies between 10:9 (about 1.11, 2048x2048) and 9:8 (1.125,
    // 3072x2048). A ratio that cannot be used, such as "x:y" or "0:1", counts as square but is
    // still passed on.
    const ProfileRow rows[] = {
        {"my-model", " 2k ", "16:9", R"({"newapi_config":{"request_profile":"grok-image-2"}})",
         R"({"aspect_ratio":"16:9","model":"my-model","quality":"medium","size":"2K"})"},
        {" gpt-image-2-4k-high ", "1024", "1:1", R"({"newapi_config":{"request_profile":"gpt-image-2"}})",
         R"({"aspect_ratio":"1:1","image_backend":"auto","model":"gpt-image-2-4k-high","size":"1024x1024"})"},
        {"  GPT-Image-2-4k-Medium ", "", "16:9", "{}",
         R"({"aspect_ratio":"16:9","image_backend":"auto","model":"gpt-image-2","quality":"medium","size":"3840x2160"})"},
        {"gpt-image-2", "2k", "1:1", "{}",
         R"({"aspect_ratio":"1:1","image_backend":"auto","model":"gpt-image-2","size":"2048x2048"})"},
        {"gpt-image-2", "1024x1024", "3:2", "{}",
         R"({"aspect_ratio":"3:2","image_backend":"auto","model":"gpt-image-2","size":"1248x832"})"},
        {"gpt-image-2-2k-low", "", "4:5", R"({"quality":"ultra"})",
         R"({"aspect_ratio":"4:5","image_backend":"auto","model":"gpt-image-2","quality":"low","size":"1792x2240"})"},
        {"gpt-image-2", "4K", " 1:1 ", R"({"quality":" HIGH "})",
         R"({"aspect_ratio":"1:1","image_backend":"auto","model":"gpt-image-2","quality":"high","size":"2880x2880"})"},
        {"gpt-image-2", " 2K ", "", "{}",
         "Invalid request: Unsupported gpt-image-2 size/aspect combination: size=2K, aspect_ratio="},
        {"gpt-image-2", "", " 7:5 ", "{}",
         "Invalid request: Unsupported gpt-image-2 size/aspect combination: size=, aspect_ratio=7:5"},
        {"grok-imagine-image-2.0", "4K", "", "{}", "Invalid request: Unsupported grok-imagine-image-2.0 size: 4K"},
        {"grok-imagine-image-2.0", "", "", "{}", "Invalid request: Unsupported grok-imagine-image-2.0 size: "},
        {"grok-imagine-image-2.0", " 3k ", "", R"({"quality":"HIGH"})",
         "Invalid request: Unsupported grok-imagine-image-2.0 size: 3k"},
        {"Grok-Imagine-Image-2.0", "1k", "", "{}",
         R"({"model":"grok-imagine-image-2.0","quality":"medium","size":"1K"})"},
        {"grok-imagine-image-2.0", "1K", "", R"({"quality":" HIGH "})",
         "Invalid request: Unsupported grok-imagine-image-2.0 quality: high"},
        {"grok-imagine-image-2.0", "2K", "1:1", R"({"quality":" Low "})",
         R"({"aspect_ratio":"1:1","model":"grok-imagine-image-2.0","quality":"low","size":"2K"})"},
        {" Grok-Imagine-Image ", "2K", " 3:4 ", "{}", R"({"aspect_ratio":"3:4","model":"Grok-Imagine-Image"})"},
        {"gemini-3-pro-image-preview-landscape-4k", "2k", " 16:9 ", "{}",
         R"({"extra_body":{"google":{"image_config":{"aspect_ratio":"16:9","image_size":"2K"}}},"model":"gemini-3-pro-image-preview"})"},
        {"gemini-2.5-flash-image", "1024x1024", "", "{}", R"({"model":"gemini-2.5-flash-image"})"},
        {"other", "1K", "16:9", "{}", R"({"aspect_ratio":"16:9","model":"other","size":"1536x1024"})"},
        {"other", "1K", "x:y", "{}", R"({"aspect_ratio":"x:y","model":"other","size":"1024x1024"})"},
        {"other", "1K", "0:1", "{}", R"({"aspect_ratio":"0:1","model":"other","size":"1024x1024"})"},
        {"other", "1K", "2:3", "{}", R"({"aspect_ratio":"2:3","model":"other","size":"1024x1536"})"},
        {"other", "4k", "9:8", "{}", R"({"aspect_ratio":"9:8","model":"other","size":"3072x2048"})"},
        {"other", "2K", "10:9", "{}", R"({"aspect_ratio":"10:9","model":"other","size":"2048x2048"})"},
        {"other", "2K", " 1e1 : 5 ", "{}", R"({"aspect_ratio":"1e1 : 5","model":"other","size":"2304x1536"})"},
        {"other", "2K", "inf:1", "{}", R"({"aspect_ratio":"inf:1","model":"other","size":"2304x1536"})"},
        {"Model-3.1-Preview", "4k", "", "{}", R"({"image_size":"4K","model":"Model-3.1-Preview","size":"4096x4096"})"},
        {"", "", "", "{}", R"({"model":""})"},
    };
    for (const ProfileRow& row : rows) {
        SCOPED_TRACE(row.model + " | " + row.size + " | " + row.aspect_ratio + " | " + row.extra);
        GenerateRequestDto request = with_extra(row.extra);
        request.size = row.size;
        request.aspect_ratio = row.aspect_ratio;
        auto profile = resolve_image_request_profile(request, row.model);
        // Success and failure are both reduced to text, so one comparison covers them, and a row
        // that fails when it should succeed prints its error message.
        EXPECT_EQ(profile ? describe(*profile) : profile.error().text(), row.expected);
        if (!profile) {
            EXPECT_EQ(profile.error().kind, AiErrorKind::InvalidRequest);
        }
    }
}

TEST(NewApiBodies, ImagesGenerationBody) {
    GenerateRequestDto request;
    request.prompt = "  a cat ";
    // A profile with nothing but a model shows the minimum body: optional keys are left out
    // instead of being written as null, and the prompt is trimmed.
    ImageRequestProfile plain;
    plain.model = "m";
    EXPECT_EQ(codec::write_json(build_images_generation_body(request, plain)),
              R"({"model":"m","n":1,"prompt":"a cat"})");

    // The grok body carries the tier twice, as size "1K" and in lower case as resolution "1k".
    request.size = "1K";
    auto grok = resolve_image_request_profile(request, "grok-imagine-image-2.0");
    ASSERT_TRUE(grok);
    EXPECT_EQ(
        codec::write_json(build_images_generation_body(request, *grok)),
        R"({"model":"grok-imagine-image-2.0","n":1,"prompt":"a cat","quality":"medium","resolution":"1k","size":"1K"})");
    // The resolution key appears here although the model is called "mine", so it follows the
    // configured profile and not the name. The same request goes to both the resolver and the body
    // builder.
    GenerateRequestDto configured = with_config(R"({"request_profile":"grok-image-2"})");
    configured.prompt = "p";
    configured.size = "2k";
    auto other = resolve_image_request_profile(configured, " mine ");
    ASSERT_TRUE(other);
    EXPECT_EQ(codec::write_json(build_images_generation_body(configured, *other)),
              R"({"model":"mine","n":1,"prompt":"p","quality":"medium","resolution":"2k","size":"2K"})");

    // With no size given, 16:9 falls back to 1280x720. The ratio and this size are also written
    // into the prompt, as extra paragraphs after the user's text.
    request.size = "";
    request.aspect_ratio = "16:9";
    auto gpt = resolve_image_request_profile(request, "gpt-image-2");
    ASSERT_TRUE(gpt);
    EXPECT_EQ(
        codec::write_json(build_images_generation_body(request, *gpt)),
        R"({"aspect_ratio":"16:9","image_backend":"auto","model":"gpt-image-2","n":1,"prompt":"a cat\n\n)"
        R"(Strict output canvas requirement: final image aspect ratio must be exactly 16:9. Do not crop, pad, or resize to any other aspect ratio.\n\n)"
        R"(Use the requested output size 1280x720 for this 16:9 aspect ratio.","size":"1280x720"})");
    // In the responses format the size moves into the tool entry, and the ratio and backend do not
    // appear. The content parts are taken as given.
    EXPECT_EQ(codec::write_json(build_responses_image_body(*gpt, {codec::Json{{"type", "input_text"}}})),
              R"({"input":[{"content":[{"type":"input_text"}],"role":"user"}],"model":"gpt-image-2",)"
              R"("tools":[{"size":"1280x720","type":"image_generation"}]})");

    // For Gemini, ratio and size travel only inside extra_body. There is no top-level size, and
    // the prompt gets no canvas text.
    request.size = "2K";
    auto gemini = resolve_image_request_profile(request, "gemini-3-pro-image-preview");
    ASSERT_TRUE(gemini);
    EXPECT_EQ(codec::write_json(build_images_generation_body(request, *gemini)),
              R"({"extra_body":{"google":{"image_config":{"aspect_ratio":"16:9","image_size":"2K"}}},)"
              R"("model":"gemini-3-pro-image-preview","n":1,"prompt":"a cat"})");
    // An empty part list stays an empty array, and without a size the tool entry holds only its
    // type.
    EXPECT_EQ(codec::write_json(build_responses_image_body(plain, {})),
              R"({"input":[{"content":[],"role":"user"}],"model":"m","tools":[{"type":"image_generation"}]})");
}

TEST(NewApiBodies, Prompts) {
    // Built by hand instead of through the resolver, so single fields can be removed below.
    ImageRequestProfile gpt;
    gpt.model = "gpt-image-2";
    gpt.image_backend = "auto";
    gpt.size = "1280x720";
    const std::string canvas =
        "Strict output canvas requirement: final image aspect ratio must be exactly 16:9. Do not crop, pad, or resize "
        "to "
        "any other aspect ratio.";
    const std::string sized = "Use the requested output size 1280x720 for this 16:9 aspect ratio.";
    EXPECT_EQ(build_image_prompt(" 16:9 ", gpt, "p"), "p\n\n" + canvas + "\n\n" + sized);
    // A blank prompt is dropped together with its separator, so the text does not begin with empty
    // lines.
    EXPECT_EQ(build_image_prompt("16:9", gpt, " "), canvas + "\n\n" + sized);
    // Without a ratio the prompt is returned untouched, including its outer spaces.
    EXPECT_EQ(build_image_prompt("  ", gpt, " p "), " p ");
    // The size sentence depends on the profile's size, while the canvas sentence needs only the
    // ratio.
    gpt.size.reset();
    EXPECT_EQ(build_image_prompt("16:9", gpt, "p"), "p\n\n" + canvas);
    // No model is set here and the backend is spelt "Auto", so this profile does not count as
    // gpt-image-2 and the ratio adds nothing.
    ImageRequestProfile other;
    other.image_backend = "Auto";
    EXPECT_EQ(build_image_prompt("16:9", other, "p"), "p");

    GenerateRequestDto request;
    request.prompt = " draw ";
    request.size = " 2K ";
    request.aspect_ratio = "16:9";
    // The hints use the request's own trimmed values, so "2K" appears as written and not as
    // pixels. With the flag off, only the trimmed prompt is left.
    EXPECT_EQ(build_prompt_with_size_hints(request, true), "draw [size: 2K, aspect ratio: 16:9]");
    EXPECT_EQ(build_prompt_with_size_hints(request, false), "draw");
    request.prompt = "";
    EXPECT_EQ(build_prompt_with_size_hints(request, true), "[size: 2K, aspect ratio: 16:9]");
    request.prompt = " p ";
    // When size and ratio are both blank the whole bracket is left out, even with the flag on.
    request.size = "";
    request.aspect_ratio = " ";
    EXPECT_EQ(build_prompt_with_size_hints(request, true), "p");
}

}  // namespace
}  // namespace quorvane::ai::newapi
