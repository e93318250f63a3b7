// The gateway provider end to end against the fake gateway: the provider
// object, the driver's answer reading, the request formats with their
// fallbacks and the generateContent ladder.
#include <filesystem>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "ai/providers/newapi/generate_content.hpp"
#include "ai/providers/newapi/openai_images.hpp"
#include "ai/providers/newapi/provider.hpp"
#include "ai/providers/provider_list.hpp"
#include "codec/value.hpp"
#include "image/base64.hpp"
#include "image/codecs.hpp"
#include "log/log.hpp"
#include "net/network_policy.hpp"
#include "support/captured_records.hpp"
#include "support/fake_gateway.hpp"
#include "support/temp_dir.hpp"

namespace quorvane::ai::newapi::newapi_provider_test {
namespace {

using test::FakeGateway;
using test::Reply;

constexpr std::string_view kTarget = "quorvane_lib::ai::providers::newapi";
constexpr const char* kKey = "sk-newapi-provider-key";

// Returns messages at exactly this level, logged under kTarget, that contain the given part, in
// the order they were recorded. Records of other targets are left out so that counts taken from
// the result speak of the provider alone.
std::vector<std::string> lines_at(const log::CapturedRecords& captured, log::Level level, std::string_view part) {
    std::vector<std::string> out;
    for (const log::Record& record : captured.records())
        if (record.level == level && record.target == kTarget && record.message.contains(part))
            out.push_back(record.message);
    return out;
}

// Encodes one flat colour at full opacity, so pictures differ by size and format only. The image
// library is made ready first because a test may call this before the provider has touched a
// picture. The bytes come back as a string, the form the file helper takes.
std::string png_of(std::uint32_t w, std::uint32_t h) {
    image::ensure_image_library();
    auto png = image::encode_png(image::Image::rgba8(w, h, 40, 80, 120, 255));
    return {png->begin(), png->end()};
}

std::string jpeg_of(std::uint32_t w, std::uint32_t h) {
    image::ensure_image_library();
    auto jpeg = image::encode_jpeg(image::Image::rgba8(w, h, 40, 80, 120, 255), 85);
    return {jpeg->begin(), jpeg->end()};
}

// The picture inside an inlineData part, probed.
image::ImageHeader inline_header(const codec::Json& part) {
    auto bytes = image::base64_decode(part["inlineData"]["data"].get<std::string>());
    EXPECT_TRUE(bytes);
    auto header = image::probe_image(*bytes);
    EXPECT_TRUE(header);
    return *header;
}

// Gives each test its own temporary folder, fake gateway and provider with a key. Requests are
// built by config, which describes the gateway settings, and request, which wraps them in a DTO;
// bodies then reads back what arrived. Tests that need separate replies start another FakeGateway
// and overwrite endpoint_url in the config.
class NewApiProviderTest : public ::testing::Test {
protected:
    NewApiProviderTest() {
        // The policy is stored before the provider exists, so a value left by an earlier test
        // cannot steer this one.
        EXPECT_TRUE(net::store_runtime_network_policy({}));
        ExchangeOptions options;
        // Waits made through this hook return at once, so a pause between attempts costs the tests
        // no time.
        options.sleep = [](std::chrono::milliseconds) {};
        provider = std::make_unique<NewApiProvider>("newapi", options);
        EXPECT_TRUE(provider->set_api_key(kKey));
    }

    // The result is the newapi_config object the provider reads from extra_params. Async stays off
    // unless asked for, since it adds a query to the request and shuts off the fallback from
    // images to chat.
    codec::Json config(std::string_view format, std::string_view model = "my-image-model", bool async = false) const {
        return {{"api_format", format},
                {"endpoint_url", gateway.endpoint()},
                {"request_model", model},
                {"display_name", "Gate"},
                {"async_image_task", async}};
    }
    GenerateRequestDto request(codec::Json newapi_config, std::vector<std::string> references = {}) const {
        // The blanks around the prompt must be gone from what is sent: the form and the
        // generateContent tests expect the words without them.
        GenerateRequestDto dto{"  a red fox  ",
                               "newapi/x",
                               "",
                               "",
                               std::nullopt,
                               std::map<std::string, codec::Json>{{"newapi_config", std::move(newapi_config)}}};
        if (!references.empty()) dto.reference_images = std::move(references);
        return dto;
    }
    // The extension comes from the name and the content from the bytes, with no check that they
    // agree. Several tests rely on a mismatch, such as JPEG bytes in a .webp file.
    std::string reference_file(std::string name, const std::string& bytes) const {
        auto path = env.root() / name;
        test::write_file(path, bytes);
        return path.string();
    }
    std::vector<codec::Json> bodies() const {
        std::vector<codec::Json> out;
        // A body that is not JSON, such as a multipart form, becomes null instead of being
        // skipped, so index i still means the i-th request.
        for (const auto& seen : gateway.requests()) out.push_back(codec::parse_json(seen.body).value_or(nullptr));
        return out;
    }

