/*
 * Checks the bltcy image provider in layers, from pure functions up to whole exchanges. The first
 * tests feed JSON, text and requests to the functions that read answers, find image links and
 * build bodies, forms and reference bytes. The BltcyFlow tests then run generate against a fake
 * server: a request goes to the chat, generations or edits path by model, and an answer that names
 * a task is polled until it yields an image or an error. Pauses between polls go through a
 * counting sleeper that has to outlive the provider. Results and errors are compared as text, so
 * wording and order of precedence are part of what is fixed here.
 */
#include "ai/providers/bltcy/bltcy_provider.hpp"

#include <atomic>
#include <fstream>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "ai/providers/bltcy/bltcy_answers.hpp"
#include "ai/providers/bltcy/bltcy_requests.hpp"
#include "ai/providers/kit/exchange.hpp"
#include "ai/providers/provider_list.hpp"
#include "base/memory_budget.hpp"
#include "codec/kept.hpp"
#include "codec/value.hpp"
#include "image/base64.hpp"
#include "image_provider_support.hpp"
#include "log/log.hpp"
#include "support/captured_records.hpp"
#include "support/multipart.hpp"
#include "support/temp_dir.hpp"
#include "text_provider_fixture.hpp"

namespace quorvane::ai::bltcy {
namespace {

using namespace std::chrono_literals;
using ai::testing::image_request;
using test::Reply;
using Mode = MarkdownLinkMode;

// A text that does not parse marks the test as failed but yields a null value, so the remaining
// rows still run.
codec::Json json(std::string_view text) {
    auto parsed = codec::parse_json(text);
    EXPECT_TRUE(parsed) << text;
    return parsed ? *parsed : codec::Json();
}

// What a streamed part sends, from its first byte.
std::string streamed_part_bytes(net::MultipartSource& source) {
    // Not every source has a rewind, so it is called only where present; it lets a source that was
    // already read be read again from the start.
    if (source.rewind) {
        EXPECT_TRUE(source.rewind());
    }
    std::string out;
    while (true) {
        // An empty piece marks the end. A failed read ends the loop too, and then shows up as
        // bytes missing from the comparison.
        auto piece = source.read();
        if (!piece || piece->empty()) break;
        out += *piece;
    }
    return out;
}

// Folds error, task and result into one string, so a table row can state the kind and the text
// together.
std::string outcome(const Result<BltcyAnswer>& read) {
    if (!read) return read.error().text();
    return (read->kind == BltcyAnswer::Kind::Task ? "task " : "result ") + read->text;
}

// A step has three outcomes: an error ends the wait, an empty value means poll again, and a filled
// one is the image.
std::string outcome(const kit::PollStep<std::string>& step) {
    if (!step) return step.error().text();
    return *step ? "image " + **step : "running";
}

// A name is claimed either by the "bltcy/" prefix, whatever follows it, or by matching a listed
// model without that prefix.
TEST(BltcyModels, TableAndClaims) {
    BltcyProvider provider;
    EXPECT_EQ(provider.list_models(),
              (std::vector<std::string>{"bltcy/nano-banana-2-4k", "bltcy/gemini-3.1-flash-image-preview-4k",
                                        "bltcy/gpt-image-2", "bltcy/gpt-5.4-2026-03-05"}));
    // "bltcy/" with nothing after it is still claimed, and "bltcy/anything" shows that the table
    // does not limit prefixed names.
    for (const char* model : {"bltcy/gpt-image-2", "bltcy/", "gpt-image-2", "nano-banana-2-4k", "bltcy/anything"})
        EXPECT_TRUE(provider.supports_model(model)) << model;
    // Names are compared exactly: upper case, a trailing blank, an unlisted bare name and a prefix
    // without its slash are all refused.
    for (const char* model : {"BLTCY/gpt-image-2", "gpt-image-2 ", "nano-banana-pro", "bltcy"})
        EXPECT_FALSE(provider.supports_model(model)) << model;
    EXPECT_TRUE(provider.supports_resumable_tasks());
    EXPECT_TRUE(provider.is_resumable_request(image_request("bltcy/gpt-image-2")));
    // Unlike the claims above, this test ignores case and accepts something in front of a slash,
    // but a suffix such as "-vip" makes it a different model.
    for (const auto& [model, gpt] : {std::pair{"gpt-image-2", true},
                                     {"GPT-Image-2", true},
                                     {"x/gpt-image-2", true},
                                     {"gpt-image-2-vip", false},
                                     {"nano-banana-2-4k", false}})
        EXPECT_EQ(is_bltcy_gpt_image_2_model(model), gpt) << model;
}

// One answer may hold an image, a text, a task id and a message at once; the rows fix which of
// them wins.
TEST(BltcyAnswers, InterpretationOrder) {
    // Images and texts come before task ids, so `"text":"plain"` beats `"task_id":"t"`, and
    // `data.task_id` beats a plain `id`. A blank `url` falls through to `b64_json`, which is
    // wrapped as a PNG data URL. A numeric `task_id` names no task. When nothing is found the
    // answer is quoted with its keys sorted, so `b` before `a` comes out as `a` before `b`.
    const std::pair<const char*, const char*> rows[] = {
        // An image or a named task was taken, whatever message stands beside
        // it; only an answer with neither fails on its message.
        {R"({"error":{"message":" quota "},"data":[{"url":"https://i/1.png"}]})", "result https://i/1.png"},
        {R"({"message":"ok","data":[{"url":"https://i/1.png"}]})", "result https://i/1.png"},
        {R"({"code":0,"msg":"success","data":{"task_id":"t-1"}})", "task t-1"},
        {R"({"message":"success","id":"t-4"})", "task t-4"},
        {R"({"error":{"message":" quota "}})", "Provider error: quota"},
        {R"({"data":{"fail_reason":"nsfw"}})", "Provider error: nsfw"},
        {R"({"error":{"message":"  "},"choices":[{"message":{"refusal":"no"}}]})", "Provider error: no"},
        // A chat completion's id names no task: its refusal stays one.
        {R"({"id":"chatcmpl-1","choices":[{"message":{"refusal":"no"}}]})", "Provider error: no"},
        {R"({"data":[{"url":" https://i/1.png "}]})", "result https://i/1.png"},
        {R"({"data":[{"url":"","b64_json":"QUJD"}]})", "result data:image/png;base64,QUJD"},
        {R"({"data":{"data":{"data":[{"url":"https://deep"}]}}})", "result https://deep"},
        {R"({"result":{"image_urls":["https://r"]},"data":[{"b64_json":"QQ=="}]})", "result https://r"},
        {R"({"choices":[{"message":{"images":[{"b64_json":"QQ=="}]}}]})", "result data:image/png;base64,QQ=="},
        {R"j({"choices":[{"message":{"content":"![cat](https://i/c.png)"}}]})j", "result https://i/c.png"},
        {R"j({"choices":[{"message":{"content":"see [x](ftp://h/a)"}}]})j", "result see [x](ftp://h/a)"},
        {R"({"choices":[{"message":{"content":"Your image is at https://i/a.png."}}]})", "result https://i/a.png"},
        {R"({"choices":[{"message":{"content":"https://i/a.png\nmore words"}}]})",
         "result https://i/a.png\nmore words"},
        {R"({"choices":[{"message":{"content":[{"text":" a "},{"text":"b"}]}}]})", "result a\nb"},
        {R"({"choices":[{"message":{"content":[{"text":"a"},{"image_url":"https://p"}]}}]})", "result https://p"},
        {R"({"choices":[{"message":{"content":[{"image_url":{"url":" "}},{"image_base64":"QQ=="}]}}]})",
         "result data:image/png;base64,QQ=="},
        {R"({"choices":[{"message":{"content":[{"b64_json":"QQ==","image_base64":"Qg=="}]}}]})",
         "result data:image/png;base64,QQ=="},
        {R"({"choices":[{"text":"plain"}],"task_id":"t"})", "result plain"},
        {R"({"output":{"text":"out"}})", "result out"},
        {R"({"task_id":" t1 "})", "task t1"},
        {R"({"data":{"task_id":"t2"},"id":"t3"})", "task t2"},
        {R"({"id":"t3"})", "task t3"},
        {R"({"task_id":7})", "Provider error: 柏拉图 AI response did not include image data: {\"task_id\":7}"},
        {R"({"b":1,"a":[]})", "Provider error: 柏拉图 AI response did not include image data: {\"a\":[],\"b\":1}"},
    };
    for (const auto& [answer, expected] : rows)
        EXPECT_EQ(outcome(interpret_bltcy_answer(json(answer))), expected) << answer;
}

// An answer over the size read whole is read for its kept values only: it
// must be read as the whole answer is, nulls and repeated keys included (a
// chat completion whose choices are null names no task by its id).
TEST(BltcyAnswers, ALargeAnswerIsReadAsTheWholeAnswerIs) {
    // Members without their braces, so the same text can be placed in a small object and in a
    // padded one.
    const char* const answers[] = {
        R"("choices":null,"id":"chatcmpl-1","message":"no")",
        R"("choices":null,"id":"chatcmpl-1","error":{"message":"quota"})",
        R"("data":[{"url":"https://i/1.png"}],"data":null,"message":"refused")",
        R"("data":null,"data":{"task_id":"t-2"})",
        R"("choices":[{"message":{"content":"https://i/a.png"}}],"choices":1,"id":"chatcmpl-2","msg":"no")",
        R"("task_id":{"x":1},"task_id":"t-3")",
    };
    // The array alone reaches the size limit before the members are added, which forces the large
    // answer down the path that keeps selected values.
    std::string pad = "[0";
    while (pad.size() < codec::kWholeTreeTextBytes) pad += ",7";
    pad += "]";
    for (const char* members : answers) {
        const std::string small = std::string("{") + members + "}";
        const std::string large = std::string("{\"pad\":") + pad + "," + members + "}";
        // bltcy_answer_values names what is kept; a value the interpreter reads but that list
        // lacks would make the two outcomes differ.
        auto kept = kit::parse_answer(large, bltcy_answer_values());
        ASSERT_TRUE(kept) << members;
        // Compares the two readings with each other instead of with a fixed text, so the small
        // answer defines what is right.
        EXPECT_EQ(outcome(interpret_bltcy_answer(*kept)), outcome(interpret_bltcy_answer(json(small)))) << members;
    }
}

// The search tries a text that is itself an address, then a Markdown image, then a Markdown link,
// then a bare address inside the text.
TEST(BltcyAnswers, UrlsInText) {
    const std::pair<const char*, std::optional<std::string>> texts[] = {
        {"   ", std::nullopt},
        {" data:image/png;base64,QQ== tail", "data:image/png;base64,QQ== tail"},
        {"look ![a](https://i/a.png) and [b](https://i/b.png)", "https://i/a.png"},
        {"look [b]( https://i/b.png ) and ![a](ftp://x)", "https://i/b.png"},
        {"[first](https://i/f.png)", "https://i/f.png"},
        {"text (https://i/x.png), more", "https://i/x.png"},
        {"<https://i/y.png>", "https://i/y.png"},
        {"\"http://q\" and https://later", "http://q"},
        {"x data:,.", "data:"},
        {"no url here", std::nullopt},
        {"[](", std::nullopt},
    };
    for (const auto& [text, url] : texts) EXPECT_EQ(find_bltcy_image_url_in_text(text), url) << text;

    // Image mode needs the "!" before the bracket. A link with a target that is not accepted is
    // skipped and the search goes on, so the ftp link gives way to "data:y". The cut-off inputs,
    // such as "ab[" and "a[b](", have to end in nullopt without reading past the end.
    const std::tuple<const char*, Mode, std::optional<std::string>> links[] = {
        {"[a](https://x)", Mode::Link, "https://x"},
        {"[a](https://x)", Mode::Image, std::nullopt},
        {"![a](https://x)", Mode::Image, "https://x"},
        {"[a](ftp://x) [b](data:y)", Mode::Link, "data:y"},
        {"[](h", Mode::Link, std::nullopt},
        {"a[b](", Mode::Link, std::nullopt},
        {"a[](x)", Mode::Link, std::nullopt},
        {"ab[", Mode::Link, std::nullopt},
        {"x[ab](http://z)", Mode::Link, "http://z"},
    };
    for (const auto& [text, mode, url] : links) EXPECT_EQ(find_bltcy_markdown_link_url(text, mode), url) << text;
}

// An image ends the wait even under the status FAILED. Without one, a finished status is an error,
// a failed status reports the service's reason, and a known running status keeps waiting whatever
// its message says.
TEST(BltcyAnswers, PollAnswers) {
    // `data.status` is read before the outer `status`, so "Done" beats "RUNNING". The unknown
    // status "waiting" counts as running until a message comes with it; then that message becomes
    // the error. An empty object is still running, and a failure without a reason names its status
    // in capitals.
    const std::pair<const char*, const char*> rows[] = {
        {R"({"status":"FAILED","message":"m","data":[{"url":"https://i"}]})", "image https://i"},
        {R"({"status":"succeeded"})",
         "Provider error: 柏拉图 AI task completed but response did not include image data"},
        {R"({"data":{"status":"Done"},"status":"RUNNING"})",
         "Provider error: 柏拉图 AI task completed but response did not include image data"},
        {R"({"status":"failure","fail_reason":"blocked"})", "Task failed: blocked"},
        {R"({"status":"failure"})", "Task failed: 柏拉图 AI task failed with status FAILURE"},
        {R"({"status":"cancelled","msg":" stop "})", "Task failed: stop"},
        {R"({"status":"in_progress","msg":"still"})", "running"},
        {R"({"status":"waiting"})", "running"},
        {R"({"status":"waiting","msg":"bad key"})", "Provider error: bad key"},
        {R"({})", "running"},
        {R"({"status":7,"detail":"x"})", "Provider error: x"},
    };
    for (const auto& [answer, expected] : rows)
        EXPECT_EQ(outcome(read_bltcy_poll_answer(json(answer))), expected) << answer;
    // A blank inner status is treated as missing, so the outer one is used, in upper case.
    EXPECT_EQ(read_bltcy_task_status(json(R"({"data":{"status":" "},"status":"queued"})")), "QUEUED");
}

TEST(BltcyRequests, GenerationsAndChatBodies) {
    // The helper's request asks for 2K at 16:9, which becomes 2048x1152, as 2048 * 9 / 16 = 1152.
    // The key order in the expected text is alphabetical.
    GenerateRequestDto request = image_request("bltcy/gpt-image-2", "a \"cat\"");
    EXPECT_EQ(
        codec::write_json(build_bltcy_generations_body("gpt-image-2", request)),
        R"({"model":"gpt-image-2","prompt":"a \"cat\"","quality":"auto","response_format":"url","size":"2048x1152"})");
    // A size with no known pixel value is sent as null instead of being guessed. The quality is
    // trimmed and put in lower case, while the model name keeps the case it came in.
    request.size = "8k";
    request.extra_params.emplace()["quality"] = " HIGH";
    EXPECT_EQ(codec::write_json(build_bltcy_generations_body("GPT-Image-2", request)),
              R"({"model":"GPT-Image-2","prompt":"a \"cat\"","quality":"high","response_format":"url","size":null})");

    // The chat body has no fields for size and ratio, so they are added to the prompt as a
    // sentence. Blank values are left out, and with both blank the prompt goes out untouched. The
    // hints are trimmed, but the prompt keeps its leading blank.
    const std::tuple<std::string, std::string, std::string> hints[] = {
        {" 1K ", "1:1", " draw a cat\n\nPreferred size: 1K. Preferred aspect ratio: 1:1."},
        {"", "", " draw a cat"},
        {"auto", " ", " draw a cat\n\nPreferred size: auto."},
        {"", "16:10", " draw a cat\n\nPreferred aspect ratio: 16:10."},
    };
    for (const auto& [size, ratio, text] : hints) {
        GenerateRequestDto chat = image_request("bltcy/x", " draw a cat");
        chat.size = size;
        chat.aspect_ratio = ratio;
        EXPECT_EQ(bltcy_chat_message_text(chat), text) << size << "/" << ratio;
    }

    test::TempDir dir;
    const std::string webp = (dir.path() / "ref.WebP").string();
    // The length of 14 keeps the zero bytes: 4 for "RIFF", 4 zeros, 4 for "WEBP" and 2 more. The
    // mixed-case extension has to give the type image/webp all the same.
    std::ofstream(webp, std::ios::binary) << std::string_view("RIFF\0\0\0\0WEBPAB", 14);
    GenerateRequestDto chat = image_request("bltcy/some-model", "p");
    // With size and ratio both empty, the text part of the message stays exactly "p".
    chat.size.clear();
    chat.aspect_ratio.clear();
    chat.reference_images = std::vector<std::string>{" https://web/a.png ", webp, "data:x"};
    // The body is built and then written through the same InlineBody, so it has to live until
    // write() has returned.
    kit::InlineBody counted({}, base::memory_wait_deadline());
    auto body = build_bltcy_chat_body("some-model", chat, counted);
    ASSERT_TRUE(body) << body.error().text();
    auto text = counted.write(*body);
    ASSERT_TRUE(text) << text.error().text();
    // The prompt comes first and the references follow in their order. The web address is trimmed
    // and passed on, the file becomes a data URL, and a source starting with "data:" is not
    // examined further.
    EXPECT_EQ(
        **text,
        R"({"messages":[{"content":[{"text":"p","type":"text"},)"
        R"({"image_url":{"url":"https://web/a.png"},"type":"image_url"},)"
        R"({"image_url":{"url":"data:image/webp;base64,UklGRgAAAABXRUJQQUI="},"type":"image_url"},)"
        R"({"image_url":{"url":"data:x"},"type":"image_url"}],"role":"user"}],"model":"some-model","stream":false})");
    // One blank reference after three good ones fails the whole body instead of being dropped.
    chat.reference_images->push_back(" ");
    kit::InlineBody blank({}, base::memory_wait_deadline());
    EXPECT_EQ(build_bltcy_chat_body("some-model", chat, blank).error().text(),
              "Invalid request: image source is empty");
}

// The order of the parts matters to these checks: the fields come first and the images last, in
// the order of the references.
TEST(BltcyRequests, EditForms) {
    test::TempDir dir;
    const std::string png = (dir.path() / "a.png").string();
    std::ofstream(png, std::ios::binary) << ai::testing::picture("PNG");
    // Writes a file part as name(file,type) and a field as name=value, so a single string shows
    // order, names and types.
    auto names = [](const net::StreamedForm& form) {
        std::string out;
        for (const auto& [part, source] : form.parts)
            out += part.name +
                   (part.file_name ? "(" + *part.file_name + "," + *part.content_type + ")" : "=" + part.data) + ";";
        return out;
    };
    GenerateRequestDto request = image_request("bltcy/gpt-image-2");
    // A file on disk and a decoded data URL, to cover both kinds of source within one form. The
    // file names are numbered from 1, and their extensions follow the image types.
    request.reference_images = std::vector<std::string>{png, "data:image/jpeg;base64,QUJD"};
    auto form = build_bltcy_edit_form("gpt-image-2", request);
    ASSERT_TRUE(form) << form.error().text();
    EXPECT_EQ(names(*form),
              "prompt=a cat;model=gpt-image-2;response_format=url;size=2048x1152;quality=auto;"
              "image(image_1.png,image/png);image(image_2.jpg,image/jpeg);");
    // Five fields come first (prompt, model, response_format, size, quality), so the two images
    // stand at index 5 and 6.
    EXPECT_EQ(streamed_part_bytes(*form->parts[5].source), ai::testing::picture("PNG"));
    EXPECT_EQ(streamed_part_bytes(*form->parts[6].source), "ABC");

    // The last column is what stands between response_format and the image. A model whose name
    // already carries a size, such as "model-2K", gets no image_size even when 1K is asked for,
    // while "gemini-x" turns " 2k " into "2K". A ratio is sent only in an exact, known form, so "
    // 16:9" and "16:10" vanish. An unknown size leaves gpt-image-2 with its quality alone.
    const std::tuple<std::string, std::string, std::string, std::string> rows[] = {
        {"nano-banana-2-4k", "4K", "16:9", "aspect_ratio=16:9;"},
        {"nano-banana-2-4k", "4K", " 16:9", ""},
        {"nano-banana-2-4k", "", "16:10", ""},
        {"gemini-x", " 2k ", "21:9", "image_size=2K;aspect_ratio=21:9;"},
        {"model-2K", "1K", "", ""},
        {"gpt-image-2", "8k", "1:1", "quality=auto;"},
    };
    for (const auto& [model, size, ratio, middle] : rows) {
        GenerateRequestDto edit = image_request("bltcy/" + model);
        edit.size = size;
        edit.aspect_ratio = ratio;
        edit.reference_images = std::vector<std::string>{"data:image/png;base64,QQ=="};
        auto built = build_bltcy_edit_form(model, edit);
        ASSERT_TRUE(built) << model;
        EXPECT_EQ(names(*built),
                  "prompt=a cat;model=" + model + ";response_format=url;" + middle + "image(image_1.png,image/png);")
            << model << " " << size << " " << ratio;
    }
    // clear() leaves the list present but empty, which is refused the same way as a request that
    // has no references.
    request.reference_images->clear();
    EXPECT_EQ(build_bltcy_edit_form("gpt-image-2", request).error().text(),
              "Invalid request: 柏拉图 AI 香蕉Pro requires at least one reference image");
}

// A source is tried as a web address, a base64 data URL, a file URL, a path or raw base64, and the
// error tells which reading it ended in.
TEST(BltcyReferences, SourcesExtensionsAndPaths) {
    test::TempDir dir;
    // The blank in the folder name is there to be written as %20 in the file URL, and as it stands
    // in the plain path.
    const std::filesystem::path spaced = dir.path() / "My Images";
    std::filesystem::create_directories(spaced);
    std::ofstream(spaced / "a.png", std::ios::binary) << ai::testing::picture("IMG");
    // An image extension on plain text: the file is judged by its content, so this one has to be
    // refused.
    std::ofstream(dir.path() / "notes.png", std::ios::binary) << "dear diary";
    // 260 characters of base64 without a data prefix decode to 260 / 4 * 3 = 195 bytes.
    const std::string raw(260, 'A');
    // A data URL without the base64 mark is not decoded but taken for a path, hence the
    // missing-file error. The upper-case scheme also ends up as a path. Web addresses that can be
    // fetched have a test of their own, because they need the server.
    const std::pair<std::string, std::string> rows[] = {
        {"  ", "Invalid request: image source is empty"},
        {"data:image/png;base64,QUJD", "ABC"},
        {"data:image/png;base64,QUJ", "Invalid request: invalid base64 payload:"},
        {"data:image/png,QUJD", "Invalid request: failed to read path \"data:image/png,QUJD\": No such file"},
        {"file://" + dir.path().string() + "/My%20Images/a.png", ai::testing::picture("IMG")},
        {" " + (spaced / "a.png").string() + " ", ai::testing::picture("IMG")},
        {(dir.path() / "notes.png").string(), "Invalid request: failed to read path \"" +
                                                  (dir.path() / "notes.png").string() +
                                                  "\": Reference image is not an image"},
        {(dir.path() / "missing.png").string(), "Invalid request: failed to read path \"" +
                                                    (dir.path() / "missing.png").string() +
                                                    "\": No such file or directory (os error 2)"},
        {"HTTPS://x/y.png", "Invalid request: failed to read path \"HTTPS://x/y.png\""},
    };
    for (const auto& [source, expected] : rows) {
        auto bytes = load_bltcy_reference_bytes(source);
        std::string got = bytes ? std::string(bytes->bytes.begin(), bytes->bytes.end()) : bytes.error().text();
        // Compared by prefix because several rows stop before the detailed reason at the end of
        // the message.
        EXPECT_TRUE(got.starts_with(expected)) << source << " gave " << got;
    }
    EXPECT_EQ(load_bltcy_reference_bytes(raw)->bytes.size(), 195u);

    // The type in a data URL or the ending of a path decides, in any case, with JPEG shortened to
    // jpg. An ending that is unknown, absent or followed by a query falls back to png.
    const std::pair<const char*, const char*> extensions[] = {
        {" DATA:image/JPG;base64,x", "jpg"},
        {"data:image/avif;base64,x", "avif"},
        {"/p/a.JPEG", "jpg"},
        {"file:///C:/x/b.gif", "gif"},
        {"https://h/a.webp?x=1", "png"},
        {"/p/noext", "png"},
        {"/p/a.tiff", "png"},
    };
    for (const auto& [source, extension] : extensions)
        EXPECT_EQ(bltcy_reference_extension(source), extension) << source;
    // The slash before a drive letter is dropped, so the result is a usable Windows path.
    EXPECT_EQ(bltcy_file_url_to_path("file:///C:/My%20Images/a.png"), "C:/My Images/a.png");
    EXPECT_EQ(bltcy_file_url_to_path("file://file:///tmp/%FF.png"), "/tmp/%FF.png");
}

// Sends the bltcy origin to the fake server and counts the pauses between polls, so a test can
// check how long a wait would have been.
class BltcyFlow : public ai::testing::FakeServiceFixture {
protected:
    void SetUp() override { route_to_fake({net::service_origin::bltcy}); }
    // Each call builds a separate provider on the same sleeper, so the pauses of several providers
    // in one test add up.
    std::unique_ptr<BltcyProvider> keyed(std::string key = "blt-key") {
        auto provider = std::make_unique<BltcyProvider>(sleeper);
        (void)provider->set_api_key(std::move(key));
        return provider;
    }
    // A fixture member, so it outlives the providers that the tests create on top of it.
    ai::testing::CountingSleeper sleeper;
};

TEST_F(BltcyFlow, GenerationsAnswerWithTaskIsPolledUntilAnImage) {
    // The id holds a slash, a blank and a question mark, which would change the address unless
    // they are percent-encoded.
    server.on("POST", "/v1/images/generations", Reply::json(R"({"task_id":"t/1 ?"})"));
    // The three poll answers are served in turn. The second carries a message beside a running
    // status, which must not end the wait.
    server.on("GET", "/v1/images/tasks/*", Reply::json(R"({"data":{"status":"PENDING"}})"));
    server.on("GET", "/v1/images/tasks/*", Reply::json(R"({"status":"queued","message":"in line"})"));
    server.on("GET", "/v1/images/tasks/*", Reply::json(R"({"status":"done","data":[{"url":"https://out/1.png"}]})"));
    log::CapturedRecords logs;
    auto provider = keyed(" blt-key ");
    EXPECT_EQ(provider->generate(image_request("bltcy/gpt-image-2")).value_or("error"), "https://out/1.png");
    // Three polls and two pauses: the first poll follows at once, and a pause comes after an
    // answer that is still running.
    EXPECT_EQ(sleeper.pauses(), (std::vector<std::chrono::milliseconds>{2000ms, 2000ms}));

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[0].target, "/v1/images/generations?async=true");
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer  blt-key");  // the stored key, blanks and all
    EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
    EXPECT_EQ(
        requests[0].body,
        R"({"model":"gpt-image-2","prompt":"a cat","quality":"auto","response_format":"url","size":"2048x1152"})");
    // The requests after the first are the polls; they need the encoded id and the same key as the
    // request that created the task.
    for (std::size_t i = 1; i < 4; ++i) {
        EXPECT_EQ(requests[i].target, "/v1/images/tasks/t%2F1%20%3F");
        EXPECT_EQ(requests[i].header("Authorization"), "Bearer  blt-key");
    }
    const std::string target = "quorvane_lib::ai::providers::bltcy";
    EXPECT_TRUE(logs.contains(log::Level::Info, target,
                              "[柏拉图 AI Request] model: gpt-image-2, size: 2K, aspect_ratio: 16:9, refs: 0"));
    EXPECT_TRUE(logs.contains(log::Level::Info, target,
                              "[柏拉图 AI API] Image Generations URL: https://api.bltcy.example, model: gpt-image-2"));
    EXPECT_TRUE(logs.contains(log::Level::Info, target, "[柏拉图 AI API] Generation response status: 200 OK"));
    EXPECT_TRUE(logs.contains(log::Level::Info, target, "[柏拉图 AI API] Task status response bytes: "));
}

// An unknown model goes to chat, while gpt-image-2 and nano-banana with references go to the edits
// path.
TEST_F(BltcyFlow, RoutesByModel) {
    server.on("POST", "/v1/chat/completions", Reply::json(R"({"choices":[{"message":{"content":" hello "}}]})"));
    // Registered once but used by both edit calls: the last reply on a path keeps being served.
    server.on("POST", "/v1/images/edits", Reply::json(R"({"data":[{"b64_json":"QQ=="}]})"));
    auto provider = keyed();
    EXPECT_EQ(provider->generate(image_request("bltcy/some-model")).value_or("error"), "hello");
    GenerateRequestDto edit = image_request("bltcy/GPT-Image-2");
    edit.reference_images = std::vector<std::string>{"data:image/png;base64,QUJD"};
    EXPECT_EQ(provider->generate(edit).value_or("error"), "data:image/png;base64,QQ==");
    edit.model = "bltcy/nano-banana-2-4k";
    EXPECT_EQ(provider->generate(edit).value_or("error"), "data:image/png;base64,QQ==");

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(codec::parse_json(requests[0].body)->at("model"), "some-model");
    EXPECT_EQ(requests[1].target, "/v1/images/edits?async=true");
    auto form = test::read_multipart(requests[1]);
    ASSERT_TRUE(form);
    // Five fields and one image. The model is the second part and keeps the capitals of the
    // request, though it was recognised without regard to case.
    ASSERT_EQ(form->size(), 6u);
    EXPECT_EQ((*form)[1].bytes, "GPT-Image-2");
    EXPECT_EQ((*form)[5].file_name, "image_1.png");
    EXPECT_EQ((*form)[5].bytes, "ABC");
    auto nano = test::read_multipart(requests[2]);
    ASSERT_TRUE(nano);
    // This model gets neither size nor quality, so aspect_ratio follows directly after
    // response_format, at index 3.
    EXPECT_EQ((*nano)[3].name, "aspect_ratio");
}

// The first half fails on the key or the references before sending anything; the second half fails
// on what the service answers.
TEST_F(BltcyFlow, FailuresBeforeAndAfterSending) {
    BltcyProvider unkeyed(sleeper);
    EXPECT_EQ(unkeyed.generate(image_request("bltcy/gpt-image-2")).error().text(), "Invalid request: API key not set");
    (void)unkeyed.set_api_key(" \t");
    // A key made of blanks counts as not set, although blanks around a real key are kept.
    EXPECT_EQ(unkeyed.generate(image_request("bltcy/gpt-image-2")).error().text(), "Invalid request: API key not set");
    EXPECT_EQ(keyed()->generate(image_request("bltcy/nano-banana-2-4k")).error().text(),
              "Invalid request: 柏拉图 AI 香蕉Pro requires at least one reference image");
    GenerateRequestDto missing = image_request("bltcy/gemini-3.1-flash-image-preview-4k");
    missing.reference_images = std::vector<std::string>{"/no/such/file.png"};
    EXPECT_TRUE(keyed()->generate(missing).error().text().starts_with(
        "Invalid request: failed to read path \"/no/such/file.png\""));
    // Stands between the two halves on purpose: the calls after it do reach the server.
    EXPECT_EQ(server.request_count(), 0u);

    // The error body repeats the provider's key, so the expected message has to show [redacted] in
    // its place.
    server.on("POST", "/v1/images/generations", Reply::text("busy blt-key", 500));
    server.on("POST", "/v1/chat/completions", Reply::text("<html>", 200));
    EXPECT_EQ(keyed()->generate(image_request("bltcy/gpt-image-2")).error().text(),
              "Provider error: 柏拉图 AI image generations request failed 500 Internal Server Error: busy [redacted]");
    std::string parse = keyed()->generate(image_request("bltcy/other")).error().text();
    // The parser's own words stand in the middle, so only the beginning and the quoted answer at
    // the end are checked.
    EXPECT_TRUE(parse.starts_with("Provider error: Failed to parse 柏拉图 AI chat response: ")) << parse;
    EXPECT_TRUE(parse.ends_with(". Response was: <html>")) << parse;
}

TEST_F(BltcyFlow, PollsEndOnErrorsAndAfter150Pauses) {
    // The content is empty, so no result is found and the id "chat-1" is taken as a task to poll,
    // unlike the "chatcmpl-1" id in the interpretation rows.
    server.on("POST", "/v1/chat/completions", Reply::json(R"({"id":"chat-1","choices":[{"message":{"content":""}}]})"));
    server.on("GET", "/v1/images/tasks/chat-1", Reply::json(R"({"status":"PENDING"})"));
    EXPECT_EQ(keyed()->generate(image_request("bltcy/x")).error().text(),
              "Provider error: 柏拉图 AI task timed out after 150 retries");
    // 150 pauses of 2 s would be five minutes of waiting; the counting sleeper records them
    // instead. A pause follows the last poll as well.
    EXPECT_EQ(sleeper.pauses(), std::vector<std::chrono::milliseconds>(150, 2000ms));
    // One chat request and 150 polls.
    EXPECT_EQ(server.request_count(), 151u);
}

// The task the service accepted outlives a status poll that failed for now;
// only the service's own verdict ends the wait.
TEST_F(BltcyFlow, GenerateRidesOutTransientPollFailures) {
    server.on("POST", "/v1/chat/completions", Reply::json(R"({"task_id":"t"})"));
    // The first entry is the poll answer that finally brings the image. The pairs after it are
    // verdicts that have to end the wait: a FAILED status with its reason, and a 404 that carries
    // the service's message.
    ai::testing::expect_generation_rides_out_transient_polls<BltcyProvider>(
        server, {"GET", "/v1/images/tasks/t", Reply::json(R"({"status":"done","data":[{"url":"https://o/t.png"}]})")},
        {{Reply::json(R"({"status":"FAILED","error":{"message":"nsfw"}})"), "Task failed: nsfw"},
         {Reply::json(R"({"error":{"message":"no such task"}})", 404),
          R"(Provider error: 柏拉图 AI task status request failed 404 Not Found: {"error":{"message":"no such task"}})"}},
        image_request("bltcy/x"), "bltcy-key", "https://o/t.png");
}

// A status other than success is an invalid request that names the status, whereas a server that
// cannot be reached is a network error.
TEST_F(BltcyFlow, ReferenceDownloadsRefuseErrorStatuses) {
    server.on("GET", "/ref.png", Reply::bytes("IMG", "image/png"));
    server.on("GET", "/gone.png", Reply::text("not here", 404));
    auto fetched = load_bltcy_reference_bytes(server.url("/ref.png"));
    ASSERT_TRUE(fetched) << fetched.error().text();
    EXPECT_EQ(std::string(fetched->bytes.begin(), fetched->bytes.end()), "IMG");
    // Held with the share the download took as it arrived.
    EXPECT_EQ(fetched->share.bytes(), 3u);
    EXPECT_EQ(load_bltcy_reference_bytes(server.url("/gone.png")).error().text(),
              "Invalid request: failed to download image: HTTP 404 Not Found");
    // Closes the port, so the same address that worked above now fails to connect.
    server.stop();
    EXPECT_EQ(load_bltcy_reference_bytes(server.url("/ref.png")).error().kind, AiErrorKind::Network);
}

// The service answers the edit with a redirect that keeps the body: the
// second attempt sends every reference whole again, the file read again
// from its start and the decoded bytes still held.
TEST_F(BltcyFlow, AnEditSentAgainByARedirectSendsEveryReferenceWhole) {
    test::TempDir dir;
    // Starts with the bytes of a picture so the file passes the content check, then grows to
    // 3145733 bytes, a length that does not end on an even block.
    std::string picture = ai::testing::picture("");
    picture.resize((std::size_t{3} << 20) + 5, 'q');
    std::ofstream((dir.path() / "big.png").string(), std::ios::binary) << picture;
    // Status 307 asks for the same method and body at the new address, so the form has to be
    // produced a second time.
    server.on("POST", "/v1/images/edits", Reply::empty(307).with_header("Location", "/v1/images/edits-again"));
    server.on("POST", "/v1/images/edits-again", Reply::json(R"({"data":[{"b64_json":"QQ=="}]})"));
    GenerateRequestDto edit = image_request("bltcy/gpt-image-2");
    edit.reference_images = std::vector<std::string>{(dir.path() / "big.png").string(), "data:image/png;base64,QUJD"};
    EXPECT_EQ(keyed()->generate(edit).value_or("error"), "data:image/png;base64,QQ==");
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    for (const auto& request : requests) {
        SCOPED_TRACE(request.target);
        auto form = test::read_multipart(request);
        ASSERT_TRUE(form);
        // Five fields and two references, on the first attempt and on the one after the redirect.
        ASSERT_EQ(form->size(), 7u);
        // Compared inside EXPECT_TRUE, so a failure does not print megabytes of picture.
        EXPECT_TRUE((*form)[5].bytes == picture);
        EXPECT_EQ((*form)[6].bytes, "ABC");
    }
}

// A file inlined into a chat body is counted from its read until the
// request is done: while the service holds the request, the budget holds
// at least the body; afterwards nothing.
TEST_F(BltcyFlow, AChatBodyWithAnInlinedFileIsCountedUntilItIsSent) {
    test::TempDir dir;
    std::string picture = ai::testing::picture("");
    picture.resize(std::size_t{2} << 20, 'r');
    std::ofstream((dir.path() / "ref.png").string(), std::ios::binary) << picture;
    // Later values are measured against this one, so shares held elsewhere do not disturb the
    // checks.
    const std::uint64_t before = base::memory_budget_held();
    // Atomic because the handler stores it on the server's thread and the test reads it on its
    // own.
    std::atomic<std::uint64_t> held_while_sent{0};
    // Runs while the client is still waiting for its answer, which is the moment when the share
    // has to be held.
    server.on("POST", "/v1/chat/completions", [&](const test::RecordedRequest&) {
        held_while_sent = base::memory_budget_held();
        return Reply::json(R"({"choices":[{"message":{"content":"https://out/1.png"}}]})");
    });
    GenerateRequestDto chat = image_request("bltcy/some-model");
    chat.reference_images = std::vector<std::string>{(dir.path() / "ref.png").string()};
    EXPECT_EQ(keyed()->generate(chat).value_or("error"), "https://out/1.png");
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    // Index 0 of the content is the prompt text; the image follows at index 1.
    const std::string url = codec::parse_json(requests[0].body)->at("messages")[0]["content"][1]["image_url"]["url"];
    EXPECT_TRUE(url == "data:image/png;base64," + image::base64_encode(kit::Bytes(picture.begin(), picture.end())));
    // Base64 turns the 2097152 bytes into 2796204 characters, so the body is larger than the file,
    // and the share has to cover that larger size.
    EXPECT_GE(held_while_sent.load(), before + requests[0].body.size());
    EXPECT_EQ(base::memory_budget_held(), before);
}

TEST_F(BltcyFlow, CallsSideBySideKeepTheirOwnKey) {
    // Echoes the Authorization header as the answer's text, so each result tells which key its
    // call sent.
    server.on("POST", "/v1/chat/completions", [](const test::RecordedRequest& request) {
        return Reply::json(R"({"choices":[{"message":{"content":")" + request.header("Authorization").value_or("") +
                           R"("}}]})");
    });
    auto provider = keyed("k0");
    std::vector<std::thread> threads;
    // Sized before the threads start, so each one writes a slot of its own and no lock is needed.
    std::vector<std::string> results(8);
    for (std::size_t i = 0; i < results.size(); ++i)
        threads.emplace_back([&, i] {
            // Half of the threads change the shared key while the others are calling. Setting and
            // generating are separate steps, so a call may send a key that another thread set.
            if (i % 2 == 0) (void)provider->set_api_key("k" + std::to_string(i));
            results[i] = provider->generate(image_request("bltcy/x")).value_or("error");
        });
    // Joining first makes the results visible here before they are read.
    for (auto& thread : threads) thread.join();
    // Each call sends one whole key that was set: the first one or a thread's.
    const std::set<std::string> sent_keys{"Bearer k0", "Bearer k2", "Bearer k4", "Bearer k6"};
    for (const std::string& result : results) EXPECT_TRUE(sent_keys.contains(result)) << result;
}

TEST(BltcyRegistry, SlotsBuildBltcyAndRunningHub) {
    AiProviderRegistry registry(build_provider_list());
    ASSERT_TRUE(registry.get("bltcy"));
    ASSERT_TRUE(registry.get("runninghub"));
    EXPECT_EQ(registry.provider_for_model("bltcy/gpt-image-2")->id(), "bltcy");
    // The bare name has no prefix to go by; it reaches bltcy because the provider lists that
    // model.
    EXPECT_EQ(registry.provider_for_model("gpt-5.4-2026-03-05")->id(), "bltcy");
    EXPECT_EQ(registry.provider_for_model("runninghub/rhart-image-n-pro")->id(), "runninghub");
}

}  // namespace
}  // namespace quorvane::ai::bltcy
