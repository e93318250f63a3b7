// The studio's commands to the plug-in: queueing under a request id, the
// wait for the answer, and what an image path becomes.
#include "editor_bridge/plugin_commands.hpp"

#include <atomic>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "base/uuid.hpp"
#include "fixtures.hpp"
#include "image/base64.hpp"
#include "support/captured_records.hpp"
#include "support/temp_dir.hpp"

namespace quorvane::editor_bridge {
namespace {

using codec::Json;
using namespace std::chrono_literals;

// Returning true at once lets a wait run through all its look-ups without real delay. Returning
// false would end the wait as stopped, as WaitEndsWhenNobodyCanReceiveTheAnswer does on purpose.
bool no_wait(std::chrono::milliseconds) {
    return true;
}

// The declared type is not compared with the bytes, so a test can label PNG bytes as image/jpeg
// and see which of the two prepare_ps_image believes.
std::string data_url(std::string_view type, const std::vector<std::uint8_t>& bytes) {
    return "data:" + std::string(type) + ";base64," + image::base64_encode(bytes);
}

// GoogleTest builds a new fixture for each test, so no queued command, stored answer or file
// carries over. The state starts with the server not running and no client connected; a test that
// needs either must set it before calling the senders.
class PluginCommands : public ::testing::Test {
protected:
    PsBridgeState state;
    test::TempDir dir;

    std::string write_file(const std::string& name, const std::vector<std::uint8_t>& bytes) {
        const auto path = dir.path() / name;
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before the caller can read the path. Binary mode keeps newline bytes in the image data
        // from being translated.
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        return path.string();
    }

    // A sleeper playing the plug-in: at its first call it answers the newest
    // queued command with `answer` (plus the command's id).
    Sleeper answer_with(Json answer) {
        // The flag sits behind a shared pointer because the lambda's captures are const and copies
        // of the sleeper must agree on it. Once it is set, later calls just keep the wait going; a
        // second answer stored under an id already taken would be left behind in the map.
        return [this, answer, done = std::make_shared<bool>(false)](std::chrono::milliseconds) {
            if (*done) return true;
            auto commands = fixture::queued(state);
            // With nothing queued yet the flag stays unset, so a later call can still give the
            // answer.
            if (commands.empty()) return true;
            Json body = answer;
            // The id is made inside send_command_to_ps, so a test cannot know it in advance and
            // has to read it from the queue. The newest entry is the right one because answered
            // commands stay queued until polled, and a test that sends several times piles them
            // up.
            body["requestId"] = commands.back()["requestId"];
            with_locked(state.responses, [&](auto& responses) {
                responses[commands.back()["requestId"].get<std::string>()] = HeldJson{body, {}};
            });
            *done = true;
            return true;
        };
    }
};

// The connection is checked before queueing. In the other order, a client connecting later would
// be handed a command whose sender had already given up.
TEST_F(PluginCommands, WithoutAClientNothingIsQueued) {
    auto answer = send_command_to_ps(state, Json{{"type", "getSelection"}}, no_wait);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "No Photoshop client connected");
    EXPECT_TRUE(fixture::queued(state).empty());
}

TEST_F(PluginCommands, TimesOutAfterExactly180LookUpsAndLeavesTheCommandQueued) {
    fixture::set_connected(state, true);
    // The progress lines are logged at Info, so the bridge's target is opened to that level here.
    // The filter is not tied to this test and has to be put back by hand, which happens before the
    // first ASSERT because a failing ASSERT leaves the function at once.
    log::set_filter(log::Filter::parse("warn,quorvane_lib::commands::ps_server=info"));
    log::CapturedRecords logs;
    std::vector<std::chrono::milliseconds> waits;
    auto answer = send_command_to_ps(state, Json{{"type", "getSelection"}, {"requestId", "mine"}},
                                     [&](std::chrono::milliseconds interval) {
                                         waits.push_back(interval);
                                         return true;
                                     });
    log::set_filter(log::Filter::parse(log::kStartupFilter));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "Request timeout");
    // Comparing whole vectors checks both the count and each interval: 180 waits of 500 ms make a
    // nominal timeout of 90 seconds, which the recording sleeper lets pass without sleeping.
    EXPECT_EQ(waits, std::vector<std::chrono::milliseconds>(180, 500ms));
    const auto commands = fixture::queued(state);
    // Timing out does not withdraw the command, so a plug-in that polls late can still receive it.
    // The size is asserted because the next lines index the first entry.
    ASSERT_EQ(commands.size(), 1u);
    // Its own id replaces the one the command carried.
    const std::string id = commands[0]["requestId"].get<std::string>();
    EXPECT_TRUE(base::is_uuid_text(id));
    EXPECT_EQ(id.size(), 36u);
    int progress = 0;
    for (const auto& record : logs.records()) {
        if (record.message.starts_with("send_command_to_ps: Still waiting... (")) ++progress;
    }
    // 180 look-ups with 18 progress lines is one line for every ten. The last one reads 180/180
    // and comes in addition to the timeout warning.
    EXPECT_EQ(progress, 18);
    EXPECT_TRUE(logs.contains(log::Level::Info, kLogTarget, "Still waiting... (180/180)"));
    EXPECT_TRUE(logs.contains(log::Level::Warn, kLogTarget, "Timeout waiting for response to requestId=" + id));
}

