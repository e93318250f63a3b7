/*
 * Tests how a media file's real format is decided and compared with what the caller claims. The
 * pure parts come first, fed with handmade ffprobe JSON, handmade WebM headers, and names with
 * MIME types. Then whole probes run against generated samples with the installed ffprobe, and
 * against fake scripts that fail, flood their output or hang. The last test covers where the tool
 * is looked up. Results pass through one helper that turns them into a short string, so a success
 * and an error code can be expected in the same table.
 */
#include "video/mvdance/media/media_probe.hpp"

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/wait.h>

#include "desktop/headless_shell.hpp"
#include "media_files.hpp"
#include "support/fake_executable.hpp"
#include "support/temp_dir.hpp"
#include "tools/media_tool.hpp"

namespace quorvane::video::mvdance {
namespace {

using namespace std::chrono_literals;
using test_util::media_sample;
using test_util::MediaSample;

// Gives the error code, or the extension and MIME type with a space between, as in "wav
// audio/wav".
std::string outcome(const MvdanceResult<ProbedMediaFormat>& result) {
    if (!result) return result.error().code;
    return std::string(result->extension) + " " + std::string(result->mime_type);
}

// Assembles the JSON by hand. The streams argument is the inside of the array, so several objects
// are joined with commas by the caller. The format object stays open until the end, where the
// first brace closes it and the second the whole: "wav" gives
// {"streams":[...],"format":{"format_name":"wav"}}. Without tags the key is left out, not written
// empty.
std::string probe_json(std::string_view format_name, std::string_view streams, std::string_view tags = "") {
    std::string format = R"({"format_name":")" + std::string(format_name) + "\"";
    if (!tags.empty()) format += R"(,"tags":)" + std::string(tags);
    return R"({"streams":[)" + std::string(streams) + R"(],"format":)" + format + "}}";
}

// The frame count is a string here, so the classifier has to parse it as text.
constexpr std::string_view kAudio = R"({"codec_name":"aac","codec_type":"audio","nb_read_frames":"24"})";
// The leading plus is deliberate input: "+20" must count as 20 frames, while a lone "+" in the
// table below must not.
constexpr std::string_view kMp3Audio = R"({"codec_name":"mp3","codec_type":"audio","nb_read_frames":"+20"})";
// Differs from the cover below in attached_pic, which is 0 for a real picture stream and 1 for
// embedded artwork.
constexpr std::string_view kVideo =
    R"({"codec_name":"h264","codec_type":"video","nb_read_frames":"5","width":64,"height":48,"disposition":{"attached_pic":0}})";
// Artwork must not turn an audio file into a video, nor be enough to make a file count as one.
constexpr std::string_view kCover =
    R"({"codec_name":"png","codec_type":"video","nb_read_frames":"1","width":16,"height":16,"disposition":{"attached_pic":1}})";

TEST(MvdanceProbeClassification, DecidesByKindFormatListAndFirstStream) {
    const std::string both = std::string(kVideo) + "," + std::string(kAudio);
    struct Row {
        std::string output;
        MvdanceMediaKind kind;
        bool mp3_only;
        std::string expected;
    };
    // M4A, MP4 and MOV share this one list, so the name alone cannot tell them apart. The
    // requested kind, the streams and the major_brand tag decide.
    const std::string quicktime = "mov,mp4,m4a,3gp,3g2,mj2";
    // The list is compared as a whole: "mp3,wav" is refused although each name is accepted alone.
    // For the shared list, mp3_only turns the same M4A output from accepted to refused. A brand of
    // "qt  ", with its two spaces, gives mov, and other or absent brands give mp4. Broken or empty
    // JSON ends in the ordinary format error and must not throw.
    const std::vector<Row> rows = {
        {probe_json("mp3", std::string(kMp3Audio) + "," + std::string(kCover)), MvdanceMediaKind::Audio, true,
         "mp3 audio/mpeg"},
        // An MP3 list without any MP3 stream that read frames.
        {probe_json("mp3", kAudio), MvdanceMediaKind::Audio, false, "invalid_media_format"},
        {probe_json(quicktime, kAudio), MvdanceMediaKind::Audio, false, "m4a audio/mp4"},
        {probe_json(quicktime, kAudio), MvdanceMediaKind::Audio, true, "invalid_media_format"},
        {probe_json("wav", kAudio), MvdanceMediaKind::Audio, false, "wav audio/wav"},
        {probe_json("flac", kAudio), MvdanceMediaKind::Audio, false, "flac audio/flac"},
        {probe_json("ogg", kAudio), MvdanceMediaKind::Audio, false, "ogg audio/ogg"},
        {probe_json("aac", kAudio), MvdanceMediaKind::Audio, false, "aac audio/aac"},
        {probe_json("mp3,wav", kAudio), MvdanceMediaKind::Audio, false, "invalid_media_format"},
        // A real picture stream means it is not audio, whatever the audio stream says.
        {probe_json(quicktime, both), MvdanceMediaKind::Audio, false, "invalid_media_format"},
        {probe_json(quicktime, both), MvdanceMediaKind::Video, false, "mp4 video/mp4"},
        {probe_json(quicktime, kVideo, R"({"major_brand":"qt  "})"), MvdanceMediaKind::Video, false,
         "mov video/quicktime"},
        {probe_json(quicktime, kVideo, R"({"major_brand":"isom"})"), MvdanceMediaKind::Video, false, "mp4 video/mp4"},
        {probe_json("matroska,webm", kVideo), MvdanceMediaKind::Video, false, "webm video/webm"},
        {probe_json("avi", kVideo), MvdanceMediaKind::Video, false, "invalid_media_format"},
        {probe_json(quicktime, kCover), MvdanceMediaKind::Video, false, "invalid_media_format"},
        // Skipped streams: no frames, unknown codec, zero width.
        {probe_json(quicktime, R"({"codec_name":"aac","codec_type":"audio","nb_read_frames":"0"})"),
         MvdanceMediaKind::Audio, false, "invalid_media_format"},
        {probe_json(quicktime, R"({"codec_name":"unknown","codec_type":"audio","nb_read_frames":"3"})"),
         MvdanceMediaKind::Audio, false, "invalid_media_format"},
        {probe_json(quicktime, R"({"codec_name":"aac","codec_type":"audio","nb_read_frames":"3x"})"),
         MvdanceMediaKind::Audio, false, "invalid_media_format"},
        {probe_json(quicktime, R"({"codec_name":"aac","codec_type":"audio","nb_read_frames":"+"})"),
         MvdanceMediaKind::Audio, false, "invalid_media_format"},
        {probe_json(quicktime,
                    R"({"codec_name":"h264","codec_type":"video","nb_read_frames":"5","width":0,"height":48})"),
         MvdanceMediaKind::Video, false, "invalid_media_format"},
        {R"({"streams":[],"format":{"format_name":"mp3"}})", MvdanceMediaKind::Audio, false, "invalid_media_format"},
        {R"({"streams":[{}],"format":{}})", MvdanceMediaKind::Audio, false, "invalid_media_format"},
        {"not json", MvdanceMediaKind::Audio, false, "invalid_media_format"},
    };
    for (const Row& row : rows) {
        // The raw JSON is printed on failure, since the rows have no names.
        EXPECT_EQ(outcome(classify_mvdance_probe_output(row.output, row.kind, row.mp3_only)), row.expected)
            << row.output;
    }
}

// Builds the smallest header the check has to walk: the outer element, a version element to step
// over, and the DocType.
std::vector<std::uint8_t> ebml(std::string_view doc_type) {
    // EBMLVersion 1, then the DocType element.
    std::string body = "\x42\x86\x81\x01\x42\x82";
    // Sizes are one byte with the top bit as the length marker, so "webm" gives 0x84. This works
    // only for short contents, below 127 bytes.
    body += static_cast<char>(0x80 | doc_type.size());
    body += doc_type;
    std::string out = "\x1A\x45\xDF\xA3";
    // Set after the body is complete because it counts all of it: 6 fixed bytes, 1 size byte and 4
    // letters make 11, written as 0x8B.
    out += static_cast<char>(0x80 | body.size());
    out += body;
    return {out.begin(), out.end()};
}

TEST(MvdanceWebmCheck, ReadsTheDocTypeOfTheHeaderOnly) {
    EXPECT_TRUE(is_mvdance_webm_header(ebml("webm")));
    EXPECT_FALSE(is_mvdance_webm_header(ebml("matroska")));
    // The whole value has to match; a name that merely begins with webm is refused.
    EXPECT_FALSE(is_mvdance_webm_header(ebml("webmx")));
    auto truncated = ebml("webm");
    // The sizes still promise the full name, but the last byte is missing. The walk must notice
    // the end of the data and not read past it.
    truncated.pop_back();
    EXPECT_FALSE(is_mvdance_webm_header(truncated));
    // Only three of the four bytes of the leading ID.
    EXPECT_FALSE(is_mvdance_webm_header(std::vector<std::uint8_t>{0x1A, 0x45, 0xDF}));
    // A zero size byte and an ID below 0x10 end the walk.
    EXPECT_FALSE(is_mvdance_webm_header(std::vector<std::uint8_t>{0x1A, 0x45, 0xDF, 0xA3, 0x00}));
    EXPECT_FALSE(is_mvdance_webm_header(std::vector<std::uint8_t>{0x1A, 0x45, 0xDF, 0xA3, 0x82, 0x05, 0x80}));

    // Both samples are Matroska containers that ffprobe reports under one format name, so the
    // DocType is what separates them.
    EXPECT_EQ(is_mvdance_webm_file(media_sample(MediaSample::Webm)), true);
    EXPECT_EQ(is_mvdance_webm_file(media_sample(MediaSample::Mkv)), false);
    // A file that cannot be read is an error, not a plain false, so the caller can tell it from a
    // file that was read and is not WebM.
    const auto missing = is_mvdance_webm_file("/nonexistent/clip.webm");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, "invalid_media_format");
}

