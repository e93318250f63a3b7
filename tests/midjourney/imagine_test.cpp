/*
 * Runs the submit_midjourney_imagine command against scripted HTTP servers and checks its answer,
 * its error texts and the exact requests it sends. A call checks its arguments, reads the
 * references, offers them to /mj/submit/upload-discord-images and then posts the composed prompt
 * to /mj/submit/imagine. When that upload is refused, plain references travel as data URLs inside
 * the imagine body, while style references are uploaded file by file. Replies must be registered
 * with on() before the command runs, and the recorded requests are read back afterwards. Several
 * tests also watch the memory budget, or tell a refused task from one the service may already
 * hold.
 */
#include <atomic>

#include "base/memory_budget.hpp"
#include "command_fixture.hpp"
#include "image/base64.hpp"
#include "image/reference_check.hpp"
#include "net/paid_create.hpp"

namespace quorvane::midjourney::testing {
namespace {

using codec::Json;
using test::Reply;
using namespace std::string_literals;

// References must sniff as pictures: a PNG signature, a JPEG one and "JPG2".
constexpr const char* kPng = "data:image/png;base64,iVBORw0KGgo=";
constexpr const char* kJpeg = "data:image/jpeg;base64,/9j/SlBHMg==";

using ImagineTest = MidjourneyCommandTest;

// A style reference upload: one part "file" with these name, type and bytes.
void expect_style_file(const test::RecordedRequest& request, std::string_view file_name, std::string_view type,
                       const std::string& bytes) {
    const auto parts = test::read_multipart(request);
    // ASSERT_* returns from this helper alone, so after a failure the calling test runs on. These
    // two checks must come first because at(0) needs a part to exist.
    ASSERT_TRUE(parts);
    ASSERT_EQ(parts->size(), 1u);
    EXPECT_EQ(parts->at(0).name, "file");
    EXPECT_EQ(parts->at(0).file_name, file_name);
    EXPECT_EQ(parts->at(0).content_type, type);
    // Compared with == inside EXPECT_TRUE so that a mismatch prints the size and not the bytes,
    // which run to 3 MiB in one caller.
    EXPECT_TRUE(parts->at(0).bytes == bytes) << parts->at(0).bytes.size() << " bytes arrived";
}

// Pins the order of the checks: provider, key, then prompt. The first case has all three wrong and
// must name the provider; the second has a blank key and a blank prompt and must name the key. The
// provider is trimmed but its case counts, so " Comfly " is reported as "Comfly" and not taken for
// "comfly".
TEST_F(ImagineTest, ChecksComeBeforeAnyRequest) {
    const struct {
        Json extra;
        const char* error;
    } cases[] = {
        {{{"provider_id", " Comfly "}, {"api_key", " "}, {"prompt", " "}}, "unsupported Midjourney provider: Comfly"},
        {{{"api_key", "  "}, {"prompt", " "}}, "MJ API key is required"},
        {{{"prompt", " \t"}, {"reference_images", {kPng}}}, "prompt is required"},
        {{{"prompt", "x"}, {"advanced_params", "--stylize 5 --AR 3:2"}},
         "advanced_params must not include reserved option --ar"},
    };
    for (const auto& c : cases) EXPECT_EQ(commands.error("submit_midjourney_imagine", payload(c.extra)), c.error);
    // The blank-prompt case carries a valid picture, so a zero count also shows that no reference
    // is uploaded before the prompt has been checked.
    EXPECT_EQ(server.request_count(), 0u);
    // A null list is refused while the arguments are being parsed, before the command's own
    // checks. It is not treated as an empty list, unlike the null raw_mode in the next test, which
    // counts as not set.
    EXPECT_EQ(
        commands.error(
            "submit_midjourney_imagine",
            {{"payload",
              {{"provider_id", "comfly"}, {"api_key", "k"}, {"prompt", "x"}, {"reference_images", nullptr}}}}),
        "invalid args `payload` for command `submit_midjourney_imagine`: invalid type: null, expected a sequence");
}

TEST_F(ImagineTest, SubmitsTheComposedPromptAndAnswersTheTask) {
    server.on("POST", "/mj/submit/imagine",
              Reply::json(R"({"code":1,"result":1712345,"description":"Submit success"})"));
    // Each optional value here is at an edge: null raw_mode adds no flag, blank references count
    // as none, and a code that already starts with --p does not get a second one.
    const Json answer = commands.ok("submit_midjourney_imagine", payload({{"prompt", " a cat "},
                                                                          {"aspect_ratio", "1:1"},
                                                                          {"raw_mode", nullptr},
                                                                          {"reference_images", {" ", ""}},
                                                                          {"personalization_codes", {"--p abc"}}}));
    EXPECT_EQ(answer, Json::parse(R"({"taskId":"1712345","prompt":"a cat","finalPrompt":"a cat --ar 1:1 --p abc",
                                     "state":"Submit success"})"));
    // One request in total proves that the two blank references caused no upload call.
    ASSERT_EQ(server.request_count(), 1u);
    const auto request = server.requests().at(0);
    EXPECT_EQ(request.path, "/mj/submit/imagine");
    // base64Array is written even when it is empty, and the comparison is on the raw text, so a
    // change of key order or spacing fails here too.
    EXPECT_EQ(request.body, R"({"base64Array":[],"prompt":"a cat --ar 1:1 --p abc"})");
    EXPECT_EQ(request.header("Authorization"), "Bearer k-1");
    EXPECT_EQ(request.header("Content-Type"), "application/json");
}

// When the upload succeeds, the returned URLs go in front of the prompt in the order of the
// answer, and base64Array stays empty because the pictures need not be sent again.
TEST_F(ImagineTest, UploadedReferencesLeadThePrompt) {
    server.on("POST", "/mj/submit/upload-discord-images",
              Reply::json(R"({"result":["https://cdn/r1","https://cdn/r2"]})"));
    server.on("POST", "/mj/submit/imagine", Reply::json(R"({"result":{"id":"t-2"}})"));
    const Json answer = commands.ok("submit_midjourney_imagine",
                                    payload({{"prompt", "dog"}, {"reference_images", {kPng, "  ", kJpeg}}}));
    EXPECT_EQ(answer["finalPrompt"], "https://cdn/r1 https://cdn/r2 dog");
    EXPECT_EQ(answer["taskId"], "t-2");
    // The imagine reply has no description, and the state comes from there, so it is null and not
    // an empty string.
    EXPECT_EQ(answer["state"], nullptr);
    // Both pictures travel in one upload request, in the caller's order, with the blank entry
    // between them dropped.
    EXPECT_EQ(requests_to("/mj/submit/upload-discord-images").at(0).body,
              std::string(R"({"base64Array":[")") + kPng + R"(",")" + kJpeg + R"("]})");
    EXPECT_EQ(requests_to("/mj/submit/imagine").at(0).body,
              R"({"base64Array":[],"prompt":"https://cdn/r1 https://cdn/r2 dog"})");
}

// Covers the three kinds of source in one call: web address, local path and data URL. After the
// 500 the command still goes on to the imagine request, with the pictures moved into base64Array
// and the prompt left without URLs.
TEST_F(ImagineTest, RefusedUploadSendsTheReferencesAsDataUrlsInOrder) {
    // A web image without Content-Type and a local file with an upper-case extension.
    outside.on("GET", "/ref.img", Reply::bytes("WEB", ""));
    const auto local = env.root() / "ref.JPG";
    test::write_file(local, "\xff\xd8\xffLOCAL");
    server.on("POST", "/mj/submit/upload-discord-images", Reply::json(R"({"code":4})", 500));
    server.on("POST", "/mj/submit/imagine", Reply::json(R"({"result":"t-3"})"));
    const Json answer =
        commands.ok("submit_midjourney_imagine",
                    payload({{"prompt", "dog"},
                             {"reference_images", {std::string(kOutside) + "/ref.img", local.string() + " ", kPng}}}));
    EXPECT_EQ(answer["finalPrompt"], "dog");
    // The web picture has no type and is labelled image/png; the local one gets image/jpeg
    // although its extension is in upper case and its path ends in a space. The data URL passes
    // through unchanged.
    EXPECT_EQ(requests_to("/mj/submit/imagine").at(0).body,
              R"({"base64Array":["data:image/png;base64,V0VC","data:image/jpeg;base64,/9j/TE9DQUw=",")" +
                  std::string(kPng) + R"("],"prompt":"dog"})");
    // The outside host never sees the key.
    for (const auto& request : outside.requests()) EXPECT_FALSE(request.header("Authorization"));
}

// The references' data URLs are counted from before they are made until the
// body that carries them has been sent: on the upload and, when that is
// refused, on the imagine request itself.
TEST_F(ImagineTest, DataUrlsAreCountedUntilTheBodyIsSent) {
    const auto local = env.root() / "big.png";
    const std::string picture = "\x89PNG\r\n\x1a\n" + std::string(600'000, 'm');
    // Worked out: the picture has 8 + 600,000 = 600,008 bytes, which makes 200,003 groups of 4
    // characters, or 800,012. With the 22-character prefix that is 800,034, and twice that is
    // 1,600,068 bytes.
    test::write_file(local, picture);
    // The data URL in the tree and its copy in the body's text.
    const std::uint64_t counted = 2 * ("data:image/png;base64,"s.size() + (picture.size() + 2) / 3 * 4);
    std::uint64_t while_uploaded = 0;
    std::uint64_t while_submitted = 0;
    server.on("POST", "/mj/submit/upload-discord-images", [&](const test::RecordedRequest&) {
        while_uploaded = base::memory_budget_held();
        return Reply::json(R"({"code":4})", 500);
    });
    server.on("POST", "/mj/submit/imagine", [&](const test::RecordedRequest&) {
        while_submitted = base::memory_budget_held();
        return Reply::json(R"({"result":"t-4"})");
    });
    // Must be read before the command starts, since both the held amounts and the final release
    // are measured against it.
    const std::uint64_t before = base::memory_budget_held();
    const Json answer =
        commands.ok("submit_midjourney_imagine", payload({{"prompt", "dog"}, {"reference_images", {local.string()}}}));
    EXPECT_EQ(answer["taskId"], "t-4");
    // The handlers sample the budget while the command is still waiting for its reply, so
    // releasing the count before the body has been sent would fail here. The bound is a minimum,
    // because other memory may be counted at the same time.
    EXPECT_GE(while_uploaded, before + counted);
    EXPECT_GE(while_submitted, before + counted);
    // Looks for the whole encoded picture in the body, which shows that the amounts above belong
    // to a request that really carried it.
    EXPECT_NE(requests_to("/mj/submit/imagine")
                  .at(0)
                  .body.find(image::base64_encode(
                      std::span(reinterpret_cast<const std::uint8_t*>(picture.data()), picture.size()))),
              std::string::npos);
    // Exact equality: a count that is left behind, or released twice, shows up here.
    EXPECT_EQ(base::memory_budget_held(), before);
}

// The valid picture stands before the missing file, yet nothing is sent. So the references are all
// read before the first upload, and one bad entry stops the whole call.
TEST_F(ImagineTest, ReferenceThatCannotBeReadStopsTheCall) {
    server.on("POST", "/mj/submit/upload-discord-images", Reply::json(R"({"code":4})", 500));
    const auto missing = env.root() / "missing.png";
    EXPECT_EQ(commands.error("submit_midjourney_imagine",
                             payload({{"prompt", "dog"}, {"reference_images", {kPng, missing.string()}}})),
              "failed to read local image source " + missing.string() + ": No such file or directory (os error 2)");
    EXPECT_EQ(server.request_count(), 0u);
}

// Only pictures are uploaded: a process's environment, a device or a text
// file named like an image never leaves the machine.
TEST_F(ImagineTest, ReferencesThatAreNotPicturesAreNeverUploaded) {
    server.on("POST", "/mj/submit/upload-discord-images", Reply::json(R"({"code":4})", 500));
    const auto text = env.root() / "notes.png";
    test::write_file(text, "TOKEN=abc");
    // /dev/zero never ends, so reading it whole before judging it would not finish. The data URL
    // claims image/png and is refused all the same: the content decides, not the label or the file
    // name.
    for (const std::string& source : {std::string("/proc/self/environ"), std::string("/dev/zero"), text.string(),
                                      std::string("data:image/png;base64,VE9LRU49YWJj")}) {
        // Plain and style references take different upload routes, so each source has to be
        // refused on both.
        for (const char* field : {"reference_images", "style_reference_images"}) {
            EXPECT_EQ(commands.error("submit_midjourney_imagine", payload({{"prompt", "dog"}, {field, {source}}})),
                      image::not_an_image_text(source))
                << field;
        }
    }
    EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(ImagineTest, OversizedWebReferenceIsRefusedBeforeItsBody) {
    server.on("POST", "/mj/submit/upload-discord-images", Reply::json(R"({"code":4})", 500));
    // The declared length is one byte above the limit of 100 * 1024 * 1024 = 104,857,600, while
    // the body has just four bytes. The refusal can therefore come from the header alone.
    outside.on("GET", "/huge.png", Reply::bytes("tiny", "image/png").with_header("Content-Length", "104857601"));
    EXPECT_EQ(commands.error("submit_midjourney_imagine",
                             payload({{"prompt", "dog"}, {"reference_images", {std::string(kOutside) + "/huge.png"}}})),
              "failed to read downloaded image bytes: response larger than 104857600 bytes");
    EXPECT_EQ(requests_to("/mj/submit/imagine").size(), 0u);
}

// Style references are offered together first; after the 502 each goes to /v1/files on its own,
// and to /v1/upload if that fails. Replies for one path are served in the order they were
// registered, so the PNG gets s1 and the JPEG gets "busy", then s2 from the second address.
TEST_F(ImagineTest, StyleReferencesFallBackToFileUploads) {
    server.on("POST", "/mj/submit/upload-discord-images", Reply::json(R"({"message":"discord down"})", 502));
    server.on("POST", "/v1/files", Reply::json(R"({"url":"https://files/s1"})"));
    server.on("POST", "/v1/files", Reply::json(R"({"error":"busy"})", 500));
    server.on("POST", "/v1/upload", Reply::json(R"({"data":{"url":"https://files/s2"}})"));
    server.on("POST", "/mj/submit/imagine", Reply::json(R"({"result":"t-4"})"));
    const Json answer = commands.ok("submit_midjourney_imagine",
                                    payload({{"prompt", "owl"}, {"style_reference_images", {" ", kPng, kJpeg}}}));
    EXPECT_EQ(answer["finalPrompt"], "owl --sref https://files/s1 https://files/s2");

    const auto files = requests_to("/v1/files");
    // Two requests, since the JPEG was tried here as well before it moved on to /v1/upload.
    ASSERT_EQ(files.size(), 2u);
    expect_style_file(files[0], "mj-style-ref-1.png", "image/png", "\x89PNG\r\n\x1a\n");
    EXPECT_EQ(files[0].header("Authorization"), "Bearer k-1");
    const auto second = test::read_multipart(requests_to("/v1/upload").at(0));
    ASSERT_TRUE(second);
    // Numbering skips the blank first entry, so the JPEG is number 2 and not 3. The extension
    // follows the MIME type: image/jpeg gives jpg.
    EXPECT_EQ(second->at(0).file_name, "mj-style-ref-2.jpg");
    EXPECT_EQ(second->at(0).bytes, "\xff\xd8\xffJPG2");
}

// A style reference file is held counted while it is uploaded (its bytes
// are kept for the curl stand-in), sent whole, and let go after.
TEST_F(ImagineTest, AStyleReferenceFileIsCountedWhileItIsUploaded) {
    // Starts with the PNG signature so that the file passes as a picture, then grows to 3 << 20 =
    // 3,145,728 bytes. The letters repeat every 19 bytes, so swapping two neighbouring blocks of a
    // power-of-two size would change the content.
    std::string picture = "\x89PNG\r\n\x1a\n";
    while (picture.size() < (std::size_t{3} << 20)) picture += static_cast<char>('a' + picture.size() % 19);
    const auto path = env.root() / "style.png";
    test::write_file(path, picture);
    const std::uint64_t before = base::memory_budget_held();
    std::atomic<std::uint64_t> held_while_sent{0};
    server.on("POST", "/mj/submit/upload-discord-images", Reply::json(R"({"code":4})", 500));
    server.on("POST", "/v1/files", [&](const test::RecordedRequest&) {
        held_while_sent = base::memory_budget_held();
        return Reply::json(R"({"url":"https://files/s1"})");
    });
    server.on("POST", "/mj/submit/imagine", Reply::json(R"({"result":"t-5"})"));
    const Json answer =
        commands.ok("submit_midjourney_imagine", payload({{"prompt", "owl"}, {"style_reference_images", {path}}}));
    EXPECT_EQ(answer["finalPrompt"], "owl --sref https://files/s1");
    // A file upload sends the raw bytes, so the expected minimum is the file size once, without
    // the base64 growth that data URLs have.
    EXPECT_GE(held_while_sent.load(), before + picture.size());
    EXPECT_EQ(base::memory_budget_held(), before);
    const auto files = requests_to("/v1/files");
    ASSERT_EQ(files.size(), 1u);
    expect_style_file(files[0], "mj-style-ref-1.png", "image/png", picture);
}

TEST_F(ImagineTest, StyleReferenceFailures) {
    server.on("POST", "/mj/submit/upload-discord-images", Reply::json(R"({"code":4})", 500));
    server.on("POST", "/v1/files", Reply::json(R"({"message":"first refused"})", 500));
    server.on("POST", "/v1/upload", Reply::json(R"({"ok":true})"));
    // The first address failed with "first refused", but the error reported is that of the last
    // address tried. A 2xx without a url counts as a failure and quotes the body.
    EXPECT_EQ(
        commands.error("submit_midjourney_imagine", payload({{"prompt", "owl"}, {"style_reference_images", {kPng}}})),
        R"(style reference upload via https://api.comfly.example/v1/upload did not return url: {"ok":true})");
    server.on("POST", "/v1/upload", Reply::json(R"([1])", 404));
    server.on("POST", "/v1/upload", Reply::json(R"([1])", 404));
    EXPECT_EQ(
        commands.error("submit_midjourney_imagine", payload({{"prompt", "owl"}, {"style_reference_images", {kPng}}})),
        "style reference upload failed via https://api.comfly.example/v1/upload with status 404 Not Found: [1]");
    // The bytes here do pass as a picture; it is the space in the declared type that fails, when
    // the type is set on the upload part.
    EXPECT_EQ(commands.error(
                  "submit_midjourney_imagine",
                  payload({{"prompt", "owl"}, {"style_reference_images", {"data:image/png bad;base64,iVBORw0KGgo="}}})),
              R"(failed to set upload mime type: "image/png bad" is not a MIME type (type/subtype))");
    // Covers all three calls above: a failed style reference ends the command and is not dropped
    // from the prompt.
    EXPECT_EQ(requests_to("/mj/submit/imagine").size(), 0u);
}

TEST_F(ImagineTest, AnswerJudging) {
    // A 4xx, or a 2xx whose code refuses, says nothing was taken; after a
    // 5xx, or a 2xx that names no task or cannot be read, the service may hold it.
    const auto unclear = [](std::string_view why) {
        // Builds the expected text with the shared helper, so the cases pin which answers count as
        // unclear and leave the wording to net.
        return net::create_may_have_been_taken("Midjourney imagine task", why);
    };
    const struct {
        Reply reply;
        std::string error;
    } cases[] = {
        {Reply::json(R"({"description":"quota exceeded"})", 403), "quota exceeded"},
        {Reply::json(R"({"code":9})", 500),
         unclear(R"(Midjourney imagine request via comfly failed with status 500 Internal Server Error: {"code":9})")},
        {Reply::json(R"({"code":1,"result":{"x":1}})"),
         unclear(R"(Midjourney imagine response missing task id: {"code":1,"result":{"x":1}})")},
        {Reply::json(R"({"code":24,"description":"banned prompt"})"), "banned prompt"},
        {Reply::text("<html>"),
         unclear("failed to parse Midjourney response JSON: expected value at line 1 column 1. Response: <html>")},
        {Reply::text("<html>", 404),
         "failed to parse Midjourney response JSON: expected value at line 1 column 1. Response: <html>"},
    };
    // Status and body are judged together. The same "<html>" is unclear with a 2xx but a plain
    // error with 404, and code 24 with a 2xx is a plain refusal, while code 1 without a usable id
    // is unclear.
    for (const auto& c : cases) {
        server.on("POST", "/mj/submit/imagine", c.reply);
        EXPECT_EQ(commands.error("submit_midjourney_imagine", payload({{"prompt", "x"}})), c.error);
    }
}

TEST_F(ImagineTest, LostSubmissionIsNotResentAndNamesTheUploadFailure) {
    test::RecordingExecutable curl(env.root() / "bin", "curl", "exit 99\n");
    programs.use(curl.path());
    server.on("POST", "/mj/submit/upload-discord-images", Reply::json(R"({"code":4})", 500));
    // The request arrives but its connection is dropped without an answer, so the client cannot
    // tell whether a task was created.
    server.on("POST", "/mj/submit/imagine", Reply::drop());
    const std::string error =
        commands.error("submit_midjourney_imagine", payload({{"prompt", "x"}, {"reference_images", {kPng}}}));
    // The connection was lost after the request left: the service may hold the task.
    EXPECT_TRUE(
        error.starts_with("submission_unknown: Midjourney imagine task may have been taken and paid for ("
                          "failed to submit Midjourney imagine task via "
                          "https://api.comfly.example/mj/submit/imagine: "))
        << error;
    // The refused upload did not stop the call, so its reason is added after " | " once the
    // submission fails as well.
    EXPECT_TRUE(error.ends_with(
        R"( | reference upload fallback failed: upload Midjourney reference images failed with status 500 Internal Server Error: {"code":4})"))
        << error;
    EXPECT_EQ(error.find("curl fallback"), std::string::npos) << error;
    EXPECT_TRUE(curl.calls().empty());
    // Sending again could create and charge for a second task, so exactly one request may arrive.
    EXPECT_EQ(requests_to("/mj/submit/imagine").size(), 1u);
}

}  // namespace
}  // namespace quorvane::midjourney::testing
