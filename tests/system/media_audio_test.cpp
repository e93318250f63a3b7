#include "system/media_audio.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <future>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "desktop/headless_shell.hpp"
#include "ipc/registry.hpp"
#include "process/runner.hpp"
#include "storage/config.hpp"
#include "support/command_calls.hpp"
#include "support/fake_executable.hpp"
#include "support/stalled_fuse.hpp"
#include "support/temp_dir.hpp"
#include "system/media_commands.hpp"
#include "tools/media_tool.hpp"

namespace quorvane::system {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(MediaStems, RequestedAndDerivedStems) {
    struct Case {
        const char* source;
        std::optional<std::string> requested;
        const char* trim;
        const char* audio;
    };
    const Case cases[] = {
        {"/m/interview.MP4", std::nullopt, "interview-clip", "interview-audio"},
        {"/m/take-CLIP.mov", std::nullopt, "take-CLIP", "take-CLIP-audio"},
        {"/m/take-audio.mp4", std::nullopt, "take-audio-clip", "take-audio-audio"},
        {"/m/a.mp4", "shot 1", "shot 1", "shot 1"},
        {"/m/a.mp4", "my:clip?", "myclip", "myclip"},
        {"/m/a.mp4", " . .. ", "a-clip", "a-audio"},
        {"/m/a.mp4", "take-audio", "take-audio", "take-audio"},
        {"/m/a.mp4", "<>|*\x01\xc2\x85", "a-clip", "a-audio"},
        {"/m/", std::nullopt, "video-clip", "video-audio-audio"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(trim_output_file_stem(c.source, c.requested, "video"), c.trim) << c.source;
        EXPECT_EQ(audio_output_file_stem(c.source, c.requested), c.audio) << c.source;
    }
    EXPECT_EQ(sanitize_output_file_stem("  ", "fallback"), "fallback");
    EXPECT_EQ(sanitize_output_file_stem(" .a/b. ", "f"), "ab");
}

TEST(MediaSources, LocalCandidateForms) {
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"data:video/mp4;base64,AAAA", std::nullopt},
        {"HTTPS://example.test/a.mp4", std::nullopt},
        {"blob:x", std::nullopt},
        {"asset://localhost/a.mp4", std::nullopt},
        {"clips\\a.mp4", std::nullopt},
        {"clips/a.mp4", std::nullopt},
        {"/clips/a.mp4", "/clips/a.mp4"},
        {"file:///srv/a%20b.mp4", "/srv/a b.mp4"},
        {"file://file:///srv/a.mp4", "/srv/a.mp4"},
        {"FILE:///srv/a.mp4", "/FILE:///srv/a.mp4"},
        {"file:///C:/My%20Clips/a.mp4", "C:/My Clips/a.mp4"},
        {"file:///srv/%ff.mp4", "/srv/%ff.mp4"},
        {"C:\\clips\\a.mp4", "C:\\clips\\a.mp4"},
        {"\\\\host\\share\\a.mp4", "\\\\host\\share\\a.mp4"},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(local_media_candidate(text), expected) << text;
}

TEST(MediaProbe, OutputLines) {
    struct Case {
        const char* output;
        bool has_audio;
        double duration;
    };
    const Case cases[] = {
        {"codec_type=audio\nduration=12.480000\n", true, 12.48},
        {"codec_type=audio\r\nduration=N/A\r\n", true, 0},
        {"duration=3.5\n", false, 3.5},
        {"  codec_type=audio  \nduration=-4\n", true, 0},
        {"duration=nan\nduration=7\n", false, 0},
        {"duration=inf\n", false, 0},
        {"duration=0\n", false, 0},
        {" duration=5\nduration=6\n", false, 6},
        {"codec_type=video\n", false, 0},
    };
    for (const auto& c : cases) {
        const AudioProbe probe = parse_audio_probe_output(c.output);
        EXPECT_EQ(probe.has_audio, c.has_audio) << c.output;
        EXPECT_DOUBLE_EQ(probe.duration, c.duration) << c.output;
    }
}

TEST(MediaTimes, ThreeDecimals) {
    const std::pair<double, const char*> cases[] = {{1.5, "1.500"}, {12, "12.000"}, {1.23456, "1.235"}, {0, "0.000"}};
    for (const auto& [seconds, text] : cases) EXPECT_EQ(media_time_text(seconds), text);
}

class MediaCommands : public ::testing::Test {
protected:
    test::IsolatedEnvironment env;
    desktop::HeadlessShell shell;
    shell::AppHandle app{shell};
    test::TempDir media;
    fs::path runtime = env.app_data() / tools::kMediaRuntimeFolder;
    fs::path log = media.path() / "ffmpeg.log";