TEST(MvdanceImageCheck, TrustsTheBytesNotTheName) {
    test::TempDir dir;
    // A PNG named .jpg is a PNG.
    std::filesystem::copy_file(media_sample(MediaSample::Png), dir / "shot.jpg");
    EXPECT_EQ(outcome(identify_mvdance_image_format(dir / "shot.jpg")), "png image/png");
    EXPECT_EQ(outcome(identify_mvdance_image_format(media_sample(MediaSample::Jpeg))), "jpg image/jpeg");
    // GIF is a real image but not an accepted one, so it gets the same code as broken data.
    EXPECT_EQ(outcome(identify_mvdance_image_format(media_sample(MediaSample::Gif))), "invalid_media_format");
    // A PNG cut inside its header.
    const std::string png = test::read_file(media_sample(MediaSample::Png));
    // 20 bytes hold the 8-byte signature, 8 bytes of chunk length and type, and the width, but not
    // the height. A check of the signature alone would wrongly accept this file.
    test::write_file(dir / "cut.png", png.substr(0, 20));
    EXPECT_EQ(outcome(identify_mvdance_image_format(dir / "cut.png")), "invalid_media_format");
    // A good name over plain text, the reverse of the first case.
    test::write_file(dir / "text.png", "hello");
    EXPECT_EQ(outcome(identify_mvdance_image_format(dir / "text.png")), "invalid_media_format");
}