TEST_F(PluginCommands, WaitEndsWhenNobodyCanReceiveTheAnswer) {
    fixture::set_connected(state, true);
    int lookups = 0;
    // The sleeper returns true for calls one and two and false for the third. The count staying at
    // 3 shows that the wait stops on the first false, with an error distinct from the timeout's.
    auto answer = send_command_to_ps(state, Json{{"type", "getSelection"}},
                                     [&](std::chrono::milliseconds) { return ++lookups < 3; });
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "Request stopped: the app is stopping");
    EXPECT_EQ(lookups, 3);
}

TEST_F(PluginCommands, AnswersAreMatchedByIdInAnyOrderAndTakenOnce) {
    fixture::set_connected(state, true);
    // This sleeper really sleeps, since the answers come from the test's own thread. Over 180
    // look-ups it gives each command at least 180 ms; with no_wait both could time out before
    // anything was answered.
    auto tick = [](std::chrono::milliseconds) {
        std::this_thread::sleep_for(1ms);
        return true;
    };
    auto first = std::async(std::launch::async, [&] { return send_command_to_ps(state, Json{{"n", 1}}, tick); });
    while (fixture::queued(state).size() < 1) std::this_thread::sleep_for(1ms);
    // The second command starts only after the first is seen in the queue. That fixes commands[0]
    // as n=1 and commands[1] as n=2, which the id comparison at the end relies on.
    auto second = std::async(std::launch::async, [&] { return send_command_to_ps(state, Json{{"n", 2}}, tick); });
    while (fixture::queued(state).size() < 2) std::this_thread::sleep_for(1ms);
    const auto commands = fixture::queued(state);
    // Answered in the opposite order.
    for (auto it = commands.rbegin(); it != commands.rend(); ++it) {
        // Each answer echoes its command's own number, so a mix-up would show: n=2 is answered
        // first, yet the first future must still yield 1.
        Json body = {{"requestId", (*it)["requestId"]}, {"echo", (*it)["n"]}};
        with_locked(state.responses, [&](auto& responses) {
            responses[(*it)["requestId"].get<std::string>()] = HeldJson{body, {}};
        });
    }
    auto one = first.get();
    auto two = second.get();
    ASSERT_TRUE(one && two);
    EXPECT_EQ((*one)["echo"], 1);
    EXPECT_EQ((*two)["echo"], 2);
    EXPECT_EQ((*one)["requestId"], commands[0]["requestId"]);
    // Taking an answer also removes its entry, so finished requests leave nothing in the map.
    EXPECT_EQ(fixture::stored_responses(state), 0u);
}