    MediaCommands() { env.env().set("PATH", ""); }

    static void make_media(const std::vector<std::string>& args) {
        process::RunOptions options;
        options.program = "/usr/bin/ffmpeg";
        options.args = {"-v", "error", "-y"};
        options.args.insert(options.args.end(), args.begin(), args.end());
        options.stdin_null = true;
        auto run = process::run(options);
        ASSERT_TRUE(run && run->success()) << (run ? run->stderr_bytes : run.error());
    }
    fs::path clip_with_sound() {
        const fs::path path = media.path() / "clip.mp4";
        make_media({"-f", "lavfi", "-i", "testsrc=size=96x64:rate=10", "-f", "lavfi", "-i", "sine=frequency=440", "-t",
                    "2", "-c:v", "libx264", "-c:a", "aac", "-shortest", path.string()});
        return path;
    }
    fs::path silent_clip() {
        const fs::path path = media.path() / "silent.mp4";
        make_media({"-f", "lavfi", "-i", "testsrc=size=96x64:rate=10", "-t", "2", "-c:v", "libx264", path.string()});
        return path;
    }
    // The real tools, with every ffmpeg call's arguments logged one per line.
    void install_real_tools() {
        test::write_fake_executable(
            runtime, "ffmpeg",
            "for a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + log.string() + "'; done\nexec /usr/bin/ffmpeg \"$@\"");
        test::write_fake_executable(runtime, "ffprobe", "exec /usr/bin/ffprobe \"$@\"");
    }
    std::vector<std::string> logged_args() const {
        std::vector<std::string> lines;
        std::string text = fs::exists(log) ? test::read_file(log) : "";
        for (std::size_t at = 0; at < text.size();) {
            const auto end = text.find('\n', at);
            lines.push_back(text.substr(at, end - at));
            at = end + 1;
        }
        return lines;
    }
    std::vector<fs::path> temp_files() const {
        std::vector<fs::path> files;
        for (const char* sub : {"nimbrella/media-trim", "nimbrella/audio-extract"}) {
            const fs::path dir = env.tmp() / sub;
            if (!fs::exists(dir)) continue;
            for (const auto& e : fs::directory_iterator(dir)) files.push_back(e.path());
        }
        return files;
    }
    static double probed_duration(const std::string& path) {
        process::RunOptions options;
        options.program = "/usr/bin/ffprobe";
        options.args = {"-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", path};
        auto run = process::run(options);
        return run ? std::atof(run->stdout_bytes.c_str()) : -1;
    }
};

TEST_F(MediaCommands, TrimRefusesBadInputsBeforeStoringAnything) {
    struct Case {
        std::string source, type;
        double start, end;
        std::string error;
    };
    const Case cases[] = {
        {" \t", "image", 0, 1, "Media source is empty"},
        {"/x.mp4", "image", 0, 1, "Unsupported trim media type: image"},
        {"/x.mp4", "", 0, 1, "Unsupported trim media type: "},
        {"/x.mp4", " Vid", 0, 1, "Unsupported trim media type:  Vid"},
        {"/x.mp4", " Video ", 5, 5, "Media duration is not available"},
        {"/x.mp4", "audio", -1, 5, "Media duration is not available"},
        {"/x.mp4", "audio", 0, std::numeric_limits<double>::infinity(), "Media duration is not available"},
        {"/x.mp4", "audio", std::numeric_limits<double>::quiet_NaN(), 1, "Media duration is not available"},
        {"/x.mp4", "audio", 0, 0.09, "Trim range is too short"},
        {"/x.mp4", "audio", 0.2, 0.3, "Trim range is too short"},
    };
    for (const auto& c : cases) {
        auto result = trim_media_source(app, {c.source, c.type, c.start, c.end, std::nullopt}, std::nullopt);
        ASSERT_FALSE(result) << c.error;
        EXPECT_EQ(result.error(), c.error);
    }
    // Exactly 0.1 s passes the range check and reaches the (missing) file.
    auto tenth = trim_media_source(app, {"/nowhere/x.mp4", "audio", 0, 0.1, std::nullopt}, std::nullopt);
    ASSERT_FALSE(tenth);
    EXPECT_NE(tenth.error(), "Trim range is too short");
    EXPECT_EQ(extract_audio_from_video(app, {"  ", std::nullopt}, std::nullopt).error(), "Video source is empty");
}

TEST_F(MediaCommands, VideoTrimCutsStoresAndCleansUp) {
    install_real_tools();
    const fs::path clip = clip_with_sound();
    auto result = trim_media_source(app, {clip.string(), "Video", 0, 1, "shot 1"}, std::nullopt);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->mime_type, "video/mp4");
    EXPECT_EQ(result->output_file_name, "shot 1.mp4");
    EXPECT_DOUBLE_EQ(result->duration, 1);
    EXPECT_NEAR(probed_duration(result->media_path), 1.0, 0.15);
    const auto args = logged_args();
    ASSERT_EQ(args.size(), 20u);
    const std::vector<std::string> head(args.begin(), args.begin() + 3);
    EXPECT_EQ(head, (std::vector<std::string>{"-y", "-ss", "0.000"}));
    EXPECT_EQ(args[5], "-t");
    EXPECT_EQ(args[6], "1.000");
    EXPECT_TRUE(fs::path(args.back()).filename().string().ends_with("-shot 1.mp4"));
    EXPECT_TRUE(temp_files().empty());
}

TEST_F(MediaCommands, AudioTrimAndExtraction) {
    install_real_tools();
    const fs::path clip = clip_with_sound();
    auto trimmed = trim_media_source(app, {clip.string(), "audio", 0.5, 1.5, std::nullopt}, std::nullopt);
    ASSERT_TRUE(trimmed) << trimmed.error();
    EXPECT_EQ(trimmed->mime_type, "audio/mpeg");
    EXPECT_TRUE(trimmed->output_file_name.ends_with("-clip.mp3"));
    EXPECT_NE(std::find(logged_args().begin(), logged_args().end(), "-vn"), logged_args().end());

    auto extracted = extract_audio_from_video(app, {"file://" + clip.string(), "voice"}, std::nullopt);
    ASSERT_TRUE(extracted) << extracted.error();
    EXPECT_EQ(extracted->output_file_name, "voice.mp3");
    EXPECT_NEAR(extracted->duration, 2.0, 0.1);
    EXPECT_GT(fs::file_size(extracted->audio_path), 0u);
    EXPECT_TRUE(temp_files().empty());
}

TEST_F(MediaCommands, SilentVideoFailsWithoutRunningFfmpeg) {
    install_real_tools();
    auto result = extract_audio_from_video(app, {silent_clip().string(), std::nullopt}, std::nullopt);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "The selected video does not contain an audio track.");
    EXPECT_TRUE(logged_args().empty());
}

