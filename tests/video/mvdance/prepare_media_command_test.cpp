/*
 * Runs the prepare_mvdance_media command through a test shell and checks its answers and error
 * codes. A test puts a source into payload(), and prepare() sends it and reduces the outcome to
 * one JSON value: an object on success, the code string on failure. Local paths, file and asset
 * URLs, data URLs and HTTP downloads take this one route. Accepted images end up in the images
 * folder of project p1 under their digest, which is where stored() looks for duplicates and
 * leftover temporary files.
 */
#include <chrono>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "codec/value.hpp"
#include "image/base64.hpp"
#include "media_files.hpp"
#include "support/fake_http_server.hpp"
#include "task_store_fixture.hpp"

namespace quorvane::video::mvdance {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_util::media_sample;
using test_util::MediaSample;

// Encodes every byte, even letters and slashes, so a path carries no raw separator into the URL.
// The unsigned char matters: a signed one would give a negative index for bytes above 0x7F. A
// slash, 0x2F, becomes "%2F".
std::string percent_encode(std::string_view text) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        out += '%';
        out += kDigits[c >> 4];
        out += kDigits[c & 0xF];
    }
    return out;
}

class PrepareMvdanceMedia : public ::testing::Test {
protected:
    codec::Json payload(std::string_view kind, std::string_view source) {
        return codec::Json{{"project_id", "p1"}, {"kind", kind}, {"source_url", source}};
    }
    // The answer as JSON, or the error's code.
    codec::Json prepare(codec::Json payload) {
        const shell::Answer answer = fixture.call("prepare_mvdance_media", codec::Json{{"payload", payload}}.dump());
        auto value = codec::parse_json(answer.json).value();
        if (answer.ok) return value;
        // An error that is not an object has no code to pick out, so it comes back whole and still
        // shows up in a failed comparison.
        return value.is_object() ? value["code"] : value;
    }
    fs::path images() const { return fixture.env.app_data() / "projects/p1/mvdance/references/images"; }
    // The caller picks the name, so its extension can be made to disagree with the sample's bytes.
    fs::path copy(MediaSample sample, std::string_view name) {
        const fs::path target = files / name;
        fs::copy_file(media_sample(sample), target, fs::copy_options::overwrite_existing);
        return target;
    }
    // directory_iterator throws when the folder is missing, so a preparation has to succeed before
    // this is called. Its order is unspecified; callers compare one-file folders or look at the
    // names singly.
    std::vector<std::string> stored(const fs::path& folder) const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
        return names;
    }

    test_util::TaskStoreFixture fixture;
    test::TempDir files;
};

TEST_F(PrepareMvdanceMedia, ALocalImageIsFrozenOnceUnderItsDigest) {
    const fs::path shot = copy(MediaSample::Png, "shot.png");
    codec::Json request = payload("image", shot.string());
    request["file_name"] = "shot.png";
    request["mime_type"] = "image/png";
    const codec::Json first = prepare(request);
    ASSERT_TRUE(first.is_object()) << first;
    const std::string digest = first["sha256"];
    EXPECT_EQ(digest.size(), 64u);
    // The answer holds the path with its links resolved, so the expected folder has to be made
    // canonical too. Otherwise a temporary directory reached through a link would fail the
    // comparison.
    EXPECT_EQ(first["source_url"], (fs::canonical(images()) / (digest + ".png")).string());
    EXPECT_EQ(first["mime_type"], "image/png");
    EXPECT_EQ(first["byte_length"], fs::file_size(shot));
    EXPECT_EQ(first["file_name"], "shot.png");
    // A repeated request gives the same answer in full, and the single name below shows that it
    // left neither a second copy nor a temporary file.
    EXPECT_EQ(prepare(request), first);
    EXPECT_EQ(stored(images()), std::vector<std::string>{digest + ".png"});

    // The same file by its asset URL (any case of the prefix) and its file URL.
    const codec::Json by_asset =
        prepare(payload("image", "ASSET://localhost/" + percent_encode(shot.string()) + "?v=1#top"));
    // To reach the same path, the command has to cut off "?v=1#top" and decode the percent
    // escapes.
    EXPECT_EQ(by_asset["source_url"], first["source_url"]);
    EXPECT_EQ(by_asset["file_name"], "shot.png");  // the local file's own name
    EXPECT_EQ(prepare(payload("image", "file://" + shot.string()))["sha256"], digest);
    EXPECT_EQ(prepare(payload("image", "file://localhost" + shot.string()))["sha256"], digest);
    // Only an empty host or localhost stands for this machine, so another host is refused even
    // though the path after it exists.
    EXPECT_EQ(prepare(payload("image", "file://server" + shot.string())), "invalid_media_source");
}