TEST_F(PluginCommands, MimeTypeOfEachFormat) {
    // Builds twelve bytes with the brand at offset 8, right after "ftyp". For Heif the format
    // alone does not settle the type, so the brand has to be read from the content.
    auto heif = [](std::string_view brand) {
        std::vector<std::uint8_t> bytes = {0, 0, 0, 24, 'f', 't', 'y', 'p'};
        bytes.insert(bytes.end(), brand.begin(), brand.end());
        return bytes;
    };
    struct Case {
        image::ImageFormat format;
        std::vector<std::uint8_t> bytes;
        std::string_view mime;
    };
    // Rows other than Heif pass no bytes, because the format decides there. Psd and a Heif with
    // the brand heic fall back to image/png, while avif and avis both give image/avif.
    const Case cases[] = {
        {image::ImageFormat::Jpeg, {}, "image/jpeg"},
        {image::ImageFormat::Gif, {}, "image/gif"},
        {image::ImageFormat::Webp, {}, "image/webp"},
        {image::ImageFormat::Pnm, {}, "image/x-portable-anymap"},
        {image::ImageFormat::Tiff, {}, "image/tiff"},
        {image::ImageFormat::Bmp, {}, "image/bmp"},
        {image::ImageFormat::Exr, {}, "image/x-exr"},
        {image::ImageFormat::Png, {}, "image/png"},
        {image::ImageFormat::Psd, {}, "image/png"},
        {image::ImageFormat::Heif, heif("avif"), "image/avif"},
        {image::ImageFormat::Heif, heif("avis"), "image/avif"},
        {image::ImageFormat::Heif, heif("heic"), "image/png"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(image_mime_type_for_format(c.format, c.bytes), c.mime) << image::image_format_name(c.format);
    }
}

TEST_F(PluginCommands, FileUrlPaths) {
    // The slash before a drive letter is dropped, and other paths end up with exactly one leading
    // slash: "//srv/a.png" after the scheme loses one, and "relative.png" gains one.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"file:///C:/my pictures/a.png", "C:/my pictures/a.png"},
        {"file://C:/a.png", "C:/a.png"},
        {"file:///srv/a.png", "/srv/a.png"},
        {"file:////srv/a.png", "/srv/a.png"},
        {"file://relative.png", "/relative.png"},
    };
    for (auto [url, path] : cases) EXPECT_EQ(file_url_path(url), path) << url;
}

TEST_F(PluginCommands, PreparedImagesKeepTheirBytesAndTakeTheirTypeFromContent) {
    const auto png = fixture::png(3, 2);
    const auto jpeg = fixture::jpeg(5, 4);
    const std::string png_path = write_file("a.png", png);
    // PNG bytes under a .jpg name: the expected image/png shows that the extension has no say in
    // the type.
    const std::string disguised = write_file("a.jpg", png);
    const std::string jpeg_path = write_file("photo.jpeg", jpeg);
    const std::string spaced = write_file("my pictures.png", png);
    struct Case {
        std::string image_path;
        // Points at the vectors above, so the table must not outlive them.
        const std::vector<std::uint8_t>* bytes;
        std::uint32_t width, height;
        std::string mime;
    };
    const Case cases[] = {
        {png_path, &png, 3, 2, "image/png"},
        {disguised, &png, 3, 2, "image/png"},
        {jpeg_path, &jpeg, 5, 4, "image/jpeg"},
        {"file://" + png_path, &png, 3, 2, "image/png"},
        {"file://" + (dir.path() / "my%20pictures.png").string(), &png, 3, 2, "image/png"},
        {"file://" + spaced, &png, 3, 2, "image/png"},
        // A data URL keeps its declared type whatever its content.
        {data_url("image/jpeg", png), &png, 3, 2, "image/jpeg"},
        {data_url("image/webp", jpeg), &jpeg, 5, 4, "image/webp"},
    };
    for (const auto& c : cases) {
        auto prepared = prepare_ps_image(c.image_path);
        ASSERT_TRUE(prepared) << c.image_path << ": " << prepared.error();
        // The bytes must match the file or the decoded URL exactly. The image is decoded to learn
        // its size and type, but what is passed on is not encoded again.
        EXPECT_EQ(prepared->bytes, *c.bytes) << c.image_path;
        EXPECT_EQ(prepared->width, c.width) << c.image_path;
        EXPECT_EQ(prepared->height, c.height) << c.image_path;
        EXPECT_EQ(prepared->mime_type, c.mime) << c.image_path;
    }
}