TEST_F(MediaCommands, CallsSideBySideUseTheirOwnTemporaryFiles) {
    install_real_tools();
    const fs::path clip = clip_with_sound();
    std::vector<std::future<base::Result<ExtractAudioFromVideoResult>>> calls;
    for (int i = 0; i < 3; ++i)
        calls.push_back(std::async(std::launch::async, [&] {
            return extract_audio_from_video(app, {clip.string(), "same"}, std::nullopt);
        }));
    for (auto& call : calls) {
        auto result = call.get();
        ASSERT_TRUE(result) << result.error();
        EXPECT_GT(fs::file_size(result->audio_path), 0u);
    }
    EXPECT_TRUE(temp_files().empty());
}

// What a killed call left (an output with its dead marker, or with none)
// goes before the next output is made; a live call's stays until it ends,
// and what is left then goes at start-up.
TEST_F(MediaCommands, AKilledCallsOutputGoesBeforeTheNextAndAtStartUp) {
    install_real_tools();
    const fs::path dir = env.tmp() / "nimbrella/audio-extract";
    fs::create_directories(dir);
    test::write_file(dir / "a1b2c3d4-voice.mp3", "cut");
    test::write_file(dir / "a1b2c3d4-voice.mp3.tmp-quorvane-0123456789abcdef", "");
    test::write_file(dir / "e5f6a7b8-voice.mp3", "cut");
    auto live = TemporaryMediaOutput::create(dir, "", "live.mp3");
    ASSERT_TRUE(live) << live.error();
    std::optional<TemporaryMediaOutput> held(std::move(*live));

    auto extracted = extract_audio_from_video(app, {clip_with_sound().string(), "voice"}, std::nullopt);
    ASSERT_TRUE(extracted) << extracted.error();
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
    ASSERT_EQ(names.size(), 2u) << "the live output and its marker only";
    EXPECT_TRUE(fs::exists(held->path()));

    // The same call killed instead: its output and an unlocked marker.
    const fs::path kept = held->path();
    held.reset();
    test::write_file(kept, "cut");
    test::write_file(kept.string() + ".tmp-quorvane-fedcba9876543210", "");
    clear_media_tool_leftovers(app);
    EXPECT_TRUE(temp_files().empty());
}