TEST_F(PrepareMvdanceMedia, DataUrlsAndDeclaredTypesAreCheckedAgainstTheBytes) {
    const std::string png = test::read_file(media_sample(MediaSample::Png));
    const std::string base64 = image::base64_encode({reinterpret_cast<const std::uint8_t*>(png.data()), png.size()});
    // The upper-case marker shows that "base64" is matched in any case.
    const codec::Json answer = prepare(payload("image", "data:image/png;BASE64," + base64));
    ASSERT_TRUE(answer.is_object()) << answer;
    // A data URL brings no file name, so the digest and the extension of the detected format
    // supply one.
    EXPECT_EQ(answer["file_name"], answer["sha256"].get<std::string>() + ".png");
    // The data URL's own type must agree with what the bytes are.
    EXPECT_EQ(prepare(payload("image", "data:image/jpeg;base64," + base64)), "media_metadata_mismatch");
    // So must the local file's own name.
    EXPECT_EQ(prepare(payload("image", copy(MediaSample::Png, "shot.jpg").string())), "media_metadata_mismatch");
    // The character @ is outside the base64 alphabet, and the next source has no comma and so no
    // data section. "data:," is well formed but carries nothing, which is why it gets media_empty
    // and not invalid_media_source.
    EXPECT_EQ(prepare(payload("image", "data:image/png;base64,@@@@")), "invalid_media_source");
    EXPECT_EQ(prepare(payload("image", "data:image/png;base64")), "invalid_media_source");
    EXPECT_EQ(prepare(payload("image", "data:,")), "media_empty");
}

TEST_F(PrepareMvdanceMedia, AudioFollowsTheModelsRules) {
    const codec::Json mp3 = prepare(payload("audio", copy(MediaSample::Mp3WithCover, "song.mp3").string()));
    ASSERT_TRUE(mp3.is_object()) << mp3;
    EXPECT_EQ(mp3["mime_type"], "audio/mpeg");
    EXPECT_TRUE(mp3["source_url"].get<std::string>().ends_with(".mp3"));
    // Without a model the rules take MP3 alone, and no video.
    EXPECT_EQ(prepare(payload("audio", copy(MediaSample::M4a, "voice.m4a").string())), "invalid_media_format");
    // The two refusals differ: audio is an allowed kind in a format that is not, while video is
    // refused as a kind.
    EXPECT_EQ(prepare(payload("video", copy(MediaSample::Mp4, "clip.mp4").string())), "invalid_media_kind");
}

TEST_F(PrepareMvdanceMedia, SourcesThatAreNotUsable) {
    // Opening a FIFO for reading normally waits for a writer, and none ever comes here. The .png
    // name keeps the extension from being the reason for the refusal.
    const fs::path fifo = files / "pipe.png";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    struct Row {
        std::string source;
        std::string expected;
    };
    // The explicit length 12 keeps the NUL inside the path: 6 bytes of "/tmp/a", the NUL and 5 of
    // "b.png". Without it the string would end at "/tmp/a". %FF decodes to a byte that is not
    // valid UTF-8, and %00 to a NUL. The URLs with user data must be refused before any
    // connection, since a failed connection would give media_download_failed.
    const std::vector<Row> rows = {
        {fifo.string(), "media_read_failed"},
        {files.path().string(), "media_read_failed"},
        {(files / "missing.png").string(), "media_read_failed"},
        {"media/a.png", "invalid_media_source"},
        {"   ", "invalid_media_source"},
        {std::string("/tmp/a\0b.png", 12), "invalid_media_source"},
        {"asset://localhost/relative.png", "invalid_media_source"},
        {"asset://localhost/%FF.png", "invalid_media_source"},
        {"asset://localhost/%2Ftmp%2Fa%00.png", "invalid_media_source"},
        {"blob:https://page/1234", "unsupported_media_source"},
        {"ftp://example.test/a.png", "unsupported_media_source"},
        {"https://user:pw@127.0.0.1:1/a.png", "invalid_media_source"},
        {"https://user@127.0.0.1:1/a.png", "invalid_media_source"},
    };
    const auto started = std::chrono::steady_clock::now();
    for (const Row& row : rows) EXPECT_EQ(prepare(payload("image", row.source)), row.expected) << row.source;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);  // the FIFO did not hold the call

    // The reader refuses a payload with an unknown key.
    codec::Json unknown = payload("image", fifo.string());
    unknown["projectId"] = "p1";
    // Goes around prepare() because the test needs the ok flag and the raw error text, not a code.
    const shell::Answer answer = fixture.call("prepare_mvdance_media", codec::Json{{"payload", unknown}}.dump());
    EXPECT_FALSE(answer.ok);
    EXPECT_NE(answer.json.find("invalid args `payload` for command `prepare_mvdance_media`"), std::string::npos)
        << answer.json;
}