TEST_F(PluginCommands, PreparationFailures) {
    const std::string text_file = write_file("notes.png", {'h', 'e', 'l', 'l', 'o'});
    const std::string tga = write_file("a.tga", {0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1, 0, 24, 0, 0, 0, 0});
    struct Case {
        std::string image_path;
        std::string error_prefix;
    };
    // The rows follow the stages an image path goes through. The first lacks the comma after
    // base64, "aGVsbG8" has 7 characters where padded base64 needs a multiple of four, and %FF%FE
    // does not decode to valid UTF-8. A missing file fails at reading, and readable content that
    // is no supported image fails at decoding, whatever its name says.
    const Case cases[] = {
        {"data:image/png;base64" + image::base64_encode(fixture::png(1, 1)), "Invalid data URL format"},
        {"data:image/png;base64,****", "Failed to decode base64: "},
        {"data:image/png;base64,aGVsbG8", "Failed to decode base64: "},  // padding required
        {"file:///tmp/%FF%FE.png", "Failed to decode URL: "},
        {(dir.path() / "missing.png").string(), "Failed to read image file: "},
        {"file://" + (dir.path() / "missing.png").string(), "Failed to read image file: "},
        {text_file, "Failed to decode image: "},
        {tga, "Failed to decode image: "},
        {data_url("image/png", {'n', 'o', 'p', 'e'}), "Failed to decode image: "},
    };
    for (const auto& c : cases) {
        auto prepared = prepare_ps_image(c.image_path);
        ASSERT_FALSE(prepared) << c.image_path;
        EXPECT_TRUE(prepared.error().starts_with(c.error_prefix)) << c.image_path << ": " << prepared.error();
    }
}

TEST_F(PluginCommands, SendImageQueuesTheFileAndReadsOnlyBooleanSuccess) {
    const auto png = fixture::png(7, 3);
    const std::string path = write_file("a.png", png);
    state.server_running = true;
    fixture::set_connected(state, true);
    struct Case {
        Json answer;
        std::optional<std::string> error;  // none: success
    };
    // Only the boolean true counts as success; the string "true" is a failure. The error is passed
    // on when it is a string, even if success is absent, and anything else, such as the number 5,
    // becomes "Unknown error".
    const Case cases[] = {
        {{{"success", true}}, std::nullopt},
        {{{"success", "true"}}, "Unknown error"},
        {{{"success", false}}, "Unknown error"},
        {{{"success", false}, {"error", "Document locked"}}, "Document locked"},
        {{{"success", false}, {"error", 5}}, "Unknown error"},
        {{{"error", "no success member"}}, "no success member"},
    };
    for (const auto& c : cases) {
        auto sent = send_image_to_photoshop(state, path, answer_with(c.answer));
        if (c.error) {
            ASSERT_FALSE(sent) << c.answer.dump();
            EXPECT_EQ(sent.error(), *c.error);
        } else {
            // GoogleTest evaluates the streamed message only when the check fails, so error() is
            // not read on a successful result.
            EXPECT_TRUE(sent) << c.answer.dump() << ": " << sent.error();
        }
    }
    const auto commands = fixture::queued(state);
    ASSERT_FALSE(commands.empty());
    const Json& command = commands.back();
    EXPECT_EQ(command["type"], "sendImage");
    EXPECT_EQ(command["data"]["base64"], image::base64_encode(png));
    EXPECT_EQ(command["data"]["width"], 7);
    EXPECT_EQ(command["data"]["height"], 3);
    EXPECT_EQ(command["data"]["mimeType"], "image/png");
    // Members in name order, as the plug-in receives them.
    const std::string text = command.dump();
    // The quotes are part of the search text, so the base64 data, which has no quote character,
    // cannot match by accident.
    EXPECT_LT(text.find("\"data\""), text.find("\"requestId\""));
    EXPECT_LT(text.find("\"requestId\""), text.find("\"type\""));
}

