// Trimming and audio extraction against the same ffmpeg and ffprobe runs
// made by hand: the command's own work (two stores, the content check, the
// bounded runner) should stay small beside the re-encoding. Compare the
// medians: the trim within 1.25x, the extraction within 1.3x.
#include <filesystem>
#include <memory>

#include <benchmark/benchmark.h>

#include "desktop/headless_shell.hpp"
#include "process/runner.hpp"
#include "support/fake_executable.hpp"
#include "support/temp_dir.hpp"
#include "system/media_commands.hpp"
#include "tools/media_tool.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quorvane;

// Members are built in the order they are declared, and that order matters: the isolated
// environment comes first, the app handle needs the shell, and the clip path needs the
// environment's root. The constructor body then fills in the tools and the clip, so both exist
// before a benchmark can use them.
struct Setup {
    test::IsolatedEnvironment env;
    desktop::HeadlessShell shell;
    shell::AppHandle app{shell};
    fs::path clip = env.root() / "clip.mp4";

    Setup() {
        const fs::path runtime = env.app_data() / tools::kMediaRuntimeFolder;
        // The command under test finds its tools in the runtime folder; these scripts pass it on
        // to the same system programs that the by-hand benchmarks run, so both sides use one
        // encoder. exec replaces the shell instead of leaving it waiting, and "$@" keeps each
        // argument whole.
        test::write_fake_executable(runtime, "ffmpeg", "exec /usr/bin/ffmpeg \"$@\"");
        test::write_fake_executable(runtime, "ffprobe", "exec /usr/bin/ffprobe \"$@\"");
        // 60 s of 1080p H.264 with AAC sound.
        run("/usr/bin/ffmpeg", {"-v",
                                "error",
                                "-y",
                                "-f",
                                "lavfi",
                                "-i",
                                "testsrc2=size=1920x1080:rate=25",
                                "-f",
                                "lavfi",
                                "-i",
                                "sine=frequency=440",
                                "-t",
                                "60",
                                "-c:v",
                                "libx264",
                                "-preset",
                                "veryfast",
                                "-crf",
                                "28",
                                "-c:a",
                                "aac",
                                "-shortest",
                                clip.string()});
    }

    static void run(std::string program, std::vector<std::string> args) {
        process::RunOptions options;
        options.program = std::move(program);
        options.args = std::move(args);
        options.stdin_null = true;
        auto result = process::run(std::move(options));
        // Aborting ends the whole bench, so a by-hand run that failed early can't pass for a fast
        // one.
        if (!result || !result->success()) std::abort();
    }
};

Setup& setup() {
    // Created on first use and kept until exit. Each benchmark calls this before its loop, so
    // encoding the clip is never timed.
    static auto instance = std::make_unique<Setup>();
    return *instance;
}

void BM_TrimCommand(benchmark::State& state) {
    auto& s = setup();
    for (auto _ : state) {
        // From 25 to 35 s is a 10 s cut, the same piece the by-hand run takes with -ss 25.000 and
        // -t 10.000. Change both together or the two medians stop being comparable.
        auto result = system::trim_media_source(s.app, {s.clip.string(), "video", 25, 35, std::nullopt}, std::nullopt);
        if (!result) state.SkipWithError(result.error().c_str());
    }
}

void BM_TrimByHand(benchmark::State& state) {
    auto& s = setup();
    const fs::path out = s.env.root() / "hand-clip.mp4";
    // The output name is the same each time, so -y is needed to overwrite the file the previous
    // repetition left.
    for (auto _ : state)
        Setup::run("/usr/bin/ffmpeg",
                   {"-y",   "-ss",     "25.000",  "-i",        s.clip.string(), "-t",        "10.000",
                    "-c:v", "libx264", "-preset", "veryfast",  "-pix_fmt",      "yuv420p",   "-c:a",
                    "aac",  "-b:a",    "128k",    "-movflags", "+faststart",    out.string()});
}

void BM_ExtractCommand(benchmark::State& state) {
    auto& s = setup();
    for (auto _ : state) {
        auto result = system::extract_audio_from_video(s.app, {s.clip.string(), std::nullopt}, std::nullopt);
        if (!result) state.SkipWithError(result.error().c_str());
    }
}

void BM_ExtractByHand(benchmark::State& state) {
    auto& s = setup();
    const fs::path out = s.env.root() / "hand-audio.mp3";
    for (auto _ : state) {
        // The probe belongs to the timed baseline: the by-hand figure is one ffprobe run plus one
        // ffmpeg run.
        Setup::run("/usr/bin/ffprobe",
                   {"-v", "error", "-select_streams", "a:0", "-show_entries", "stream=codec_type:format=duration",
                    "-of", "default=noprint_wrappers=1:nokey=0", s.clip.string()});
        // -vn drops the picture and 0:a:0 takes the first audio stream of the input, so only sound
        // is encoded.
        Setup::run("/usr/bin/ffmpeg", {"-y", "-i", s.clip.string(), "-vn", "-map", "0:a:0", "-c:a", "libmp3lame",
                                       "-q:a", "2", out.string()});
    }
}

// Each repetition is a single run, and the five repetitions supply the median to compare. Wall
// time is used because the encoding happens in child processes, whose work this process's own CPU
// time leaves out.
#define MEDIA_BENCH(fn)                                                                            \
    BENCHMARK(fn)->Iterations(1)->Repetitions(5)->ReportAggregatesOnly(true)->UseRealTime()->Unit( \
        benchmark::kMillisecond)
MEDIA_BENCH(BM_TrimCommand);
MEDIA_BENCH(BM_TrimByHand);
MEDIA_BENCH(BM_ExtractCommand);
MEDIA_BENCH(BM_ExtractByHand);

}  // namespace

BENCHMARK_MAIN();