// Name and type are each optional, and one that is absent is not checked. Each row sets at least
// one, so a failure points to a single rule in most rows.
TEST(MvdanceMediaMetadata, NameAndTypeAgainstTheProbedFormat) {
    constexpr ProbedMediaFormat jpg{"jpg", "image/jpeg"};
    constexpr ProbedMediaFormat wav{"wav", "audio/wav"};
    constexpr ProbedMediaFormat mp3{"mp3", "audio/mpeg"};
    struct Row {
        ProbedMediaFormat probed;
        std::optional<std::string> name;
        std::optional<std::string> mime;
        bool passes;
    };
    // A name without an extension passes, and ".hidden" and ".." count as such, but "photo." has
    // an empty extension and fails. Slashes of both kinds and a zero byte are refused; the
    // explicit length 6 keeps that byte in the string, which would otherwise end after the a. For
    // types, case, outer spaces and anything after a semicolon are ignored, and a blank one counts
    // as absent. Aliases are per format: audio/mp3 passes for MP3, but image/jpg does not for
    // JPEG.
    const std::vector<Row> rows = {
        {jpg, "photo.JPEG", std::nullopt, true},
        {jpg, "photo.jpg", "image/jpeg", true},
        {jpg, "photo.png", std::nullopt, false},
        {jpg, ".hidden", std::nullopt, true},
        {jpg, "noextension", std::nullopt, true},
        {jpg, "..", std::nullopt, true},
        {jpg, "photo.", std::nullopt, false},
        {jpg, "a/b.jpg", std::nullopt, false},
        {jpg, "a\\b.jpg", std::nullopt, false},
        {jpg, std::string("a\0.jpg", 6), std::nullopt, false},
        {jpg, "", std::nullopt, false},
        {wav, std::nullopt, " audio/X-WAV ; codecs=1", true},
        {wav, std::nullopt, "audio/vnd.wave", true},
        {wav, std::nullopt, "   ", true},
        {wav, std::nullopt, "audio/mpeg", false},
        {mp3, std::nullopt, "audio/mp3", true},
        {mp3, std::nullopt, "audio/x-wav", false},
        {jpg, std::nullopt, "image/jpg", false},
    };
    for (const Row& row : rows) {
        const auto result = check_mvdance_media_metadata(row.probed, row.name, row.mime);
        EXPECT_EQ(result.has_value(), row.passes) << row.name.value_or("-") << " " << row.mime.value_or("-");
        // Name and type mismatches share one code, so it is checked in one place for the refused
        // rows.
        if (!result) {
            EXPECT_EQ(result.error().code, "media_metadata_mismatch");
        }
    }
}