    // Declared first and so destroyed last: the provider and the gateway are gone before the
    // temporary folder is.
    test::IsolatedEnvironment env;
    FakeGateway gateway;
    std::unique_ptr<NewApiProvider> provider;
};

TEST(NewApiProviderObject, KeysIdsAndModels) {
    auto registry_providers = build_provider_list();
    std::vector<std::string> ids;
    for (const auto& p : registry_providers) ids.emplace_back(p->id());
    auto at = std::ranges::find(ids, "newapi");
    ASSERT_NE(at, ids.end());
    EXPECT_EQ(std::vector<std::string>(at, at + 4),
              (std::vector<std::string>{"newapi", "newapi2", "newapi2-high", "mirevo"}));

    NewApiProvider newapi("newapi"), newapi2("newapi2"), high("newapi2-high");
    EXPECT_EQ(newapi.list_models(), std::vector<std::string>{"newapi/storyboard-experimental"});
    EXPECT_EQ(newapi.generate({"p", "newapi/x", "", "", std::nullopt, std::nullopt}).error().text(),
              "Invalid request: API key not set");
    // A model belongs to a provider only when the whole id is followed by a slash. newapi2-high/x
    // begins with newapi2, yet newapi2 must refuse it, and a bare id or another letter case is
    // refused too.
    EXPECT_TRUE(high.supports_model("newapi2-high/x"));
    EXPECT_FALSE(newapi2.supports_model("newapi2-high/x"));
    EXPECT_FALSE(newapi.supports_model("newapi"));
    EXPECT_FALSE(newapi.supports_model("NewApi/x"));
    for (const NewApiProvider* p : {&newapi, &newapi2, &high}) EXPECT_FALSE(p->supports_resumable_tasks());

    // Storing a blank key succeeds, but reading it back reports the key as not set. A key with
    // content is returned as stored, blanks included.
    ASSERT_TRUE(newapi.set_api_key("  "));
    EXPECT_EQ(newapi.read_newapi_api_key().error().text(), "Invalid request: API key not set");
    ASSERT_TRUE(newapi.set_api_key(" k "));
    EXPECT_EQ(newapi.read_newapi_api_key(), " k ");
    // Each object holds its own key: the one just given to newapi is not seen by newapi2.
    EXPECT_FALSE(newapi2.read_newapi_api_key());

    GenerateRequestDto bare{"p", "m", "", "", std::nullopt, std::nullopt};
    EXPECT_FALSE(newapi2.is_resumable_request(bare));
    // Whether a request can be resumed is judged from its settings, here with async_image_task on,
    // and not from supports_resumable_tasks, which is false for the same object.
    bare.extra_params = std::map<std::string, codec::Json>{
        {"newapi_config", {{"endpoint_url", "http://g/v1"}, {"request_model", "m"}, {"async_image_task", true}}}};
    EXPECT_TRUE(newapi2.is_resumable_request(bare));  // no key needed
}

TEST_F(NewApiProviderTest, EveryFormatGivesItsImageOrText) {
    gateway.on_images_generations(FakeGateway::image_url_answer("https://cdn.example/fox.png"));
    gateway.on_generate_content(FakeGateway::generate_content_answer("QUJD", "image/webp"));
    // The message content is passed as JSON, hence the quotes inside. The j delimiter is needed
    // because the content holds a closing parenthesis followed by a quote, which would end a plain
    // raw string.
    gateway.on_chat(FakeGateway::chat_answer(R"j("here ![fox](https://cdn.example/chat.png)")j"));
    struct Row {
        const char* format;
        std::string expected;
    };
    const Row rows[] = {
        {"openai-images", "https://cdn.example/fox.png"},
        {"gemini", "data:image/webp;base64,QUJD"},
        {"openai-chat", "https://cdn.example/chat.png"},
    };
    for (const Row& row : rows) {
        auto output = provider->generate(request(config(row.format)));
        ASSERT_TRUE(output) << row.format << ": " << output.error().text();
        EXPECT_EQ(*output, row.expected) << row.format;
    }
    gateway.on_responses(FakeGateway::responses_image_answer("QUJD"));
    EXPECT_EQ(provider->generate(request(config("openai-responses"))), "data:image/png;base64,QUJD");

    // A second gateway keeps the text answer apart from the image answer already set for the same
    // responses route.
    FakeGateway text_gateway;
    text_gateway.on_responses(Reply::json(R"({"output_text":"just words"})"));
    codec::Json text_config = config("openai-responses-text");
    text_config["endpoint_url"] = text_gateway.endpoint();
    EXPECT_EQ(provider->generate(request(text_config)), "just words");
    EXPECT_EQ(codec::parse_json(text_gateway.requests().at(0).body).value()["input"][0]["content"][0]["type"],
              "input_text");
}

// A large Base64 answer comes back whole through the HTTP client and
// through curl, padded, escaped or beside other members.
TEST_F(NewApiProviderTest, ALargeBase64AnswerComesBackWhole) {
    const std::string base64 = std::string(3 << 20, 'A') + "QUJD/+==";
    struct Answer {
        std::string body;
        std::string expected;
    };
    // The same payload in four wrappings: bare; between blanks, some written as JSON escapes; with
    // the slash escaped as \/, which JSON reads as a plain slash; and behind a blank b64_json,
    // where the search has to go on from data to the choices. Each must give the identical data
    // URL.
    const Answer answers[] = {
        {R"({"created":1,"data":[{"b64_json":")" + base64 + R"("}]})", "data:image/png;base64," + base64},
        {R"({"data":[{"b64_json":" \n)" + base64 + R"(\t "}],"usage":{"total_tokens":5}})",
         "data:image/png;base64," + base64},
        {R"({"data":[{"b64_json":")" + std::string(3 << 20, 'A') + R"(QUJD\/+=="}]})",
         "data:image/png;base64," + base64},
        {R"({"data":[{"b64_json":" "}],"choices":[{"message":{"images":[{"b64_json":")" + base64 + R"("}]}}]})",
         "data:image/png;base64," + base64},
    };
    for (const char* format : {"openai-chat", "openai-images"}) {
        for (const Answer& answer : answers) {
            FakeGateway fake;
            // Both routes get the same body, so the format alone decides which transport carries
            // it.
            fake.on_chat(Reply::json(answer.body));
            fake.on_images_generations(Reply::json(answer.body));
            codec::Json settings = config(format);
            settings["endpoint_url"] = fake.endpoint();
            auto output = provider->generate(request(settings));
            ASSERT_TRUE(output) << format << ": " << output.error().text();
            // Compared inside EXPECT_TRUE, as EXPECT_EQ would print megabytes of Base64 on a
            // failure.
            EXPECT_TRUE(*output == answer.expected) << format << ": " << answer.body.substr(0, 60);
        }
    }
}

TEST_F(NewApiProviderTest, AnswerReadingOrderAndTexts) {
    // An image was made and charged for: it wins over a reason beside it,
    // and an answer with no image reads for its reason.
    gateway.on_images_generations(
        Reply::json(R"({"data":[{"url":"https://cdn.example/a.png"}],"error":{"message":"quota gone"}})"));
    // Replies given for one route are used in turn: the first call below gets the image, the
    // second gets this empty list with its error.
    gateway.on_images_generations(Reply::json(R"({"data":[],"error":{"message":"quota gone"}})"));
    GenerateRequestDto dto = request(config("openai-images", "my-image-model", true));
    EXPECT_EQ(provider->generate(dto), "https://cdn.example/a.png");
    EXPECT_EQ(provider->generate(dto).error().text(), "Provider error: quota gone");

    FakeGateway empty;
    empty.on_chat(Reply::json("{}"));
    codec::Json chat = config("openai-chat");
    chat["endpoint_url"] = empty.endpoint();
    EXPECT_EQ(provider->generate(request(chat)).error().text(),
              "Provider error: NewAPI response did not include image or text data: {}");

    // An answer echoing the key never shows it.
    FakeGateway echo;
    echo.on_chat(Reply::json(std::string(R"({"echo":")") + kKey + "\"}"));
    chat["endpoint_url"] = echo.endpoint();
    EXPECT_EQ(provider->generate(request(chat)).error().text(),
              "Provider error: NewAPI response did not include image or text data: {\"echo\":\"[redacted]\"}");
}

TEST_F(NewApiProviderTest, KeyComesBeforeSettingsAndTheRequestLine) {
    NewApiProvider keyless("newapi");
    // With this request the keyless provider has two things to complain of and must name the key;
    // the fixture's provider has a key and so reaches the missing settings.
    GenerateRequestDto no_config{"p", "newapi/x", "", "", std::nullopt, std::nullopt};
    EXPECT_EQ(keyless.generate(no_config).error().text(), "Invalid request: API key not set");
    EXPECT_EQ(provider->generate(no_config).error().text(),
              "Invalid request: Missing newapi_config in request extra_params");

    gateway.on_chat(FakeGateway::chat_answer(R"("ok")"));
    log::CapturedRecords captured;
    const std::string png = reference_file("r.png", png_of(4, 4));
    ASSERT_TRUE(provider->generate(request(config("openai-chat"), {png, png, png})));
    codec::Json bad = config("openai-chat");
    // The ftp scheme makes the endpoint unusable, but the request line is still written, with a
    // placeholder where the endpoint would stand.
    bad["endpoint_url"] = "ftp://x/v1";
    (void)provider->generate(request(bad));
    auto lines = lines_at(captured, log::Level::Info, "[NewAPI Request]");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "[NewAPI Request] display_name: Gate, format: OpenAiCompatible, endpoint: " + gateway.url("") +
                            ", request_model: my-image-model, refs: 3");
    EXPECT_TRUE(lines[1].contains("endpoint: [invalid endpoint]")) << lines[1];
    EXPECT_TRUE(lines[1].ends_with("refs: 0"));
    // Goes over the captured records whatever their level and target, not just the request lines,
    // since the key must not show up in any of them.
    for (const auto& record : captured.records()) EXPECT_FALSE(record.message.contains(kKey));
}

// The model name is trimmed and lowered before the rule applies, as the first row shows: its error
// carries the plain name. Of the two restricted models one demands references and the other
// refuses them; a model outside the rule passes with two.
TEST(NewApiGrokRule, ReferenceCountsByModel) {
    struct Row {
        const char* model;
        std::size_t count;
        const char* error;  // nullptr: accepted
    };
    const Row rows[] = {
        {" Grok-Imagine-Image ", 0, "grok-imagine-image requires at least one reference image"},
        {"grok-imagine-image", 1, nullptr},
        {"grok-imagine-image-quality", 1, "grok-imagine-image-quality does not accept reference images"},
        {"grok-imagine-image-quality", 0, nullptr},
        {"other", 2, nullptr},
    };
    for (const Row& row : rows) {
        auto checked = check_grok_reference_images(row.model, row.count);
        if (row.error) {
            EXPECT_EQ(checked.error().text(), std::string("Invalid request: ") + row.error) << row.model;
        } else {
            // An accepted check yields whether there are references to send: one for
            // grok-imagine-image gives true, none for the quality model gives false.
            EXPECT_EQ(checked, row.count > 0) << row.model;
        }
    }
}

TEST_F(NewApiProviderTest, ImagesRequestsGoByCurlAndFormsDifferInTheirThirdField) {
    gateway.on_images_generations(FakeGateway::image_url_answer("https://cdn.example/a.png"));
    gateway.on_images_edits(FakeGateway::image_url_answer("https://cdn.example/b.png"));
    GenerateRequestDto plain = request(config("openai-images", "grok-imagine-image-quality", true));
    plain.size = "4k";
    ASSERT_TRUE(provider->generate(plain));
    auto seen = gateway.requests().back();
    EXPECT_EQ(seen.path, "/v1/images/generations");
    EXPECT_EQ(seen.query, "async=true");
    EXPECT_FALSE(seen.header("X-API-Key"));  // curl's JSON run sends no X-API-Key
    EXPECT_TRUE(codec::parse_json(seen.body).has_value());
    // The private temp folder keeps no request, response or header file.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(env.tmp()))
        EXPECT_FALSE(entry.path().filename().string().starts_with("nimbrella-newapi")) << entry.path();

    const std::string a = reference_file("a.jpg", jpeg_of(8, 6));
    const std::string b = reference_file("b.png", png_of(5, 5));
    log::CapturedRecords captured;
    // References move the openai-images format from generations to edits. Async is off for this
    // request, so the query is empty.
    ASSERT_TRUE(provider->generate(request(config("openai-images", "grok-imagine-image"), {a, b})));
    seen = gateway.requests().back();
    EXPECT_EQ(seen.path, "/v1/images/edits");
    EXPECT_EQ(seen.query, "");
    auto form = FakeGateway::form_of(seen);
    ASSERT_TRUE(form);
    std::vector<std::string> names;
    for (const auto& part : *form) names.push_back(part.name);
    // The field order is part of the check. Each reference adds another field called image, and n
    // stands third here, where the form sent as a fallback from chat has response_format.
    EXPECT_EQ(names, (std::vector<std::string>{"model", "prompt", "n", "image", "image"}));
    EXPECT_EQ((*form)[1].bytes, "a red fox");
    EXPECT_EQ((*form)[2].bytes, "1");
    // The first reference was a JPEG file, so a PNG at index 3 shows that it was re-encoded before
    // sending.
    EXPECT_EQ(image::probe_image(
                  std::span(reinterpret_cast<const std::uint8_t*>((*form)[3].bytes.data()), (*form)[3].bytes.size()))
                  ->format,
              image::ImageFormat::Png);
    EXPECT_EQ(lines_at(captured, log::Level::Info, "normalized reference images for openai-images-edits").size(), 1u);

    // The edits request the chat path falls back to: "response_format" "url", no async query.
    gateway.on_chat(Reply::json(R"({"error":{"message":"Invalid image_url format"}})", 400));
    // Async is on here, so the empty query checked below is a property of this fallback and not of
    // the settings.
    ASSERT_TRUE(provider->generate(request(config("openai-chat", "my-image-model", true), {a})));
    auto requests = gateway.requests();
    ASSERT_GE(requests.size(), 2u);
    EXPECT_EQ(requests[requests.size() - 2].path, "/v1/chat/completions");
    seen = requests.back();
    EXPECT_EQ(seen.path, "/v1/images/edits");
    EXPECT_EQ(seen.query, "");
    form = FakeGateway::form_of(seen);
    ASSERT_TRUE(form);
    EXPECT_EQ((*form)[2].name, "response_format");
    EXPECT_EQ((*form)[2].bytes, "url");
}

// A local path may point anywhere; only a picture is ever sent. Files of the
// system's pseudo folders, devices, FIFOs and text files are refused before
// the gateway hears of the request, and so are data URLs that hold no picture.
TEST_F(NewApiProviderTest, ReferencesThatAreNotPicturesAreRefusedBeforeSending) {
    // The route is ready to answer with an image, so a reference that was let through would make
    // generate succeed and the test fail.
    gateway.on_chat(FakeGateway::chat_answer(R"j("![x](data:image/png;base64,QUJD)")j"));
    const std::string text = reference_file("notes.png", "HOME=/home/me\nTOKEN=abc\n");
    // Opening a FIFO for reading normally waits for a writer, and none comes here, so code that
    // opened it plainly would hang the test.
    const std::string fifo = (env.root() / "pipe.png").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The same text file is given as a plain path and as a file URL, since both spellings must end
    // in the same refusal. /dev/zero has no end, so reading it whole before looking at its kind
    // would not finish.
    const std::string sources[] = {
        text, "file://" + text, "/proc/self/environ", "/dev/zero", fifo, "data:image/png;base64,SE9NRT0vaG9tZQ=="};
    for (const std::string& source : sources) {
        for (const char* format : {"openai-chat", "gemini"}) {
            SCOPED_TRACE(source + " " + format);
            auto output = provider->generate(request(config(format), {source}));
            ASSERT_FALSE(output);
            EXPECT_TRUE(output.error().message.starts_with("Reference image is not an image: "))
                << output.error().text();
        }
    }
    EXPECT_TRUE(gateway.requests().empty());
}

TEST_F(NewApiProviderTest, UnreadableReferenceEndsTheRequestBeforeAnythingIsSent) {
    const std::string good = reference_file("good.png", png_of(3, 3));
    const std::string junk = reference_file("junk.png", "not a picture");
    for (const char* format : {"openai-images", "gemini"}) {
        // The bad file stands between two good ones. A usable reference in first place must not
        // let a request out, and the error has to name the bad path.
        auto output = provider->generate(request(config(format), {good, junk, good}));
        ASSERT_FALSE(output) << format;
        EXPECT_EQ(output.error().message, "Reference image is not an image: " + junk) << output.error().text();
    }
    EXPECT_EQ(gateway.requests().size(), 0u);
}

TEST_F(NewApiProviderTest, GenerateContentLadderWithOneLargeReference) {
    // A refusal (4xx) moves down the ladder; a 2xx never does.
    gateway.on_generate_content(Reply::json(R"({"error":{"message":"upstream_error"}})", 400));
    // A width of 3000 exceeds both limits that appear below, 1536 and 1024, so each shrinking step
    // shows in the size sent.
    GenerateRequestDto dto =
        request(config("gemini", "gemini-3-pro-image-preview"), {reference_file("big.png", png_of(3000, 2000))});
    // Blanks around the ratio are cut for the note in the prompt but kept in the aspectRatio
    // field, as the checks at the end show.
    dto.aspect_ratio = " 16:9 ";
    dto.size = "2K";
    log::CapturedRecords captured;
    auto output = provider->generate(dto);
    ASSERT_FALSE(output);
    // The error handed back is that of the last attempt, not the first.
    EXPECT_TRUE(
        output.error().text().starts_with("Provider error: NewAPI generateContent-image-fallback request "
                                          "failed 400: "))
        << output.error().text();

    auto sent = bodies();
    ASSERT_EQ(sent.size(), 6u);
    auto lines = lines_at(captured, log::Level::Info, "provider error matched fallback criteria");
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0],
              "[NewAPI] generateContent-banana provider error matched fallback criteria, retrying with "
              "generateContent-banana-no-aspect");
    // These stand in the order sent. The index of a label is also the index of its request in sent
    // and of its picture in sizes.
    const std::vector<std::string> labels{"generateContent-banana",
                                          "generateContent-banana-no-aspect",
                                          "generateContent-resized-image-fallback",
                                          "generateContent-resized-reference-fallback",
                                          "generateContent-compact-reference-fallback",
                                          "generateContent-image-fallback"};
    // The words after the label matter: generateContent-banana is also the start of the next
    // label, and the longer text keeps the two apart.
    for (std::size_t i = 0; i < labels.size(); ++i)
        EXPECT_EQ(lines_at(captured, log::Level::Info, "[NewAPI] " + labels[i] + " request body bytes").size(), 1u)
            << labels[i];
    struct Expect {
        std::uint32_t width, height;
    };
    // The longest side is held to a limit and the other follows in proportion. At 1536 the factor
    // is 0.512 and 2000 becomes 1024; at 1024 it is about 0.3413 and 2000 becomes 682.67, rounded
    // to 683. The last attempt returns to the full picture.
    const Expect sizes[] = {{3000, 2000}, {3000, 2000}, {1536, 1024}, {1536, 1024}, {1024, 683}, {3000, 2000}};
    for (std::size_t i = 0; i < 6; ++i) {
        SCOPED_TRACE(labels[i]);
        const codec::Json& config_sent = sent[i]["generationConfig"];
        EXPECT_EQ(config_sent["topP"], 0.95);
        EXPECT_EQ(config_sent["responseModalities"], codec::Json::array({"IMAGE"}));
        EXPECT_EQ(config_sent["imageConfig"]["imageSize"], "2K");
        // Only the first attempt asks for the ratio. The ones after it drop both the field and the
        // note in the prompt, while imageSize stays through all six.
        EXPECT_EQ(config_sent["imageConfig"].contains("aspectRatio"), i == 0);
        const codec::Json& parts = sent[i]["contents"][0]["parts"];
        EXPECT_EQ(parts[0]["text"], i == 0 ? "a red fox [size: 2K, aspect ratio: 16:9]" : "a red fox");
        const image::ImageHeader header = inline_header(parts[1]);
        EXPECT_EQ(header.width, sizes[i].width);
        EXPECT_EQ(header.height, sizes[i].height);
        EXPECT_EQ(header.format, image::ImageFormat::Png);
        EXPECT_EQ(parts[1]["inlineData"]["mimeType"], "image/png");
    }
    EXPECT_EQ(sent[0]["generationConfig"]["imageConfig"]["aspectRatio"], " 16:9 ");
}

TEST_F(NewApiProviderTest, GenerateContentReferenceForms) {
    // A refusal (4xx) moves down the ladder; a 2xx never does.
    gateway.on_generate_content(Reply::json(R"({"error":{"message":"upstream_error"}})", 400));
    // This size lies between the two limits, 1536 and 1024. Shrunk to the lower one, the height is
    // 800 times 1024 / 1200, or 682.67, sent as 683.
    const std::string jpeg = jpeg_of(1200, 800);
    const std::string webp_path = reference_file("photo.webp", jpeg);  // named webp, JPEG inside
    const std::string base64 =
        image::base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(jpeg.data()), jpeg.size()));
    ASSERT_FALSE(provider->generate(request(config("gemini", "gemini-2.5-flash-image"), {webp_path, base64})));
    auto sent = bodies();
    ASSERT_EQ(sent.size(), 6u);
    // Both indexes count from zero, so attempt 6 of the comments below is 5 here. Part 0 is the
    // text, and the references start at index 1.
    auto part = [&](std::size_t attempt, std::size_t index) { return sent[attempt]["contents"][0]["parts"][index]; };
    // Attempts 3 and 4: within the side, still an RGBA PNG; attempt 5 shrinks.
    EXPECT_EQ(inline_header(part(2, 1)).width, 1200u);
    EXPECT_EQ(inline_header(part(2, 1)).channels, 4);
    EXPECT_EQ(inline_header(part(4, 1)).width, 1024u);
    EXPECT_EQ(inline_header(part(4, 1)).height, 683u);
    // Attempt 6: the bytes as loaded, typed by the source text.
    EXPECT_EQ(part(5, 1)["inlineData"]["mimeType"], "image/webp");
    EXPECT_EQ(part(5, 1)["inlineData"]["data"], base64);
    // Raw Base64 names no type, so the part is marked image/png although the bytes are JPEG.
    EXPECT_EQ(part(5, 2)["inlineData"]["mimeType"], "image/png");
    EXPECT_EQ(part(5, 2)["inlineData"]["data"], base64);
    // Unlike the ladder test, this request sets neither size nor ratio, and then imageConfig is
    // left out altogether.
    EXPECT_FALSE(sent[0]["generationConfig"].contains("imageConfig"));
}

// A local file sent as it is reaches the body in pieces; the text is the
// one its bytes give when held whole (here: the same bytes as raw Base64).
TEST_F(NewApiProviderTest, GenerateContentFileReferenceIsWrittenAsItsBytes) {
    const std::string png = png_of(300, 200);
    const std::string path = reference_file("whole.png", png);
    const std::string base64 =
        image::base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(png.data()), png.size()));
    const auto attempts = generate_content_attempts(true);
    for (const GenerateContentAttempt& attempt : {attempts[1], attempts.back()}) {
        SCOPED_TRACE(attempt.label);
        kit::InlineBody file_body({}, base::memory_wait_deadline());
        kit::InlineBody text_body({}, base::memory_wait_deadline());
        // The picture is listed twice, so the joint between two file parts is compared as well.
        auto from_file = write_generate_content_body(request(config("gemini"), {path, path}), attempt, "m", file_body);
        auto from_text =
            write_generate_content_body(request(config("gemini"), {base64, base64}), attempt, "m", text_body);
        ASSERT_TRUE(from_file) << from_file.error().text();
        ASSERT_TRUE(from_text) << from_text.error().text();
        EXPECT_EQ(**from_file, **from_text);
    }
}

