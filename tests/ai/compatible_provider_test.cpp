/*
 * Checks how prompts are turned into HTTP requests for configurable image and chat endpoints, and
 * how the answers become a link, a data URL, a text or an error. The first tests call the answer
 * interpreter and the body builders directly on literal input. The flow tests run whole provider
 * calls against a local fake server, and against a scripted curl for large chat bodies, then
 * compare the recorded requests, pauses and resulting text. Replies have to be registered on the
 * fake server before the provider is called. The last tests cover the DeepSeek and Volcengine
 * providers, whose origins are first routed to the fake server.
 */
#include "ai/providers/compatible/compatible_provider.hpp"

#include <chrono>
#include <functional>
#include <mutex>
#include <tuple>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ai/providers/compatible/compatible_bodies.hpp"
#include "ai/providers/compatible/compatible_request.hpp"
#include "ai/providers/compatible/compatible_response.hpp"
#include "ai/providers/deepseek/deepseek_provider.hpp"
#include "ai/providers/volcengine/volcengine_provider.hpp"
#include "codec/value.hpp"
#include "image/base64.hpp"
#include "net/curl_transport.hpp"
#include "support/fake_executable.hpp"
#include "support/multipart.hpp"
#include "support/temp_dir.hpp"
#include "text_provider_fixture.hpp"