TEST_F(PluginCommands, RefusalsBeforeAnythingIsQueued) {
    // The file is no image, so each refusal also shows the order of checks: server first, then
    // client, then the file's content. Were the file decoded earlier, the first two calls would
    // report a decoding failure instead.
    const std::string text_file = write_file("notes.txt", {'h', 'i'});
    auto not_running = send_image_to_photoshop(state, text_file, no_wait);
    ASSERT_FALSE(not_running);
    EXPECT_EQ(not_running.error(), "PS server is not running. Please start the server first.");
    // The same two refusals are worded more briefly here than by send_image_to_photoshop, so
    // callers comparing texts must treat the two functions separately.
    auto selection = request_selection(state, "getSelection", no_wait);
    ASSERT_FALSE(selection);
    EXPECT_EQ(selection.error(), "PS server is not running");

    state.server_running = true;
    auto no_client = send_image_to_photoshop(state, text_file, no_wait);
    ASSERT_FALSE(no_client);
    EXPECT_EQ(no_client.error(), "No Photoshop client connected. Please open the plugin in Photoshop.");
    selection = request_selection(state, "getSelectionImage", no_wait);
    ASSERT_FALSE(selection);
    EXPECT_EQ(selection.error(), "No Photoshop client connected");

    fixture::set_connected(state, true);
    auto undecodable = send_image_to_photoshop(state, text_file, no_wait);
    ASSERT_FALSE(undecodable);
    EXPECT_TRUE(undecodable.error().starts_with("Failed to decode image: "));
    EXPECT_TRUE(fixture::queued(state).empty());
}

TEST_F(PluginCommands, SelectionAnswerIsPassedOnWhole) {
    state.server_running = true;
    fixture::set_connected(state, true);
    auto answer = request_selection(state, "getSelection", answer_with({{"bounds", {1, 2, 3, 4}}, {"success", true}}));
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ((*answer)["bounds"], Json({1, 2, 3, 4}));
    // The answer still carries its requestId: nothing is stripped before it is handed on.
    EXPECT_TRUE(base::is_uuid_text((*answer)["requestId"].get<std::string>()));
    EXPECT_EQ(fixture::queued(state).back()["type"], "getSelection");
}

TEST_F(PluginCommands, DebugNotationOfMembers) {
    const Json body = {{"s", "x"}, {"n", 5}, {"b", true}, {"z", nullptr}};
    EXPECT_EQ(debug_member(body, "s"), "Some(String(\"x\"))");
    EXPECT_EQ(debug_member(body, "n"), "Some(Number(5))");
    EXPECT_EQ(debug_member(body, "b"), "Some(Bool(true))");
    // A member that is present but null reads as Some(Null), while a missing one reads as None. A
    // body that is not an object has no members, so it gives None as well instead of failing.
    EXPECT_EQ(debug_member(body, "z"), "Some(Null)");
    EXPECT_EQ(debug_member(body, "missing"), "None");
    EXPECT_EQ(debug_member(Json::array(), "s"), "None");
}

}  // namespace
}  // namespace quorvane::editor_bridge