TEST_F(NewApiProviderTest, GenerateContentStopsWhereTheTestSaysSo) {
    struct Row {
        const char* answer;
        int status;
        bool references;
        std::size_t requests;
    };
    // The count tells how far the ladder went: without references it has two steps, with one it
    // has six. A plain 400 Bad Request ends it at once, yet the same words with an nginx HTML page
    // move on. A 451 ends it too.
    const Row rows[] = {
        {R"({"error":{"message":"upstream_error"}})", 400, false, 2},
        // A 2xx is never sent again, whatever its message.
        {R"({"error":{"message":"upstream_error"}})", 200, true, 1},
        {R"({"error":{"message":"Content blocked by the safety system upstream_error"}})", 200, true, 1},
        {R"({"error":{"message":"upstream_error timed out"}})", 200, true, 1},
        {R"({"error":{"message":"400 Bad Request <html>nginx</html>"}})", 400, true, 6},
        {R"({"error":{"message":"400 Bad Request"}})", 400, true, 1},
        {R"({"error":{"message":"x"}})", 451, true, 1},
    };
    const std::string png = reference_file("r.png", png_of(10, 10));
    for (const Row& row : rows) {
        SCOPED_TRACE(row.answer);
        FakeGateway fake;
        fake.on_generate_content(Reply::json(row.answer, row.status));
        codec::Json settings = config("gemini", "gemini-2.5-flash-image", true);
        settings["endpoint_url"] = fake.endpoint();
        GenerateRequestDto dto = request(settings);
        dto.prompt = "   ";
        if (row.references) dto.reference_images = std::vector<std::string>{png};
        (void)provider->generate(dto);
        auto seen = fake.requests();
        EXPECT_EQ(seen.size(), row.requests);
        for (const auto& one : seen) {
            EXPECT_EQ(one.query, "async=true");
            // A blank prompt sends no text part.
            EXPECT_FALSE(codec::parse_json(one.body).value()["contents"][0]["parts"][0].contains("text"));
        }
    }
}