// ffprobe found in the runtime folder of the application data folder.
class MvdanceProbeRun : public ::testing::Test {
protected:
    // Fakes written here are found before a tool on PATH, which is how a test replaces ffprobe.
    std::filesystem::path runtime() const { return env.app_data() / tools::kMediaRuntimeFolder; }
    // The default deadline of 30 seconds is for probes that should answer; only the hang test
    // passes a shorter one.
    MvdanceResult<ProbedMediaFormat> probe(const std::filesystem::path& path, MvdanceMediaKind kind,
                                           bool mp3_only = false, std::chrono::milliseconds deadline = 30s) {
        return probe_mvdance_media_file(app, path, kind, mp3_only, deadline);
    }

    test::IsolatedEnvironment env;
    desktop::HeadlessShell shell;
    // Built from shell, so it must stay declared after it.
    shell::AppHandle app{shell};
};

// No fake is written to the runtime folder, so the lookup falls through to PATH. The samples cover
// what the JSON table can only assume about real ffprobe output.
TEST_F(MvdanceProbeRun, RealFilesWithDebiansFfprobe) {
    // The cover is a video stream in the file, yet the sample still passes as audio, and with
    // mp3_only set.
    EXPECT_EQ(outcome(probe(media_sample(MediaSample::Mp3WithCover), MvdanceMediaKind::Audio, true)), "mp3 audio/mpeg");
    EXPECT_EQ(outcome(probe(media_sample(MediaSample::M4a), MvdanceMediaKind::Audio, false)), "m4a audio/mp4");
    EXPECT_EQ(outcome(probe(media_sample(MediaSample::M4a), MvdanceMediaKind::Audio, true)), "invalid_media_format");
    EXPECT_EQ(outcome(probe(media_sample(MediaSample::Wav), MvdanceMediaKind::Audio)), "wav audio/wav");
    // The same clip is refused as audio and accepted as video on the next line, because it holds
    // both a tone and a real picture stream.
    EXPECT_EQ(outcome(probe(media_sample(MediaSample::Mp4), MvdanceMediaKind::Audio)), "invalid_media_format");
    EXPECT_EQ(outcome(probe(media_sample(MediaSample::Mp4), MvdanceMediaKind::Video)), "mp4 video/mp4");
    EXPECT_EQ(outcome(probe(media_sample(MediaSample::Mov), MvdanceMediaKind::Video)), "mov video/quicktime");
    EXPECT_EQ(outcome(probe(media_sample(MediaSample::Webm), MvdanceMediaKind::Video)), "webm video/webm");
    // The format list from ffprobe also fits WebM, so this refusal depends on the look at the
    // file's own header.
    EXPECT_EQ(outcome(probe(media_sample(MediaSample::Mkv), MvdanceMediaKind::Video)), "invalid_media_format");
    EXPECT_EQ(outcome(probe(media_sample(MediaSample::Png), MvdanceMediaKind::Video)), "invalid_media_format");
    // Images take another way and must pass under their own kind, although the same file was just
    // refused as video.
    EXPECT_EQ(outcome(probe(media_sample(MediaSample::Png), MvdanceMediaKind::Image)), "png image/png");
}