namespace quorvane::ai::compatible {
namespace {

using namespace std::chrono_literals;
// Distinctive enough to search for: the tests expect it in the key headers, but never in error
// messages or curl arguments.
constexpr std::string_view kKey = "sk-compat-key";

// Notes each pause and returns at once, so the retry tests can check the waiting times without
// spending them. The true it returns lets the provider go on to its next attempt.
class RecordingSleeper final : public kit::Sleeper {
public:
    bool pause(std::chrono::milliseconds duration) const override {
        std::lock_guard lock(mutex_);
        pauses_.push_back(duration);
        return true;
    }
    // Returns a copy made under the lock, so the caller can compare it while the provider may
    // still be adding pauses.
    std::vector<std::chrono::milliseconds> pauses() const {
        std::lock_guard lock(mutex_);
        return pauses_;
    }

private:
    // Mutable because pause is const in the overridden signature and still has to lock and record.
    mutable std::mutex mutex_;
    mutable std::vector<std::chrono::milliseconds> pauses_;
};

// Dereferences the parse result unchecked, so the text must be valid JSON; broken answers are
// tested through the fake server instead.
codec::Json json(std::string_view text) {
    return *codec::parse_json(text);
}

// Builds the smallest request the provider accepts. The endpoint, format and model that count
// travel in compatible_config; request.model stays "compatible/x" and is not what the service
// receives.
GenerateRequestDto configured(std::string_view format, std::string endpoint, std::string model = "vendor/img-3.0") {
    GenerateRequestDto request;
    request.prompt = "a cat";
    request.model = "compatible/x";
    // The optional has to hold an object before the next statement dereferences it.
    request.extra_params.emplace();
    (*request.extra_params)["compatible_config"] = {{"api_format", format},
                                                    {"endpoint_url", std::move(endpoint)},
                                                    {"request_model", std::move(model)},
                                                    {"display_name", "Mine"}};
    return request;
}

// Pins which field wins and how its text is cleaned. Whitespace around an answer is trimmed, bare
// base64 becomes a data URL with image/png as the default type, and text parts are joined by a
// newline with blank ones dropped.
TEST(CompatibleInterpretation, RulesInOrder) {
    const std::tuple<const char*, const char*> rows[] = {
        {R"({"data":[{"url":"  https://x/a.png "}]})", "https://x/a.png"},
        {R"({"data":[{"b64_json":"QUJD"}]})", "data:image/png;base64,QUJD"},
        // What the answer carries was made and charged for, whatever message
        // stands beside it; only an answer carrying nothing is a refusal.
        {R"({"data":[{"url":"https://x/a.png"}],"message":" quota "})", "https://x/a.png"},
        {R"({"data":[{"url":"https://x/a.png"}],"msg":"success"})", "https://x/a.png"},
        {R"({"choices":[],"msg":" quota "})", "Provider error: quota"},
        {R"({"choices":[{"message":{"content":"Here: ![cat](https://x/c.png) done"}}]})", "https://x/c.png"},
        {R"({"choices":[{"message":{"content":"See [it]( https://x/l ) now"}}]})", "https://x/l"},
        {R"({"choices":[{"message":{"content":"Saved at https://x/d.png."}}]})", "https://x/d.png"},
        {R"({"choices":[{"message":{"content":"Saved at https://x/e.png,, and more"}}]})", "https://x/e.png"},
        {R"({"choices":[{"message":{"content":" https://x/whole text "}}]})", "https://x/whole text"},
        {R"({"choices":[{"message":{"content":"  just words  "}}]})", "just words"},
        {R"({"choices":[{"message":{"content":[{"image_url":{"url":" https://x/p "}}]}}]})", "https://x/p"},
        {R"({"choices":[{"message":{"content":[{"image_url":{"url":5},"b64_json":"Zm9v"}]}}]})",
         "data:image/png;base64,Zm9v"},
        {R"({"choices":[{"message":{"content":[{"text":"a"},{"text":" "},{"text":"b"}]}}]})", "a\nb"},
        {R"({"candidates":[{"content":{"parts":[{"inlineData":{"data":"QQ=="}}]}}]})", "data:image/png;base64,QQ=="},
        {R"({"candidates":[{"content":{"parts":[{"inline_data":{"data":"QQ==","mime_type":" image/webp"}}]}}]})",
         "data: image/webp;base64,QQ=="},
        {R"({"candidates":[{"content":{"parts":[{"text":"one"},{"text":"two"}]}}]})", "one\ntwo"},
        {R"({"output":{"text":" late "}})", "late"},
        {R"({"choices":[]})",
         R"(Provider error: Compatible API response did not include image or text data: {"choices":[]})"},
    };
    for (const auto& [answer, expected] : rows) {
        auto got = interpret_compatible_response(json(answer));
        // Success and failure share one expected string, so a refusal returned as an answer is
        // told apart only by the "Provider error: " prefix.
        EXPECT_EQ(got ? *got : got.error().text(), expected) << answer;
    }
}

// Covers input that ends in the middle of a link or scheme, where a search could run past the end
// of the string.
TEST(CompatibleInterpretation, FindersStayInsideTheText) {
    // The flag limits the search to links with a leading exclamation mark. A target counts only if
    // it looks like an address: "[a](b)" gives nothing, and in "![a](x) ![b](data:y)" the first
    // image is skipped and the second returned.
    const std::tuple<const char*, bool, std::optional<std::string>> markdown[] = {
        {"![a](", true, std::nullopt},
        {"[a](b)", false, std::nullopt},
        {"[a](http://x)", true, std::nullopt},
        {"[a](http://x)", false, "http://x"},
        {"![a](x) ![b](data:y)", true, "data:y"},
        {"![", true, std::nullopt},
    };
    for (const auto& [text, images_only, expected] : markdown)
        EXPECT_EQ(find_markdown_link_target(text, images_only), expected) << text;
    // The address ends at the closing angle bracket, which is not part of the result.
    EXPECT_EQ(find_image_reference_in_text("go to <https://x/y> ok"), "https://x/y");
    // A scheme with nothing after it still counts as a reference and ends at the end of the text.
    EXPECT_EQ(find_image_reference_in_text("end https://"), "https://");
    EXPECT_EQ(find_image_reference_in_text("nothing here"), std::nullopt);
    // The three bytes are the UTF-8 form of U+3000, the ideographic space. It ends the reference
    // just as an ASCII space does, so the y after it is left out.
    EXPECT_EQ(find_image_reference_in_text("x data:\xE3\x80\x80y"), "data:");
}

// Covers the helpers that turn loosely written sizes, model names and endpoints into what a
// service expects.
TEST(CompatibleBodies, SizesTiersAndUrls) {
    // The ratio only picks square, wide or tall: 16:9, 3:2 and 4:3 all give a 1.5 to 1 shape, such
    // as 2304x1536 for 2K. A nearly square 1.05:1 counts as square, and so does a ratio that is
    // empty, has a non-number or has a zero. An explicit size such as 1024x1024 is no tier and
    // gives nothing, which leaves the caller to handle it.
    const std::tuple<const char*, const char*, std::optional<std::string>> sizes[] = {
        {"2k", "16:9", "2304x1536"},         {"2K", "1:1", "2048x2048"}, {"2K", "1.05:1", "2048x2048"},
        {"2K", "9:16", "1536x2304"},         {"2K", "", "2048x2048"},    {"4k", "3:2", "3072x2048"},
        {"1K", "a:1", "1024x1024"},          {"1K", "0:1", "1024x1024"}, {"1K", "+4 : 3", "1536x1024"},
        {"1024x1024", "16:9", std::nullopt}, {"", "", std::nullopt},
    };
    for (const auto& [size, ratio, expected] : sizes)
        EXPECT_EQ(resolve_pixel_size_for_tier(size, ratio), expected) << size << " " << ratio;
    // Trimmed and lowercased before the match; a tier outside the known set gives no value rather
    // than a nearest one.
    EXPECT_EQ(chat_size_tier(" 2K "), "2k");
    EXPECT_EQ(chat_size_tier("3k"), std::nullopt);
    // The match ignores case and works behind a vendor prefix.
    EXPECT_TRUE(model_requires_reference_image("x/FLUX-Kontext-Dev"));

    // What the endpoint already contains decides what is added. A bare host gets v1beta, an
    // existing v1 is kept, and a model named in the path wins over the argument, so "/x/models/y"
    // keeps y although "m" is passed. A complete URL only loses its trailing slashes and spaces.
    const std::tuple<const char*, const char*> urls[] = {
        {"https://g.example/v1beta/", "https://g.example/v1beta/models/m:generateContent"},
        {"https://g.example/v1", "https://g.example/v1/models/m:generateContent"},
        {"https://g.example/x/models/y", "https://g.example/x/models/y:generateContent"},
        {" https://g.example/models/m:generateContent// ", "https://g.example/models/m:generateContent"},
        {"https://g.example", "https://g.example/v1beta/models/m:generateContent"},
    };
    for (const auto& [endpoint, expected] : urls) EXPECT_EQ(build_gemini_generate_content_url(endpoint, "m"), expected);
}

// A body as it is sent: the tree written with its inlined references, or
// the error that stopped it.
std::string sent_body(const std::function<Result<codec::Json>(kit::InlineBody&)>& build) {
    // The same object must serve both the build and the write, since the tree relies on it for the
    // inlined references.
    kit::InlineBody inlined({}, base::memory_wait_deadline());
    auto tree = build(inlined);
    // A build error is returned as text, so a test can compare a refusal with the same call it
    // uses for a body.
    if (!tree) return tree.error().text();
    auto text = inlined.write(*tree);
    // The first star opens the Result, the second reaches the string it points to.
    return text ? **text : text.error().text();
}

// Compares whole serialised bodies, so an added, missing or renamed field fails the test. Members
// appear in alphabetical order in the expected strings.
TEST(CompatibleBodies, BodiesAsBytes) {
    test::TempDir dir;
    // The first three bytes are the JPEG signature, and the extension is in capitals; the bodies
    // below must still label the file image/jpeg.
    test::write_file(dir.path() / "r.JPG", "\xff\xd8\xffjpegbytes");
    const std::string file = (dir.path() / "r.JPG").string();

    GenerateRequestDto request = configured("openai-generations", "http://h", "v/img-3.0");
    request.size = "2K";
    request.aspect_ratio = " 16:9 ";
    request.reference_images = {{" https://x/a.png "}};
    // Captures request by reference, so a later sent_body call with this lambda sees the changes
    // made to the request in between.
    const auto generations = [&](kit::InlineBody& b) {
        return build_openai_generations_body(request, *parse_compatible_config(request), b);
    };
    // A single reference is written as a plain string, and its address is trimmed. The tier is
    // sent twice: as given in image_size, and as pixels in size, worked out from 2K and 16:9.
    EXPECT_EQ(
        sent_body(generations),
        R"({"aspect_ratio":"16:9","image":"https://x/a.png","image_size":"2K","model":"img-3.0","prompt":"a cat","response_format":"url","size":"2304x1536"})");
    // With two references the field becomes an array in the given order. The data URL passes
    // unchanged, while the file is read and encoded.
    request.reference_images = {{"data:image/png;base64,iVBORw0KGgo=", file}};
    EXPECT_EQ(codec::write_json(codec::parse_json(sent_body(generations))->at("image")),
              R"(["data:image/png;base64,iVBORw0KGgo=","data:image/jpeg;base64,/9j/anBlZ2J5dGVz"])");

    GenerateRequestDto chat = configured("openai-chat", "http://h", "plain");
    const auto chat_body = [&](kit::InlineBody& b) {
        return build_openai_chat_body(chat, *parse_compatible_config(chat), b);
    };
    // Without a size the prompt goes out untouched and there is no modalities field.
    EXPECT_EQ(sent_body(chat_body),
              R"({"messages":[{"content":"a cat","role":"user"}],"model":"plain","stream":false})");
    // The chat body has no field for pixels here, so an explicit size is appended to the prompt as
    // a sentence, and modalities appears along with it.
    chat.size = "1024x1024";
    EXPECT_EQ(
        sent_body(chat_body),
        R"({"messages":[{"content":"a cat\n\nPreferred size: 1024x1024.","role":"user"}],"modalities":["text","image"],"model":"plain","stream":false})");

    GenerateRequestDto gemini = configured("gemini-generate-content", "http://h");
    // The leading space survives into aspectRatio, whereas the generations body above trims its
    // ratio.
    gemini.aspect_ratio = " 4:3";
    gemini.reference_images = {{file}};
    const auto gemini_body = [&](kit::InlineBody& b) { return build_gemini_generate_content_body(gemini, "m", b); };
    EXPECT_EQ(
        sent_body(gemini_body),
        R"({"contents":[{"parts":[{"text":"a cat"},{"inlineData":{"data":"/9j/anBlZ2J5dGVz","mimeType":"image/jpeg"}}],"role":"user"}],"generationConfig":{"imageConfig":{"aspectRatio":" 4:3"},"responseModalities":["IMAGE"]}})");
    // With no ratio, imageConfig stays in the body as an empty object instead of being dropped.
    gemini.aspect_ratio.clear();
    gemini.reference_images.reset();
    EXPECT_EQ(codec::write_json(codec::parse_json(sent_body(gemini_body))->at("generationConfig").at("imageConfig")),
              "{}");

    // This model name is one that needs a reference image, so the builder refuses before there is
    // any body to write.
    GenerateRequestDto kontext = configured("openai-generations", "http://h", "x/flux-kontext-dev");
    const auto kontext_body = [&](kit::InlineBody& b) {
        return build_openai_generations_body(kontext, *parse_compatible_config(kontext), b);
    };
    EXPECT_EQ(sent_body(kontext_body), "Invalid request: This compatible model requires at least one reference image");
    // A blank entry passes the check for at least one reference and fails later, when the source
    // itself is resolved; hence the different message.
    kontext.reference_images = {{"  "}};
    EXPECT_EQ(sent_body(kontext_body), "Invalid request: image source is empty");
}

// Joins the fake server with a provider that has a key and a sleeper that does not wait. Members
// are constructed in declaration order, so sleeper has to stay above the provider that is built
// from it.
class CompatibleFlow : public testing::FakeServiceFixture {
protected:
    void SetUp() override { (void)provider.set_api_key(std::string(kKey)); }
    // The trailing slash is deliberate input: the provider must add "/v1/..." without doubling the
    // slash, or the registered routes would not match.
    std::string endpoint() const { return server.base_url() + "/"; }

    RecordingSleeper sleeper;
    CompatibleProvider provider{sleeper};
};

// Follows one successful call from the request fields to the bytes on the wire and back.
TEST_F(CompatibleFlow, GenerationsSendOneBodyAndAnswerTheTrimmedUrl) {
    server.on("POST", "/v1/images/generations", test::Reply::json(R"({"data":[{"url":" https://cdn/x.png "}]})"));
    GenerateRequestDto request = configured("openai-generations", endpoint(), "img");
    request.size = "2K";
    request.aspect_ratio = "16:9";
    EXPECT_EQ(provider.generate(request), "https://cdn/x.png");
    ASSERT_EQ(server.request_count(), 1u);
    const test::RecordedRequest seen = server.requests()[0];
    // The tier and ratio are sent only as the pixel size 2304x1536; there is no separate
    // image_size or aspect_ratio here, unlike the img-3.0 body in BodiesAsBytes.
    EXPECT_EQ(seen.body, R"({"model":"img","prompt":"a cat","response_format":"url","size":"2304x1536"})");
    EXPECT_EQ(seen.header("Authorization"), "Bearer sk-compat-key");
    // A key must go out in one header only, the one that belongs to the format in use.
    EXPECT_EQ(seen.header("x-goog-api-key"), std::nullopt);
    EXPECT_EQ(seen.header("Accept"), "application/json");
    EXPECT_EQ(seen.header("Content-Type"), "application/json");
    // Pauses belong to retries, so a call that succeeds at once records none.
    EXPECT_TRUE(sleeper.pauses().empty());
}

// The route exists only for the bare model, so the call succeeds only if "g/gem-3.0" loses its
// prefix on the way into the path.
TEST_F(CompatibleFlow, GeminiSendsOnlyItsKeyHeaderToGenerateContent) {
    server.on("POST", "/v1beta/models/gem-3.0:generateContent",
              test::Reply::json(R"({"candidates":[{"content":{"parts":[{"text":"hello"}]}}]})"));
    EXPECT_EQ(provider.generate(configured("gemini-generate-content", endpoint(), "g/gem-3.0")), "hello");
    const test::RecordedRequest seen = server.requests().at(0);
    EXPECT_EQ(seen.header("x-goog-api-key"), "sk-compat-key");
    EXPECT_EQ(seen.header("Authorization"), std::nullopt);
}

// The text commands ask for text: a chat answer that mentions a picture's
// address stays the whole text there, while an image request takes the address.
TEST_F(CompatibleFlow, TextRequestsReadTheAnswerTextFirst) {
    const std::string words = "The poster is at https://cdn/p.png, as agreed.";
    server.on("POST", "/v1/chat/completions",
              test::Reply::json(codec::write_json({{"choices", {{{"message", {{"content", words}}}}}}})));
    server.on("POST", "/v1beta/models/gem-3.0:generateContent",
              test::Reply::json(R"({"candidates":[{"content":{"parts":[{"inlineData":{"data":"QQ=="}}]}}]})"));
    auto text = provider.generate_with_completion_status(configured("openai-chat", endpoint(), "m"), std::nullopt);
    ASSERT_TRUE(text) << text.error().text();
    EXPECT_EQ(text->text, words);
    // The fake answer holds no finish reason, so the state remains Unknown.
    EXPECT_EQ(text->completion.status, CompletionState::Unknown);
    EXPECT_EQ(provider.generate(configured("openai-chat", endpoint(), "m")), "https://cdn/p.png");
    // An answer with no text at all still gives what it has.
    auto image =
        provider.generate_with_completion_status(configured("gemini-generate-content", endpoint(), "gem-3.0"), 100);
    EXPECT_EQ(image ? image->text : image.error().text(), "data:image/png;base64,QQ==");
}

// An answer the provider cannot read is quoted by its head only, its size
// given, and the key redacted even where the cut falls.
TEST_F(CompatibleFlow, AnUnreadableAnswerIsQuotedShort) {
    // Longer than the part of the answer that may be quoted, so the message has to be cut
    // somewhere inside the padding.
    const std::string padding(3000, 'p');
    server.on("POST", "/v1/chat/completions",
              test::Reply::json(R"({"choices":[],"echo":")" + std::string(kKey) + padding + R"("})"));
    // The key stands after 4 MiB of filler, far behind the quoted head, but its length still
    // counts towards the reported size.
    server.on("POST", "/v1/images/generations", test::Reply::text(std::string(4 << 20, 'x') + std::string(kKey)));
    auto unread = provider.generate(configured("openai-chat", endpoint(), "m"));
    ASSERT_FALSE(unread);
    // Leaves room for the fixed wording and the size note around the quote, yet stays well below
    // the 3000 characters of padding alone.
    EXPECT_LT(unread.error().message.size(), 2200u);
    EXPECT_TRUE(unread.error().message.starts_with(
        R"(Compatible API response did not include image or text data: {"choices":[],"echo":"[redacted]ppp)"))
        << unread.error().message.substr(0, 200);
    EXPECT_TRUE(unread.error().message.ends_with(" bytes)")) << unread.error().message;
    auto unparsed = provider.generate(configured("openai-generations", endpoint(), "m"));
    ASSERT_FALSE(unparsed);
    EXPECT_LT(unparsed.error().message.size(), 2400u);
    // The size is that of the whole answer in bytes, not of the quote: 4194304 for the filler plus
    // 13 for the key, so 4194317.
    EXPECT_TRUE(unparsed.error().message.ends_with(fmt::format("… ({} bytes)", (4 << 20) + kKey.size())))
        << unparsed.error().message.substr(unparsed.error().message.size() - 100);
    EXPECT_FALSE(unparsed.error().message.contains(kKey));
}

// Sets out which failures are worth a second request. A 429, a 408 and a 400 whose text reports a
// JSON decoding problem are repeated once; the other statuses in the table end the call at once.
TEST_F(CompatibleFlow, TransportRetriesAndTheirLimits) {
    // One scripted conversation with the service and what it must lead to. In the table, pauses is
    // one less than requests, because a pause comes between two attempts and not after the last.
    struct Row {
        const char* name;
        // Served in order, one per request. A reply left over at the end shows that the provider
        // stopped in time.
        std::vector<test::Reply> replies;
        std::size_t requests;
        std::size_t pauses;
        // Holds either the answer or the full error text, with the key redacted if the service
        // echoed it.
        std::string expected;
    };
    // Where a final failure is followed by an "ok" reply, an unwanted retry would turn the
    // expected error into "ok" and fail the row. With two 400 decode replies, the third reply
    // stays unused because two requests are the limit, and the error quotes the last one. The
    // decode text is matched without regard to case. In the cut 200 row, the body {"text":"o is 10
    // characters long, which is the column the parser reports.
    const Row rows[] = {
        {"429 twice",
         {test::Reply::json("first", 429), test::Reply::json("second sk-compat-key", 429)},
         2,
         1,
         "Provider error: Compatible API request failed 429: second [redacted]"},
        {"408 then ok", {test::Reply::json("slow", 408), test::Reply::json(R"({"text":"ok"})")}, 2, 1, "ok"},
        {"503 is final",
         {test::Reply::json("busy", 503)},
         1,
         0,
         "Provider error: Compatible API request failed 503: busy"},
        {"501 is final", {test::Reply::json("no", 501)}, 1, 0, "Provider error: Compatible API request failed 501: no"},
        // The service may be generating after these: never a second paid request.
        {"500 is final",
         {test::Reply::json("oops", 500), test::Reply::json(R"({"text":"ok"})")},
         1,
         0,
         "Provider error: Compatible API request failed 500: oops"},
        {"502 is final",
         {test::Reply::json("gateway", 502), test::Reply::json(R"({"text":"ok"})")},
         1,
         0,
         "Provider error: Compatible API request failed 502: gateway"},
        {"cut 200 is final",
         {test::Reply::json(R"({"text":"o)"), test::Reply::json(R"({"text":"ok"})")},
         1,
         0,
         "Provider error: Failed to parse compatible response: EOF while parsing a string at line 1 column 10. "
         "Response was: {\"text\":\"o"},
        {"408 then ok", {test::Reply::json("slow", 408), test::Reply::json(R"({"text":"ok"})")}, 2, 1, "ok"},
        {"400 decode twice is sent twice only",
         {test::Reply::json("json decode error", 400), test::Reply::json("json decode error", 400),
          test::Reply::json(R"({"text":"ok"})")},
         2,
         1,
         "Provider error: Compatible API request failed 400: json decode error"},
        // A 2xx is never sent again, whatever it says.
        {"200 saying decode is final",
         {test::Reply::json(R"({"error":{"message":"JSON decode error"}})"), test::Reply::json(R"({"text":"ok"})")},
         1,
         0,
         "Provider error: JSON decode error"},
        {"400 decode retried",
         {test::Reply::json("Unexpected End Of JSON Input", 400), test::Reply::json(R"({"text":"ok"})")},
         2,
         1,
         "ok"},
        {"400 other final",
         {test::Reply::json("bad field", 400)},
         1,
         0,
         "Provider error: Compatible API request failed 400: bad field"},
    };
    for (const Row& row : rows) {
        // Server, sleeper and provider are new for each row, so the counts start at zero and no
        // unused reply leaks into the next row.
        test::FakeHttpServer fake;
        for (const test::Reply& reply : row.replies) fake.on("POST", "/v1/chat/completions", reply);
        RecordingSleeper pauses;
        CompatibleProvider mine(pauses);
        (void)mine.set_api_key(std::string(kKey));
        // Here the endpoint already ends in "/v1", while the fixture's ends in a bare slash; both
        // must lead to the same path.
        auto got = mine.generate(configured("openai-chat", fake.base_url() + "/v1", "m"));
        EXPECT_EQ(got ? *got : got.error().text(), row.expected) << row.name;
        EXPECT_EQ(fake.request_count(), row.requests) << row.name;
        // Builds the expected list as that many pauses of 2000ms: one pause gives a single entry,
        // zero gives an empty list.
        EXPECT_EQ(pauses.pauses(), std::vector<std::chrono::milliseconds>(row.pauses, 2000ms)) << row.name;
    }
}

// A connection that was never made cannot have started any paid work, so unlike a 500 it may be
// tried again.
TEST_F(CompatibleFlow, ARefusedConnectionIsRetriedOnceThenFails) {
    std::string closed;
    {
        // The server lives only inside this block. Once it is destroyed nothing listens at the
        // saved address, and connecting to it is refused.
        test::FakeHttpServer gone;
        closed = gone.base_url();
    }
    auto got = provider.generate(configured("openai-chat", closed));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, AiErrorKind::Network);
    EXPECT_EQ(ai_error_code(got.error()), "connect");
    // No server is left to count requests, so the single pause is the evidence that a second
    // attempt was made.
    EXPECT_EQ(sleeper.pauses(), std::vector<std::chrono::milliseconds>{2000ms});
}

// A 200 means the service has accepted the work, so an answer cut off in the middle is reported
// and not requested again.
TEST_F(CompatibleFlow, ATruncatedEditAnswerIsNotSentAgain) {
    server.on("POST", "/v1/images/edits", test::Reply::json(R"({"data":[{"url":"https://x)", 200));
    test::TempDir dir;
    // Starts with the PNG signature, because the edit form refuses a file whose content is not an
    // image.
    test::write_file(dir.path() / "a.png", "\x89PNG\r\n\x1a\npng1");
    GenerateRequestDto request = configured("openai-edits", endpoint(), "e");
    request.reference_images = {{(dir.path() / "a.png").string()}};
    auto got = provider.generate(request);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().message.starts_with("Failed to parse compatible response: ")) << got.error().message;
    EXPECT_EQ(server.request_count(), 1u);
    EXPECT_TRUE(sleeper.pauses().empty());
    const std::string body = server.requests()[0].body;
    // The part is named by its position and type, so the local name a.png does not leave the
    // machine.
    EXPECT_NE(body.find("filename=\"image_1.png\""), std::string::npos);
    EXPECT_NE(body.find("Content-Type: image/png"), std::string::npos);
}

// Each reference goes out as its own part, in order, with its exact bytes:
// a file read from its descriptor, inline bytes decoded; a reference that is
// no picture sends nothing.
TEST_F(CompatibleFlow, TheEditFormCarriesEachReferenceWhole) {
    server.on("POST", "/v1/images/edits", test::Reply::json(R"({"data":[{"url":"https://cdn/e.png"}]})"));
    test::TempDir dir;
    // The length is given explicitly because the header contains zero bytes, at which a plain C
    // string would end. The loop then fills the file to 3145733 bytes, 5 more than 3 MiB, so its
    // end does not fall on a round block size. The filler repeats every 17 bytes, so a lost or
    // doubled block of a power-of-two size would show in the comparison.
    std::string file("RIFF\x10\0\0\0WEBPVP8 ", 16);
    while (file.size() < (std::size_t{3} << 20) + 5) file += static_cast<char>('a' + file.size() % 17);
    test::write_file(dir.path() / "a.webp", file);
    // The same seven bytes as the base64 in the data URL below.
    const std::string jpeg = "\xff\xd8\xffJPG2";
    std::string png = "\x89PNG\r\n\x1a\n";
    // Keeps the eight signature bytes and pads with p up to 201.
    png.resize(201, 'p');
    const kit::Bytes png_bytes(png.begin(), png.end());
    GenerateRequestDto request = configured("openai-edits", endpoint(), "vendor/img-3.0");
    // One reference in each accepted form: a path with spaces around it, a data URL, and bare
    // base64. The last one names no type, so image/png has to come from the decoded bytes.
    request.reference_images = {{" " + (dir.path() / "a.webp").string() + " ",
                                 "data:image/jpeg;base64,/9j/SlBHMg==", image::base64_encode(png_bytes)}};
    auto got = provider.generate(request);
    EXPECT_EQ(got ? *got : got.error().text(), "https://cdn/e.png");
    ASSERT_EQ(server.request_count(), 1u);
    const test::RecordedRequest seen = server.requests()[0];
    EXPECT_EQ(seen.header("Authorization"), "Bearer " + std::string(kKey));
    auto parts = test::read_multipart(seen);
    ASSERT_TRUE(parts);
    // Text fields have neither a file name nor a content type. The pictures share the field name
    // "image[]" and are numbered from 1 in request order, whatever form they came in.
    const std::tuple<std::string, std::string, std::optional<std::string>, std::optional<std::string>> expected[] = {
        {"model", "img-3.0", std::nullopt, std::nullopt},       {"prompt", "a cat", std::nullopt, std::nullopt},
        {"response_format", "url", std::nullopt, std::nullopt}, {"image[]", file, "image_1.webp", "image/webp"},
        {"image[]", jpeg, "image_2.jpg", "image/jpeg"},         {"image[]", png, "image_3.png", "image/png"},
    };
    // Has to stop the test on a mismatch, because the loop indexes expected by the number of parts
    // received.
    ASSERT_EQ(parts->size(), std::size(expected));
    for (std::size_t i = 0; i < parts->size(); ++i) {
        const auto& [name, bytes, file_name, type] = expected[i];
        SCOPED_TRACE(name + " " + std::to_string(i));
        EXPECT_EQ((*parts)[i].name, name);
        // Compared inside EXPECT_TRUE so that a failure prints the size and not 3 MiB of data.
        EXPECT_TRUE((*parts)[i].bytes == bytes) << (*parts)[i].bytes.size() << " bytes";
        EXPECT_EQ((*parts)[i].file_name, file_name);
        EXPECT_EQ((*parts)[i].content_type, type);
    }

    // Has a .png name but plain text inside; the content decides, not the extension.
    test::write_file(dir.path() / "notes.png", "dear diary");
    request.reference_images = {{(dir.path() / "a.webp").string(), (dir.path() / "notes.png").string()}};
    EXPECT_EQ(provider.generate(request).error().text(),
              "Invalid request: Reference image is not an image: " + (dir.path() / "notes.png").string());
    // Still the count from the first call: the valid first reference was not sent ahead of the
    // refusal.
    EXPECT_EQ(server.request_count(), 1u);
}

// These mistakes can be found without the network, so each must be reported before anything is
// sent.
TEST_F(CompatibleFlow, KeyAndConfigurationChecksComeFirst) {
    struct Row {
        // No value means that set_api_key is not called at all, which must give the same error as
        // a key made only of spaces.
        std::optional<std::string> key;
        GenerateRequestDto request;
        std::string expected;
    };
    GenerateRequestDto no_config;
    // The format name is matched by exact case, so "OPENAI-CHAT" is unsupported, and the message
    // quotes it as given. A missing configuration is an error too, as there is no default endpoint
    // to fall back on.
    const Row rows[] = {
        {std::nullopt, configured("openai-chat", endpoint()), "Invalid request: API key not set"},
        {"   ", configured("openai-chat", endpoint()), "Invalid request: API key not set"},
        {"k", no_config, "Invalid request: Missing compatible_config in request extra_params"},
        {"k", configured("OPENAI-CHAT", endpoint()), "Invalid request: Unsupported compatible API format: OPENAI-CHAT"},
        {"k", configured("openai-chat", "ftp://127.0.0.1/x"),
         "Invalid request: Compatible endpoint URL must be an http or https URL"},
        {"k", configured("openai-edits", endpoint()),
         "Invalid request: OpenAI Edits mode requires at least one reference image"},
    };
    for (const Row& row : rows) {
        CompatibleProvider mine(sleeper);
        if (row.key) (void)mine.set_api_key(*row.key);
        auto got = mine.generate(row.request);
        EXPECT_EQ(got ? *got : got.error().text(), row.expected);
    }
    // Counts over all the rows together, since they share the fixture's server.
    EXPECT_EQ(server.request_count(), 0u);

    server.on("POST", "/v1/chat/completions", test::Reply::json(R"({"text":"ok"})"));
    CompatibleProvider spaced(sleeper);
    (void)spaced.set_api_key(" k ");
    EXPECT_EQ(spaced.generate(configured("openai-chat", endpoint())), "ok");
    // A key that is not blank is not trimmed at the front, so two spaces follow "Bearer"; the
    // trailing space is gone from the recorded header.
    EXPECT_EQ(server.requests().at(0).header_values("Authorization"), std::vector<std::string>{"Bearer  k"});
}

// Covers how a model name finds its provider.
TEST(ProviderIdentity, SupportsModelAndLists) {
    CompatibleProvider compatible;
    deepseek::DeepseekProvider deepseek;
    volcengine::VolcengineProvider volcengine;
    // Prefixes are matched exactly, with case, slash and leading spaces all counting, and whatever
    // follows the slash is accepted, even nothing. Only DeepSeek also knows bare model names, and
    // those are trimmed and compared without case, so " DEEPSEEK-V4-FLASH " matches while
    // "deepseek-v3" is not on its list.
    const std::tuple<const AiProvider*, const char*, bool> rows[] = {
        {&compatible, "compatible", false},       {&compatible, "compatible/", true},
        {&compatible, " compatible/x", false},    {&compatible, "Compatible/x", false},
        {&deepseek, " DEEPSEEK-V4-FLASH ", true}, {&deepseek, "deepseek/anything", true},
        {&deepseek, "Deepseek/x", false},         {&deepseek, "deepseek-v3", false},
        {&volcengine, "volcengine/", true},       {&volcengine, "volcengine", false},
    };
    for (const auto& [provider, model, expected] : rows)
        EXPECT_EQ(provider->supports_model(model), expected) << provider->id() << " " << model;
    EXPECT_EQ(compatible.list_models(), std::vector<std::string>{"compatible/storyboard-experimental"});
    EXPECT_EQ(deepseek.list_models(), (std::vector<std::string>{"deepseek-v4-flash", "deepseek-v4-pro"}));
    // Supporting a prefix does not mean having models to list: volcengine/ names are accepted
    // although none is offered.
    EXPECT_TRUE(volcengine.list_models().empty());
}

// Records its arguments and the size of the body it was handed, then answers
// as told by the files STATUS, BODY and EXIT next to it.
constexpr std::string_view kFakeCurl = R"(
here=$(dirname "$0")
out=; data=
while [ $# -gt 0 ]; do
  case "$1" in -o) out=$2; shift;; --data-binary) data=${2#@}; shift;; esac; shift
done
wc -c < "$data" > "$here/body.size"
[ -f "$here/EXIT" ] && exit $(cat "$here/EXIT")
cp "$here/BODY" "$out"
cat "$here/STATUS"
)";

// Puts the scripted curl in front of the real one and lets it answer 200 unless a test says
// otherwise. The declaration order matters: the script is written below env's root, so env comes
// first, and the search path declared last is the first to be undone.
class CompatibleCurlFlow : public CompatibleFlow {
protected:
    CompatibleCurlFlow() : fake(env.root() / "bin", "curl", kFakeCurl) {
        programs.use(fake.path());
        // The script reads these files on each run, so a test changes curl's behaviour by
        // rewriting them before it calls generate.
        test::write_file(env.root() / "bin/STATUS", "200");
        test::write_file(env.root() / "bin/BODY", R"({"choices":[{"message":{"content":"via curl"}}]})");
    }
    // A chat request whose serialised body is exactly `bytes` long.
    GenerateRequestDto chat_of_size(std::size_t bytes) {
        GenerateRequestDto request = configured("openai-chat", endpoint(), "m");
        request.prompt = "x";
        // Builds the body once with a one-letter prompt to measure what surrounds it. For this
        // model that body is 71 bytes, so the overhead is 70, and a target of 65536 takes a prompt
        // of 65466. An x needs no JSON escaping, so each adds exactly one byte. A target below the
        // overhead would wrap around, as the sizes are unsigned.
        const std::size_t overhead = sent_body([&](kit::InlineBody& b) {
                                         return build_openai_chat_body(request, *parse_compatible_config(request), b);
                                     }).size() -
                                     1;
        request.prompt = std::string(bytes - overhead, 'x');
        return request;
    }

    test::IsolatedEnvironment env;
    test::RecordingExecutable fake;
    test::ScopedPath programs;
};

// Pins the switch to curl at exactly 65536 bytes: one byte less still goes over the built-in HTTP
// client. The two routes give different answers, so the text shows which one was used.
TEST_F(CompatibleCurlFlow, LargeChatBodiesGoThroughCurlFromTheThreshold) {
    server.on("POST", "/v1/chat/completions", test::Reply::json(R"({"text":"via http"})"));
    EXPECT_EQ(provider.generate(chat_of_size(65535)), "via http");
    EXPECT_TRUE(fake.calls().empty());
    EXPECT_EQ(provider.generate(chat_of_size(65536)), "via curl");
    ASSERT_EQ(fake.calls().size(), 1u);
    // The script counted the bytes itself, so this proves both the size of the request and that
    // curl received the body whole.
    EXPECT_EQ(test::read_file(env.root() / "bin/body.size"), "65536\n");
    const std::vector<std::string> args = fake.calls()[0];
    // Command lines can be read by other processes on the machine, so the key must reach curl some
    // other way.
    for (const std::string& arg : args) EXPECT_EQ(arg.find(kKey), std::string::npos) << arg;
    // The one request is from the smaller body; the curl call did not touch the server as well.
    EXPECT_EQ(server.request_count(), 1u);

    GenerateRequestDto generations = configured("openai-generations", endpoint(), "m");
    // Beyond the threshold, but in the generations format, which stays on HTTP; the count of curl
    // calls therefore does not move.
    generations.prompt = std::string(70000, 'x');
    server.on("POST", "/v1/images/generations", test::Reply::json(R"({"data":[{"url":"https://u"}]})"));
    EXPECT_EQ(provider.generate(generations), "https://u");
    EXPECT_EQ(fake.calls().size(), 1u);
}

// A curl that fails to run through does not use up a retry. In the first attempt curl exits with 7
// and HTTP gets the 429; after one pause curl exits with 7 again and HTTP gets "second". That
// makes two curl calls and two requests, but only one pause.
TEST_F(CompatibleCurlFlow, ACurlFailureFallsBackInTheSameAttemptAndCurlIsTriedAgain) {
    test::write_file(env.root() / "bin/EXIT", "7");
    server.on("POST", "/v1/chat/completions", test::Reply::json("busy", 429));
    server.on("POST", "/v1/chat/completions", test::Reply::json(R"({"text":"second"})"));
    EXPECT_EQ(provider.generate(chat_of_size(70000)), "second");
    EXPECT_EQ(fake.calls().size(), 2u);
    EXPECT_EQ(server.request_count(), 2u);
    EXPECT_EQ(sleeper.pauses(), std::vector<std::chrono::milliseconds>{2000ms});
}

// A status delivered by curl is a real answer and not a curl failure. The 429 is therefore retried
// through curl, which explains the two calls, and HTTP is never used as a fallback.
TEST_F(CompatibleCurlFlow, CurlStatusErrorsUseTheBareNumber) {
    test::write_file(env.root() / "bin/STATUS", "429");
    test::write_file(env.root() / "bin/BODY", "slow down");
    auto got = provider.generate(chat_of_size(70000));
    EXPECT_EQ(got.error().text(), "Provider error: Compatible API request failed 429: slow down");
    EXPECT_EQ(fake.calls().size(), 2u);
    EXPECT_EQ(server.request_count(), 0u);
}

// Installs no route of its own, so each test has to call route_to_fake before generating.
class DeepseekFlow : public testing::FakeServiceFixture {};

TEST_F(DeepseekFlow, ReachesTheDeepseekOriginWithTheBareModel) {
    // The provider goes to its fixed public origin, so without this the test would leave the
    // machine.
    route_to_fake({net::service_origin::deepseek});
    server.on("POST", "/v1/chat/completions", test::Reply::json(R"({"choices":[{"message":{"content":" hi "}}]})"));
    deepseek::DeepseekProvider provider;
    GenerateRequestDto request;
    request.prompt = "hello";
    // The prefix is removed first and the rest trimmed, so the body must carry just
    // "deepseek-v4-pro".
    request.model = "deepseek/ deepseek-v4-pro ";
    EXPECT_EQ(provider.generate(request).error().text(), "Invalid request: API key not set");
    (void)provider.set_api_key("ds-key");
    EXPECT_EQ(provider.generate(request), "hi");
    ASSERT_EQ(server.request_count(), 1u);
    EXPECT_EQ(server.requests()[0].body,
              R"({"messages":[{"content":"hello","role":"user"}],"model":"deepseek-v4-pro","stream":false})");
    EXPECT_EQ(server.requests()[0].header("Authorization"), "Bearer ds-key");

    // The prefix alone leaves an empty model, which is refused before sending.
    request.model = "deepseek/";
    EXPECT_EQ(provider.generate(request).error().text(), "Invalid request: DeepSeek request model is required");
}

// DeepSeek answers the text commands: a reply that mentions a picture's
// address comes back whole, while generate keeps reading it image-first.
TEST_F(DeepseekFlow, TextRequestsReadTheAnswerTextFirst) {
    route_to_fake({net::service_origin::deepseek});
    const std::string words = "The poster is at https://cdn/p.png, as agreed.";
    server.on("POST", "/v1/chat/completions",
              test::Reply::json(codec::write_json({{"choices", {{{"message", {{"content", words}}}}}}})));
    deepseek::DeepseekProvider provider;
    (void)provider.set_api_key("ds-key");
    GenerateRequestDto request;
    request.prompt = "where is the poster?";
    request.model = "deepseek-v4-flash";
    auto text = provider.generate_with_completion_status(request, 100);
    ASSERT_TRUE(text) << text.error().text();
    EXPECT_EQ(text->text, words);
    EXPECT_EQ(text->completion.status, CompletionState::Unknown);
    EXPECT_EQ(provider.generate(request), "https://cdn/p.png");
    // The text entry point must make the same model check as generate.
    request.model = "deepseek/";
    EXPECT_EQ(provider.generate_with_completion_status(request, 100).error().text(),
              "Invalid request: DeepSeek request model is required");
}

// Covers the step that gives a DeepSeek request its configuration.
TEST(DeepseekSettings, CallerSettingsPassUnchanged) {
    // The model is cleared because an empty one is normally refused; the call still succeeds, so a
    // configuration supplied by the caller skips that check as well.
    GenerateRequestDto own = configured("openai-generations", "http://elsewhere");
    own.model.clear();
    auto kept = deepseek::with_deepseek_settings(own);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->extra_params, own.extra_params);

    GenerateRequestDto empty;
    empty.model = "deepseek-v4-flash";
    // Extra parameters that exist but hold no compatible_config still get the defaults, just like
    // a request that has to be filled in from nothing.
    empty.extra_params.emplace();
    auto added = deepseek::with_deepseek_settings(empty);
    EXPECT_EQ(
        codec::write_json(added->extra_params->at("compatible_config")),
        R"({"api_format":"openai-chat","display_name":"deepseek-v4-flash","endpoint_url":"https://api.deepseek.com","request_model":"deepseek-v4-flash"})");
}

class VolcengineFlow : public testing::FakeServiceFixture {
protected:
    // Sends the provider's fixed origin to the fixture's server; AnswersAndFailures routes it
    // again for each row.
    void SetUp() override { route_to_fake({net::service_origin::volcengine_ark}); }
};

// Runs each kind of answer through a new provider and checks the request that led to it.
TEST_F(VolcengineFlow, AnswersAndFailures) {
    constexpr const char* kPath = "/api/v3/chat/completions";
    struct Row {
        test::Reply reply;
        std::string expected;
    };
    // The rows fix an order of precedence. A refusal wins over content beside it, and output_text
    // wins over output.text. A body that cannot be parsed is reported as such even with a 502, an
    // error message in the JSON replaces the status line, and only other JSON with a failing
    // status is quoted with its code and reason. Content made of spaces counts as no text.
    const Row rows[] = {
        {test::Reply::json(R"({"choices":[{"message":{"content":[{"text":" a "},{"text":"b"}]}}]})"), "a\nb"},
        {test::Reply::json(
             R"({"choices":[{"message":{"content":[{"x":1}]}}],"output_text":"o","output":{"text":"t"}})"),
         "o"},
        {test::Reply::json(R"({"choices":[{"message":{"content":"c","refusal":" no way "}}]})"),
         "Provider error: no way"},
        {test::Reply::text("<html>bad gateway</html>", 502),
         "Provider error: Failed to parse Volcengine chat response: "},
        {test::Reply::json(R"({"error":{"message":"bad model"}})", 400), "Provider error: bad model"},
        {test::Reply::json(R"({"id":1})", 503),
         R"(Provider error: Volcengine chat request failed 503 Service Unavailable: {"id":1})"},
        {test::Reply::json(R"({"choices":[{"message":{"content":" "}}]})"),
         R"(Provider error: Volcengine chat response did not include text data: {"choices":[{"message":{"content":" "}}]})"},
    };
    GenerateRequestDto request;
    request.prompt = "p";
    request.model = "volcengine/a/b";
    for (const Row& row : rows) {
        test::FakeHttpServer fake;
        // Replaces the fixture's route, so this row's own server gets the request and its count
        // starts at zero.
        route({{net::service_origin::volcengine_ark, &fake}});
        fake.on("POST", kPath, row.reply);
        volcengine::VolcengineProvider fresh;
        (void)fresh.set_api_key("");
        auto got = fresh.generate(request);
        const std::string text = got ? *got : got.error().text();
        // Only the start is compared, because the parser adds its own wording after the message
        // for unreadable JSON.
        EXPECT_TRUE(text.starts_with(row.expected)) << text;
        // Holds for the 502 and 503 rows too: these failures are not retried.
        ASSERT_EQ(fake.request_count(), 1u);
        EXPECT_EQ(fake.requests()[0].body,
                  R"({"messages":[{"content":"p","role":"user"}],"model":"a/b","stream":false})");
        // An empty key is sent and not refused, unlike in the compatible provider; the space after
        // "Bearer" does not survive in the recorded header.
        EXPECT_EQ(fake.requests()[0].header("Authorization"), "Bearer");
        fake.stop();
    }
}

// Checks a message made of text and pictures, where the order of the parts is the order the model
// sees.
TEST_F(VolcengineFlow, ReferencesResolveInOrderAndABlankOneSendsNothing) {
    server.on("POST", "/api/v3/chat/completions", test::Reply::json(R"({"choices":[{"message":{"content":"ok"}}]})"));
    test::TempDir dir;
    test::write_file(dir.path() / "a.JPG", "\xff\xd8\xffjj");
    // The explicit length keeps the zero byte of the TIFF signature. The file name contains
    // "DATA:", yet the reference is a path and must be read from disk.
    test::write_file(dir.path() / "DATA:x.tiff", std::string("II*\0tt", 6));
    volcengine::VolcengineProvider provider;
    (void)provider.set_api_key("vk");
    GenerateRequestDto request;
    request.prompt = "p";
    request.model = "volcengine/m";
    request.reference_images = {
        {" https://x/a.png ", (dir.path() / "a.JPG").string(), (dir.path() / "DATA:x.tiff").string()}};
    EXPECT_EQ(provider.generate(request), "ok");
    // The address is trimmed and passed on as a link, while both files are inlined. The .JPG bytes
    // are labelled image/jpeg, and the TIFF bytes go out as image/png: SUkqAHR0 is the base64 of
    // its six bytes.
    EXPECT_EQ(
        server.requests().at(0).body,
        R"({"messages":[{"content":[{"text":"p","type":"text"},{"image_url":{"url":"https://x/a.png"},"type":"image_url"},{"image_url":{"url":"data:image/jpeg;base64,/9j/amo="},"type":"image_url"},{"image_url":{"url":"data:image/png;base64,SUkqAHR0"},"type":"image_url"}],"role":"user"}],"model":"m","stream":false})");
    // The first reference is valid, but the blank one after it stops the whole request, so the
    // count below stays at one.
    request.reference_images = {{"https://x/a.png", " "}};
    EXPECT_EQ(provider.generate(request).error().text(), "Invalid request: image source is empty");
    EXPECT_EQ(server.request_count(), 1u);
}

}  // namespace
}  // namespace quorvane::ai::compatible