// The three tests guard separate moves: down the generateContent ladder, from chat to the edits
// form, and from chat to generateContent. One text may satisfy several, as unexpected end of JSON
// input does. Words for blocked content, a 451 or a timeout outweigh upstream_error in the same
// text.
TEST(NewApiFallbackTests, TextsThatMoveOn) {
    struct Row {
        const char* text;
        bool generate_content, image_compatibility, native_json;
    };
    const Row rows[] = {
        {"upstream_error", true, false, false},
        {"unexpected end of JSON input", true, true, true},
        {"Failed to extract image from upstream response", true, false, false},
        {"content_blocked upstream_error", false, false, false},
        {"NewAPI x request failed 451: upstream_error", false, false, false},
        {"upstream_error timed out", false, false, false},
        {"Invalid image_url format", false, true, false},
        {"image unsupported", false, true, false},
        {"multipart unsupported", false, false, true},
        {"form-data unsupported", false, false, true},
        {"upstream_error invalid json", true, false, true},
        {"Invalid JSON payload received. Unknown name", false, false, true},
        {"unable to parse number", false, false, true},
        {"model not found", false, false, false},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(is_generate_content_fallback_error(row.text), row.generate_content) << row.text;
        EXPECT_EQ(is_image_compatibility_error(row.text), row.image_compatibility) << row.text;
        EXPECT_EQ(is_native_json_fallback_error(row.text), row.native_json) << row.text;
    }
}