TEST_F(MvdanceProbeRun, FakeProbesThatMisbehave) {
    // The JSON contains no single quotes, so the scripts below can quote it for the shell as it
    // is.
    const std::string good = probe_json("wav", kAudio);
    struct Row {
        std::string script;
        std::string expected;
    };
    // Two codes are kept apart: invalid_media_format when the probe ran and turned the file down,
    // media_probe_failed when its output could not be taken in. The last row also writes to
    // standard error, but there the cap decides before the rule about stray bytes.
    const std::vector<Row> rows = {
        {"printf '%s' '" + good + "'", "wav audio/wav"},
        // Any byte on standard error refuses the file, even with exit code 0.
        {"printf '%s' '" + good + "'; echo 'warning: odd file' >&2", "invalid_media_format"},
        {"printf '%s' '" + good + "'; exit 1", "invalid_media_format"},
        // 70,000 bytes on standard output pass the 65,536-byte cap.
        {"head -c 70000 /dev/zero", "media_probe_failed"},
        {"head -c 70000 /dev/zero >&2", "media_probe_failed"},
    };
    for (const Row& row : rows) {
        // Replaces the script of the previous row under the same name.
        test::write_fake_executable(runtime(), "ffprobe", row.script);
        EXPECT_EQ(outcome(probe(media_sample(MediaSample::Wav), MvdanceMediaKind::Audio)), row.expected) << row.script;
    }
}

TEST_F(MvdanceProbeRun, GetsTheTwelveArgumentsAndANullStandardInput) {
    // With a null standard input, read meets the end at once and fails, so nothing is printed. If
    // a line did arrive, the echo to standard error would make the probe refuse the file, and the
    // outcome below would differ.
    test::RecordingExecutable fake(
        runtime(), "ffprobe",
        "if read line; then echo 'stdin had data' >&2; fi; printf '%s' '" + probe_json("wav", kAudio) + "'");
    const auto path = media_sample(MediaSample::Wav);
    EXPECT_EQ(outcome(probe(path, MvdanceMediaKind::Audio)), "wav audio/wav");
    // Compared word for word and in order, with the file last. The two whitelists keep ffprobe to
    // local files and to the containers the classifier may see. The long entry list is two
    // adjacent literals that the compiler joins into one argument.
    const std::vector<std::string> expected = {
        "-v",
        "error",
        "-protocol_whitelist",
        "file",
        "-format_whitelist",
        "mp3,wav,mov,mp4,m4a,3gp,3g2,mj2,aac,ogg,flac,matroska,webm",
        "-count_frames",
        "-show_entries",
        "stream=codec_name,codec_type,nb_read_frames,width,height:stream_disposition=attached_pic:format=format_"
        "name:format_tags=major_brand",
        "-of",
        "json",
        path.string()};
    // One call exactly, and asserted, because the next line indexes into the list.
    ASSERT_EQ(fake.calls().size(), 1u);
    EXPECT_EQ(fake.calls()[0], expected);
}

