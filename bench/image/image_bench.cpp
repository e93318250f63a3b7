// Preparing a 4000 × 3000 JPEG for a canvas node (stored original, 256-pixel
// PNG preview, 96-pixel PNG thumbnail) next to the reference tools making
// only the preview: vipsthumbnail (as a program when installed, and the same
// operation in-process) and ImageMagick's convert -thumbnail when installed.
// Goal: the whole preparation no slower than convert's preview alone and
// within 1.5 × vipsthumbnail's.
#include <unistd.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <benchmark/benchmark.h>
#include <vips/vips8>

#include "image/codecs.hpp"
#include "image/node_image.hpp"
#include "peer_tool.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using quorvane::image::Image;

// A photo-like picture: smooth gradients with fine grain.
std::vector<std::uint8_t> make_jpeg() {
    Image img;
    img.width = 4000;
    img.height = 3000;
    img.channels = 3;
    // Widening the first factor makes the whole product std::size_t arithmetic; it comes to
    // 36,000,000 bytes, three for each pixel.
    img.data.resize(std::size_t{img.width} * img.height * 3);
    // The fixed seed repeats the same grain on each run of a build, so the JPEG and the work of
    // decoding it stay the same.
    std::mt19937 rng(1);
    std::uniform_int_distribution<int> grain(-12, 12);
    for (std::uint32_t y = 0; y < img.height; ++y) {
        for (std::uint32_t x = 0; x < img.width; ++x) {
            auto* p = img.pixel(x, y);
            const double fx = x / 4000.0, fy = y / 3000.0;
            p[0] = static_cast<std::uint8_t>(std::clamp(128 + 100 * std::sin(fx * 9) + grain(rng), 0.0, 255.0));
            p[1] = static_cast<std::uint8_t>(std::clamp(128 + 100 * std::cos(fy * 7) + grain(rng), 0.0, 255.0));
            // This channel needs the clamp: its gradient starts at 0 in the top left corner, so a
            // grain of -12 would go below the range of a byte, and converting a negative double to
            // an unsigned type is undefined. The other two stay within 16 to 240.
            p[2] = static_cast<std::uint8_t>(std::clamp(255 * fx * fy + grain(rng), 0.0, 255.0));
        }
    }
    // value() throws if the encoding failed, so no benchmark starts on an empty picture.
    return quorvane::image::encode_jpeg(img, 90).value();
}