TEST_F(NewApiProviderTest, ImagesFallBackToChatOnlyWhenAllowed) {
    struct Row {
        const char* model;
        bool profile, async;
        Reply images;
        bool chat_expected;
    };
    // A refusal such as 404 or 402 may go on to chat, a timeout may not. Three settings each rule
    // the fallback out by themselves: the gpt-image-2 model, the same name as request_profile, and
    // async.
    const Row rows[] = {
        {"my-image-model", false, false, Reply::json(R"({"error":{"message":"model not found"}})", 404), true},
        // A 2xx is never followed by the fallback: it may carry the image
        // beside its message, made and charged for.
        {"my-image-model", false, false, Reply::json(R"({"error":{"message":"model not found"}})"), false},
        {"gpt-image-2", false, false, Reply::json(R"({"error":{"message":"model not found"}})", 404), false},
        {"my-image-model", true, false, Reply::json(R"({"error":{"message":"model not found"}})", 404), false},
        {"my-image-model", false, true, Reply::json(R"({"error":{"message":"model not found"}})", 404), false},
        {"my-image-model", false, false, Reply::json(R"({"error":{"message":"quota"}})", 402), true},
        {"my-image-model", false, false, Reply::json(R"({"error":{"message":"timed out"}})", 504), false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.model) + (row.profile ? " profile" : "") + (row.async ? " async" : ""));
        FakeGateway fake;
        fake.on_images_generations(row.images);
        // Chat is ready with an image in each row, so generate succeeds exactly when the fallback
        // was taken.
        fake.on_chat(FakeGateway::chat_answer(R"j("![x](https://cdn.example/c.png)")j"));
        codec::Json settings = config("openai-images", row.model, row.async);
        settings["endpoint_url"] = fake.endpoint();
        if (row.profile) settings["request_profile"] = "gpt-image-2";
        log::CapturedRecords captured;
        auto output = provider->generate(request(settings));
        EXPECT_EQ(output.has_value(), row.chat_expected);
        std::size_t chats = 0;
        for (const auto& seen : fake.requests()) chats += seen.path == "/v1/chat/completions";
        EXPECT_EQ(chats, row.chat_expected ? 1u : 0u);
        EXPECT_EQ(lines_at(captured, log::Level::Warn, "retrying via chat/completions fallback").size(),
                  row.chat_expected ? 1u : 0u);
    }
}

// A 2xx that carries its image beside a message ("success" for many
// gateways) was made and charged for: the image is kept and nothing is sent
// again, by the same format or another.
TEST_F(NewApiProviderTest, AnImageBesideAMessageIsKeptAndAskedForOnce) {
    FakeGateway fake;
    fake.on_images_generations(Reply::json(R"({"message":"success","data":[{"url":"https://cdn.example/i.png"}]})"));
    fake.on_chat(
        Reply::json(R"j({"msg":"success","choices":[{"message":{"content":"![x](https://cdn.example/c.png)"}}]})j"));
    for (const auto& [format, image] : {std::pair{"openai-images", "https://cdn.example/i.png"},
                                        std::pair{"openai-chat", "https://cdn.example/c.png"}}) {
        SCOPED_TRACE(format);
        codec::Json settings = config(format, "my-image-model");
        settings["endpoint_url"] = fake.endpoint();
        // The fake is shared by both formats, so requests are counted from here rather than from
        // zero.
        const std::size_t before = fake.requests().size();
        EXPECT_EQ(provider->generate(request(settings)), image);
        EXPECT_EQ(fake.requests().size(), before + 1);
    }
}

TEST_F(NewApiProviderTest, ChatFallsBackToEditsOrGenerateContent) {
    const std::string png = reference_file("r.png", png_of(6, 6));
    struct Row {
        const char* model;
        bool references;
        Reply chat;
        const char* next_path;  // nullptr: the chat outcome is the result
    };
    // The references choose where a refused chat request goes: with them to the edits form, even
    // for a gemini model whose message would also fit generateContent. The message must fit as
    // well: upstream_error alone leaves the refusal as the result. The last row is a 200 with no
    // choices, which is not followed up either.
    const Row rows[] = {
        {"my-image-model", true, Reply::json(R"({"error":{"message":"Invalid image_url format"}})", 400),
         "/v1/images/edits"},
        // A 2xx is never followed by another format, whatever message it holds.
        {"my-image-model", true, Reply::json(R"({"error":{"message":"Invalid image_url format"}})"), nullptr},
        {"my-image-model", false, Reply::json(R"({"error":{"message":"Invalid image_url format"}})", 400), nullptr},
        {"gemini-2.5-flash-image", false, Reply::json(R"({"error":{"message":"upstream_error invalid json"}})", 400),
         "/v1beta/models/"},
        {"gemini-2.5-flash-image", false, Reply::json(R"({"error":{"message":"upstream_error"}})", 400), nullptr},
        {"gemini-2.5-flash-image", true, Reply::json(R"({"error":{"message":"unexpected end of JSON input"}})", 400),
         "/v1/images/edits"},
        {"gemini-2.5-flash-image", false, Reply::json(R"({"choices":[]})"), nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.model);
        FakeGateway fake;
        // All three routes are ready to answer, so the path of the last request depends on the
        // provider's choice alone.
        fake.on_chat(row.chat);
        fake.on_images_edits(FakeGateway::image_url_answer("https://cdn.example/e.png"));
        fake.on_generate_content(FakeGateway::generate_content_answer("QUJD", "image/png"));
        codec::Json settings = config("openai-chat", row.model);
        settings["endpoint_url"] = fake.endpoint();
        (void)provider->generate(row.references ? request(settings, {png}) : request(settings));
        auto seen = fake.requests();
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen.front().path, "/v1/chat/completions");
        if (row.next_path == nullptr) {
            EXPECT_EQ(seen.back().path, "/v1/chat/completions");
        } else {
            EXPECT_TRUE(seen.back().path.starts_with(row.next_path)) << seen.back().path;
        }
    }
}

TEST_F(NewApiProviderTest, CallsSideBySideEachKeepOneWholeKey) {
    gateway.on_chat(FakeGateway::chat_answer(R"("words")"));
    // kKey comes first because the fixture has already stored it, and a caller may send it before
    // the first change.
    const std::vector<std::string> keys{kKey, "sk-second-key-00002", "sk-third-key-000003"};
    std::atomic<int> failures{0};
    std::vector<std::jthread> callers;
    // Four callers with five requests each make the 20 requests expected below; a request repeated
    // or lost would change the count.
    for (int t = 0; t < 4; ++t)
        callers.emplace_back([&] {
            for (int i = 0; i < 5; ++i)
                if (provider->generate(request(config("openai-chat"))) != "words") ++failures;
        });
    callers.emplace_back([&] {
        for (int i = 0; i < 30; ++i)
            ASSERT_TRUE(provider->set_api_key(keys[static_cast<std::size_t>(i) % keys.size()]));
    });
    // Destroying a jthread joins it, so the calls have ended before the counter and the recorded
    // requests are read.
    callers.clear();
    EXPECT_EQ(failures.load(), 0);
    const auto seen = gateway.requests();
    ASSERT_EQ(seen.size(), 20u);
    for (const auto& one : seen) {
        const std::string auth = one.header("Authorization").value_or("");
        // Which key a request carries depends on timing, so any of the three will do, but it must
        // be one of them whole.
        EXPECT_TRUE(std::ranges::any_of(keys, [&](const std::string& key) { return auth == "Bearer " + key; })) << auth;
    }
}

}  // namespace
}  // namespace quorvane::ai::newapi::newapi_provider_test