TEST_F(MediaCommands, MisbehavingFfmpegFailsCleanly) {
    const fs::path clip = clip_with_sound();
    struct Case {
        const char* name;
        std::string body;
        std::string error_prefix;
    };
    const Case cases[] = {
        {"blank stderr", "echo '   ' >&2; exit 1", "ffmpeg failed to trim media"},
        {"empty output", "exit 0", "Media file is empty: "},
        {"long stderr",
         "/usr/bin/head -c 2097152 /dev/zero | /usr/bin/tr '\\0' x >&2; echo ' the real failure' >&2; exit 1",
         std::string(1000, 'x')},
        {"past deadline", "/bin/sleep 30", "ffmpeg did not finish within 1 s"},
    };
    for (const auto& c : cases) {
        test::write_fake_executable(runtime, "ffmpeg", c.body);
        MediaToolDeadlines deadlines;
        deadlines.convert = 1s;
        auto result = trim_media_source(app, {clip.string(), "video", 0, 1, std::nullopt}, std::nullopt, deadlines);
        ASSERT_FALSE(result) << c.name;
        EXPECT_TRUE(result.error().starts_with(c.error_prefix)) << c.name << ": " << result.error().substr(0, 200);
        if (std::string_view(c.name) == "long stderr") {
            EXPECT_TRUE(result.error().ends_with("the real failure"));
            EXPECT_LE(result.error().size(), std::size_t{1} << 20);
        }
        EXPECT_TRUE(temp_files().empty()) << c.name;
    }
}

// The content check comes before anything is stored: a refused source (a
// key, a text file, a playlist that would make ffmpeg fetch other files)
// never lands in storage, where the asset route would serve it, and the
// error names the source as the page gave it.
TEST_F(MediaCommands, RefusedSourcesAreNeverStoredNorRun) {
    test::RecordingExecutable ffmpeg(runtime, "ffmpeg", "exit 0");
    test::RecordingExecutable ffprobe(runtime, "ffprobe", "exit 0");
    ipc::CommandRegistry registry;
    register_media_audio_commands(registry);
    const test::CommandCalls calls(registry, shell);
    const fs::path playlist = media.path() / "list.mp4";
    test::write_file(playlist, "#EXTM3U\n#EXTINF:1,x\nhttp://127.0.0.1:1/secret.mp4\n");
    const fs::path key = media.path() / "id_ed25519";
    test::write_file(key, "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAA\n");
    struct Case {
        std::string source;
        std::string error;
    };
    const Case cases[] = {
        {playlist.string(), "Media file is not audio or video: " + playlist.string() + " (text/plain)"},
        {" " + key.string() + " ", "Media file is not audio or video: " + key.string() + " (text/plain)"},
        {"file://" + key.string(), "Media file is not audio or video: file://" + key.string() + " (text/plain)"},
        {"data:video/mp4;base64,c2VjcmV0IHRleHQ=",
         "Media file is not audio or video: data:video/mp4;base64 (text/plain)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(calls.error(
                      "trim_media_source",
                      {{"payload", {{"source", c.source}, {"mediaType", "video"}, {"startTime", 0}, {"endTime", 1}}}}),
                  c.error);
        EXPECT_EQ(calls.error("extract_audio_from_video", {{"payload", {{"source", c.source}}}}), c.error);
    }
    const auto root = storage::resolve_storage_root(app);
    ASSERT_TRUE(root) << root.error();
    for (const auto& entry : fs::recursive_directory_iterator(*root)) {
        if (entry.path().parent_path() == runtime) continue;  // the fake tools
        EXPECT_FALSE(entry.is_regular_file()) << "a refused source was stored: " << entry.path();
    }
    EXPECT_TRUE(ffmpeg.calls().empty());
    EXPECT_TRUE(ffprobe.calls().empty());
}