// The script uses exec, so sleep takes over the shell's process and the recorded pid is the one
// that must be killed. Without it, sleep would be a child of that shell with another pid.
TEST_F(MvdanceProbeRun, AHungProbeIsKilledAndReapedAtTheDeadline) {
    // The fake leaves its pid so the test can see it is gone afterwards.
    test::write_fake_executable(runtime(), "ffprobe",
                                "echo $$ > \"" + (env.root() / "pid").string() + "\"; exec sleep 30");
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(outcome(probe(media_sample(MediaSample::Wav), MvdanceMediaKind::Audio, false, 300ms)),
              "media_probe_failed");
    // Far above the 300 ms deadline to allow for a slow machine, and far below the 30 seconds the
    // fake would sleep if nobody killed it.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    // stoi stops at the newline that echo adds.
    const pid_t pid = std::stoi(test::read_file(env.root() / "pid"));
    // Reaped: no such child remains to wait for.
    EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
    // Signal 0 delivers nothing and only asks whether the pid exists. A killed child that was
    // never waited for would still exist as a zombie and answer 0.
    EXPECT_EQ(::kill(pid, 0), -1);
}

TEST_F(MvdanceProbeRun, NoProbeAnywhereIsUnavailable) {
    const auto wav = media_sample(MediaSample::Wav);  // made with ffmpeg before PATH goes
    const auto png = media_sample(MediaSample::Png);
    test::TempDir empty_path;
    // The runtime folder has no fake in this test and PATH now names only an empty folder, so both
    // places to look come up empty.
    env.env().set("PATH", empty_path.path().string());
    EXPECT_EQ(outcome(probe(wav, MvdanceMediaKind::Audio)), "media_probe_unavailable");
    // Images need no outside tool.
    EXPECT_EQ(outcome(probe(png, MvdanceMediaKind::Image)), "png image/png");
}

// Covers the order of the lookup, its failure text and the names it accepts. Both fakes have the
// same name, so only the returned path shows which folder won.
TEST(MediaToolLookup, RuntimeFolderFirstThenPath) {
    test::IsolatedEnvironment env;
    desktop::HeadlessShell shell;
    shell::AppHandle app{shell};
    test::TempDir bin;
    const auto on_path = test::write_fake_executable(bin.path(), "ffprobe", "exit 0");
    // The relative entry stands first to show that it does not stop the search from reaching the
    // folder after it.
    env.env().set("PATH", "relative/dir:" + bin.path().string());
    EXPECT_EQ(tools::resolve_media_tool_binary(app, "ffprobe"), on_path);
    // The copy on PATH is still there, so this result shows the preference for the runtime folder,
    // and that a second lookup notices a file added since the first.
    const auto bundled = test::write_fake_executable(env.app_data() / tools::kMediaRuntimeFolder, "ffprobe", "exit 0");
    EXPECT_EQ(tools::resolve_media_tool_binary(app, "ffprobe"), bundled);
    // Only ffprobe was written to either folder. The error has to name the PATH folder that was
    // searched, so a user can see where the tool was expected.
    const auto none = tools::resolve_media_tool_binary(app, "ffmpeg");
    ASSERT_FALSE(none);
    EXPECT_NE(none.error().find(bin.path().string()), std::string::npos) << none.error();
    // A tool is asked for by bare name; one with path parts is refused and must not lead out of
    // the searched folders.
    EXPECT_FALSE(tools::resolve_media_tool_binary(app, "../ffprobe"));
}

}  // namespace
}  // namespace quorvane::video::mvdance