// Keeps the picture both in memory, for the two in-process benchmarks, and as a file, for the two
// programs that take a path. The folder also receives their output and is removed with the fixture
// when the program exits.
struct Fixture {
    fs::path dir;
    fs::path jpeg_path;
    std::vector<std::uint8_t> jpeg;
    Fixture() {
        dir = fs::temp_directory_path() / ("quorvane-image-bench-" + std::to_string(::getpid()));
        fs::create_directories(dir);
        jpeg = make_jpeg();
        jpeg_path = dir / "photo.jpg";
        std::ofstream(jpeg_path, std::ios::binary).write(reinterpret_cast<const char*>(jpeg.data()), jpeg.size());
    }
    ~Fixture() {
        // With the error code, a file that can't be removed does not throw out of the destructor.
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

// The picture is made on the first call. Each benchmark makes that call before its timed loop, so
// the cost stays outside even when a filter selects just one of them.
Fixture& fixture() {
    static Fixture f;
    return f;
}

// Writes like the media writer does: a file per call, synced.
quorvane::image::PersistMedia disk_writer() {
    return [](std::span<const std::uint8_t> bytes, std::string_view ext,
              std::string_view role) -> std::expected<std::string, std::string> {
        // The name depends only on role and extension, so later iterations overwrite the same
        // files and the folder does not grow.
        const fs::path path = fixture().dir / (std::string(role) + "." + std::string(ext));
        std::FILE* f = std::fopen(path.c_str(), "wb");
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        // fsync covers only what the kernel already has, so the stdio buffer must be flushed
        // first.
        std::fflush(f);
        ::fsync(::fileno(f));
        std::fclose(f);
        return path.string();
    };
}

int run(const std::vector<std::string>& argv) {
    return bench::run_peer_tool(argv);
}

bool program_works(const std::vector<std::string>& probe) {
    return run(probe) == 0;
}

void BM_PrepareNodeImage(benchmark::State& state) {
    const auto& bytes = fixture().jpeg;
    const auto persist = disk_writer();
    for (auto _ : state) {
        auto prepared = quorvane::image::prepare_node_image(bytes, "jpg", 256, 96,
                                                            quorvane::image::NodeImageOrigin::Source, persist);
        // Equal paths mean the stored original stands in for the preview. The timing would then
        // lack the scaling and the PNG encoding it is meant to include.
        if (!prepared || prepared->preview_image_path == prepared->image_path) state.SkipWithError("no preview made");
        benchmark::DoNotOptimize(prepared);
    }
}

void BM_VipsThumbnailInProcess(benchmark::State& state) {
    const auto& bytes = fixture().jpeg;
    quorvane::image::ensure_image_library();
    for (auto _ : state) {
        // 256 is the box for both sides, so 4000 × 3000 becomes 256 × 192. libvips works on
        // demand: most of the pixel work is done when the PNG is written below, so the write
        // belongs in the loop.
        auto thumb = vips::VImage::thumbnail_buffer(vips_blob_new(nullptr, bytes.data(), bytes.size()), 256);
        void* out = nullptr;
        std::size_t length = 0;
        thumb.write_to_buffer(".png", &out, &length);
        // libvips allocates the output with GLib and leaves it to the caller, who must release it
        // with g_free on every iteration.
        g_free(out);
    }
}

void BM_VipsthumbnailProgram(benchmark::State& state) {
    const std::string out = (fixture().dir / "vt.png").string();
    // The probe runs once before the loop, so a machine without the tool reports a skipped
    // benchmark instead of a time for failed starts.
    if (!program_works({"vipsthumbnail", "--vips-version"})) {
        state.SkipWithError("vipsthumbnail is not installed");
        return;
    }
    for (auto _ : state) {
        // The time includes starting the process, reading the JPEG from disk and writing the PNG.
        if (run({"vipsthumbnail", fixture().jpeg_path.string(), "-s", "256", "-o", out}) != 0) {
            state.SkipWithError("vipsthumbnail failed");
        }
    }
}

// The probe's status is that of grep, the last command in the pipeline, so a missing convert and
// one that does not name ImageMagick both lead to the skip.
void BM_ConvertThumbnail(benchmark::State& state) {
    const std::string out = (fixture().dir / "im.png").string();
    // Only ImageMagick itself: a wrapper of the same name would measure
    // something else.
    if (!program_works({"sh", "-c", "convert -version 2>/dev/null | grep -q ImageMagick"})) {
        state.SkipWithError("ImageMagick convert is not installed");
        return;
    }
    for (auto _ : state) {
        if (run({"convert", fixture().jpeg_path.string(), "-thumbnail", "256x256", out}) != 0) {
            state.SkipWithError("convert failed");
        }
    }
}

// Seven repetitions give the reported mean, median and deviation something to rest on, as syncing
// to disk and starting programs vary from run to run.
constexpr int kRepetitions = 7;
BENCHMARK(BM_PrepareNodeImage)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(kRepetitions)
    ->ReportAggregatesOnly(true)
    ->UseRealTime();
BENCHMARK(BM_VipsThumbnailInProcess)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(kRepetitions)
    ->ReportAggregatesOnly(true)
    ->UseRealTime();
// Real time matters most for the two programs: their work is done in child processes, which this
// process's own CPU time does not show.
BENCHMARK(BM_VipsthumbnailProgram)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(kRepetitions)
    ->ReportAggregatesOnly(true)
    ->UseRealTime();
BENCHMARK(BM_ConvertThumbnail)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(kRepetitions)
    ->ReportAggregatesOnly(true)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