// A file's media check reads only the start the type detection looks at,
// from the read position, which it leaves where it was: its verdict is the
// one the whole file's bytes get.
TEST_F(MediaCommands, AFilesMediaCheckJudgesItsStartAsItsBytesAreJudged) {
    const fs::path clip = clip_with_sound();
    const fs::path tone = media.path() / "tone.wav";
    make_media({"-f", "lavfi", "-i", "sine=frequency=440", "-t", "1", tone.string()});
    std::string long_tail = test::read_file(clip);
    for (std::uint32_t i = 0; long_tail.size() < (std::size_t{12} << 20); ++i)
        long_tail += static_cast<char>((i * 2654435761u) >> 24);
    const std::string long_text = std::string(9 << 20, 'a') + "\x01\x02\x03 binary past the start";
    struct Case {
        std::string name;
        std::string content;
        bool passes;
    };
    const Case cases[] = {
        {"clip.mp4", test::read_file(clip), true},
        {"tone.wav", test::read_file(tone), true},
        {"long.mp4", long_tail, true},
        {"list.mp4", "#EXTM3U\n#EXTINF:1,x\nhttp://127.0.0.1:1/a.mp4\n", false},
        {"long.txt", long_text, false},
        {"empty.mp4", "", false},
    };
    for (const Case& c : cases) {
        const fs::path path = media.path() / ("checked-" + c.name);
        test::write_file(path, c.content);
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0) << c.name;
        const auto from_file = check_media_file({fd, std::uint64_t{1} << 29, "read failed: "}, path.string());
        const auto from_bytes = check_media_bytes(
            std::span(reinterpret_cast<const std::uint8_t*>(c.content.data()), c.content.size()), path.string());
        EXPECT_EQ(from_file.has_value(), c.passes) << c.name;
        EXPECT_EQ(from_file.has_value(), from_bytes.has_value()) << c.name;
        if (!from_file && !from_bytes) {
            EXPECT_EQ(from_file.error(), from_bytes.error()) << c.name;
        }
        EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 0) << c.name;
        ::close(fd);
    }
}

// The installed ffmpeg package is run through a private copy: installing a
// newer package must make the next call run the new program, not the copy of
// the old one.
TEST_F(MediaCommands, AnUpdatedFfmpegPackageRunsAtTheNextCall) {
    const fs::path clip = clip_with_sound();
    const fs::path package = env.app_data() / "runtime-packages/ffmpeg/current";
    ipc::CommandRegistry registry;
    register_media_audio_commands(registry);
    const test::CommandCalls calls(registry, shell);
    const codec::Json args = {
        {"payload", {{"source", clip.string()}, {"mediaType", "audio"}, {"startTime", 0}, {"endTime", 1}}}};
    // Same length on purpose: only the installation tells them apart.
    for (const std::string version : {"v1", "v2"}) {
        // Each installation is a fresh folder, as the installer leaves it.
        fs::remove_all(package);
        test::write_fake_executable(
            package / "bin", "ffmpeg",
            "echo " + version + " >> '" + log.string() + "'\nfor a in \"$@\"; do out=$a; done\necho clip > \"$out\"");
        calls.ok("trim_media_source", args);
        EXPECT_EQ(logged_args().back(), version);
        calls.ok("trim_media_source", args);
        EXPECT_EQ(logged_args().back(), version);
    }
    EXPECT_EQ(logged_args(), (std::vector<std::string>{"v1", "v1", "v2", "v2"}));
}

TEST_F(MediaCommands, MissingSourcesAndToolsAreReported) {
    auto missing = trim_media_source(app, {"/nowhere/x.mp4", "video", 0, 1, std::nullopt}, std::nullopt);
    ASSERT_FALSE(missing);
    auto relative = extract_audio_from_video(app, {"https://127.0.0.1:1/a.mp4", std::nullopt}, std::nullopt);
    ASSERT_FALSE(relative);
    // No private copy, no package and an empty PATH.
    auto no_tool = trim_media_source(app, {clip_with_sound().string(), "video", 0, 1, std::nullopt}, std::nullopt);
    ASSERT_FALSE(no_tool);
    EXPECT_TRUE(no_tool.error().starts_with("Bundled ffmpeg was not found.")) << no_tool.error();
    EXPECT_TRUE(temp_files().empty());
}

// A stored video that moved with an earlier root is found again in the
// current root beside a former root on a share that stopped answering; one
// that only that root could hold is refused within the look-up bound instead
// of waiting on it.
TEST_F(MediaCommands, AMovedVideoIsFoundAgainBesideAFormerRootThatDoesNotAnswer) {
    test::StalledFuse share(media.path() / "share");
    if (!share.unavailable().empty()) GTEST_SKIP() << share.unavailable();
    const fs::path former = share.mount_point() / (std::string(test::StalledFuse::kHeldLookup) + "-former");
    storage::StorageConfig config;
    config.legacy_paths = {former.string()};
    ASSERT_TRUE(storage::write_storage_config(app, config));
    const fs::path moved = env.app_data() / "shared" / "videos" / "clip.mp4";
    fs::create_directories(moved.parent_path());
    test::write_file(moved, "video");

    auto found = validate_local_video_source(app, "/gone/videos/clip.mp4");
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(*found, moved);
    auto lost = validate_local_video_source(app, "/gone/videos/lost.mp4");
    ASSERT_FALSE(lost);
    EXPECT_EQ(lost.error(), "Local video file is missing or empty: /gone/videos/lost.mp4");
    EXPECT_GE(share.held(), 1) << "the former root was never asked";
}

}  // namespace
}  // namespace quorvane::system