TEST_F(PrepareMvdanceMedia, Downloads) {
    test::FakeHttpServer server;
    const std::string png = test::read_file(media_sample(MediaSample::Png));
    // The header has to be stripped of its parameter and compared without regard to case before it
    // agrees with image/png.
    server.on("GET", "/shot.png", test::Reply::bytes(png, "Image/PNG; charset=binary"));
    // This type says nothing about the content, so it must not count as a mismatch with the PNG
    // bytes.
    server.on("GET", "/octet", test::Reply::bytes(png, "application/octet-stream"));
    server.on("GET", "/wrong-type", test::Reply::bytes(png, "image/jpeg"));
    // The target is a good image, so following the redirect would turn the expected error into a
    // success.
    server.on("GET", "/moved", test::Reply::empty(302).with_header("Location", "/shot.png"));
    // The declared length is 20 MiB plus one byte while the body is a single byte, so the refusal
    // has to come from the header.
    server.on("GET", "/huge", test::Reply::bytes("x", "image/png").with_header("Content-Length", "20971521"));
    server.on("GET", "/empty", test::Reply::bytes("", "image/png"));
    // A chunked body declares no length, so the limit has to be applied while the bytes arrive: 21
    // << 20 is 22,020,096 of them.
    server.on(
        "GET", "/growing",
        test::Reply::bytes("", "image/png").with_framing(test::Framing::Chunked).then(0ms, std::string(21 << 20, 'x')));

    const codec::Json answer = prepare(payload("image", server.url("/shot.png")));
    ASSERT_TRUE(answer.is_object()) << answer;
    EXPECT_EQ(answer["file_name"], answer["sha256"].get<std::string>() + ".png");
    EXPECT_EQ(prepare(payload("image", server.url("/octet")))["sha256"], answer["sha256"]);
    EXPECT_EQ(prepare(payload("image", server.url("/wrong-type"))), "media_metadata_mismatch");
    EXPECT_EQ(prepare(payload("image", server.url("/moved"))), "media_http_error");
    EXPECT_EQ(prepare(payload("image", server.url("/nothing-here"))), "media_http_error");
    EXPECT_EQ(prepare(payload("image", server.url("/huge"))), "media_too_large");
    EXPECT_EQ(prepare(payload("image", server.url("/empty"))), "media_empty");
    EXPECT_EQ(prepare(payload("image", server.url("/growing"))), "media_too_large");
    // The redirect was not followed.
    for (const auto& request : server.requests()) EXPECT_NE(request.path, "/shot.png/") << request.path;
    // One request for each of the eight preparations above; a followed redirect would make it
    // nine.
    EXPECT_EQ(server.request_count(), 8u);
    server.stop();
    // Nothing listens on the port any more, and a failed connection has its own code, apart from
    // the one for an HTTP status.
    EXPECT_EQ(prepare(payload("image", server.url("/shot.png"))), "media_download_failed");
    for (const auto& name : stored(images())) EXPECT_FALSE(name.ends_with(".tmp")) << name;
}

TEST_F(PrepareMvdanceMedia, SideBySidePreparationsOfOneFileAgree) {
    const fs::path shot = copy(MediaSample::Png, "shot.png");
    // The eight calls race to store the same bytes under one digest name. Losing that race must
    // look like success, with an answer equal to the winner's and no second file.
    const auto outcomes =
        test_util::side_by_side(8, [&](int) { return prepare(payload("image", shot.string())).dump(); });
    for (const auto& outcome : outcomes) EXPECT_EQ(outcome, outcomes.front());
    EXPECT_EQ(stored(images()).size(), 1u);
}

}  // namespace
}  // namespace quorvane::video::mvdance
