// Large pictures: a resize (to 2048 pixels) and a thumbnail (to 256) of a
// 24 MP and a 169 MP PNG, each run in a process of its own so that its time
// and peak memory are its alone, next to vipsthumbnail and ffmpeg doing the
// same; then four 169 MP operations at once in one process, whose peak is
// held against the decoding budget.
// Goal: time within 1.2 × and peak memory within 1.5 × of vipsthumbnail.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <sys/wait.h>
#include <vips/vips8>

#include "file/file_ops.hpp"
#include "image/codecs.hpp"
#include "image/decode_budget.hpp"
#include "image/node_image.hpp"
#include "image/reference_optimize.hpp"
#include "image/resize.hpp"
#include "image/source_operations.hpp"
#include "image/source_reader.hpp"
#include "peer_tool.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace img = quorvane::image;
using Clock = std::chrono::steady_clock;

struct Run {
    double seconds = 0;
    double peak_mib = 0;
    bool ok = false;
};

// Runs `work` in a forked child (or `argv` as a program): wall time and the
// child's peak resident size.
Run measure(const std::function<bool()>& work, const std::vector<std::string>& argv = {}) {
    const auto start = Clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (!argv.empty()) {
            std::vector<char*> args;
            for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            std::freopen("/dev/null", "w", stderr);
            ::execvp(args[0], args.data());
            ::_exit(127);
        }
        ::_exit(work() ? 0 : 1);
    }
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    Run run;
    run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    run.peak_mib = static_cast<double>(usage.ru_maxrss) / 1024.0;
    run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return run;
}

// A smooth RGB picture with some texture, written as PNG by libvips.
fs::path make_png(const fs::path& dir, int width, int height) {
    const fs::path path = dir / (std::to_string(width) + "x" + std::to_string(height) + ".png");
    vips::VImage xy = vips::VImage::xyz(width, height);
    vips::VImage x = xy[0], y = xy[1];
    vips::VImage picture = ((x * 255.0 / width).bandjoin(y * 255.0 / height)).bandjoin((x + y).sin() * 60 + 128);
    picture.cast(VIPS_FORMAT_UCHAR).pngsave(path.c_str(), vips::VImage::option()->set("compression", 1));
    return path;
}

// As the media writer does, a file is copied in pieces, never held whole.
img::PersistMedia writer(const fs::path& dir) {
    const auto target = [dir](std::string_view role, std::string_view ext) {
        return dir / (std::string(role) + "-" + std::to_string(::getpid()) + "." + std::string(ext));
    };
    return img::PersistMedia(
        [target](std::span<const std::uint8_t> bytes, std::string_view ext,
                 std::string_view role) -> quorvane::base::Result<std::string> {
            const fs::path path = target(role, ext);
            std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
            return path.string();
        },
        [target](const quorvane::storage::MediaSource& source, std::string_view ext,
                 std::string_view role) -> quorvane::base::Result<std::string> {
            const fs::path path = target(role, ext);
            const int out = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (out < 0) return std::unexpected(std::string("cannot write ") + path.string());
            const bool copied = quorvane::file::copy_descriptor(source.fd, out).has_value();
            ::close(out);
            if (!copied) return std::unexpected(std::string("cannot copy into ") + path.string());
            return path.string();
        });
}

// As the commands do for a local file: the loaders read it from the opened
// descriptor, never whole.
bool our_resize(const fs::path& input, const fs::path& dir, std::uint32_t side) {
    auto file = img::SourceFile::open(input);
    if (!file) return false;
    const auto encoded = img::EncodedImage::file(file->descriptor());
    const auto header = img::probe_image(encoded);
    if (!header) return false;
    const img::Size size = img::fit_within(header->width, header->height, side);
    auto ticket = img::reserve_decode(img::bytes_held_decoding(*header, size.width, size.height));
    auto image = img::decode_image_fitted(encoded, size.width, size.height);
    if (!ticket || !image) return false;
    auto png = img::encode_png(*image);
    return png && writer(dir)(*png, "png", "resize").has_value();
}

void print(const char* what, const Run& ours, const Run& vips, const Run& ffmpeg) {
    std::printf("%-26s ours %6.2f s %7.1f MiB | vipsthumbnail %6.2f s %7.1f MiB | ffmpeg %6.2f s %7.1f MiB%s\n", what,
                ours.seconds, ours.peak_mib, vips.seconds, vips.peak_mib, ffmpeg.seconds, ffmpeg.peak_mib,
                ours.ok ? "" : "  (ours FAILED)");
    std::printf("%-26s time %.2f x vipsthumbnail (goal <= 1.2), memory %.2f x (goal <= 1.5)\n", "",
                ours.seconds / vips.seconds, ours.peak_mib / vips.peak_mib);
}

}  // namespace

int main() {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    img::ensure_image_library();
    const fs::path dir = fs::temp_directory_path() / ("quorvane-large-image-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const bool have_vips = bench::run_peer_tool({"vipsthumbnail", "--vips-version"}) == 0;
    if (!have_vips) std::printf("vipsthumbnail is not installed (libvips-tools): its columns are empty\n");

    struct Input {
        const char* name;
        int width, height;
    };
    for (const Input& input : {Input{"24 MP", 6000, 4000}, Input{"169 MP", 13000, 13000}}) {
        // Made in a child of its own: the picture's making must not count in
        // the peak of the forked runs below.
        const fs::path png = dir / (std::to_string(input.width) + "x" + std::to_string(input.height) + ".png");
        measure([&] { return make_png(dir, input.width, input.height) == png; });
        for (std::uint32_t side : {2048u, 256u}) {
            const std::string s = std::to_string(side);
            const std::string out = (dir / ("peer-" + s + ".png")).string();
            const Run ours = measure([&] { return our_resize(png, dir, side); });
            const Run vips = have_vips ? measure({}, {"vipsthumbnail", png.string(), "-s", s, "-o", out}) : Run{};
            const Run ffmpeg = measure({}, {"ffmpeg", "-v", "error", "-y", "-i", png.string(), "-vf",
                                            "scale=" + s + ":" + s + ":force_original_aspect_ratio=decrease", out});
            const std::string what = std::string(input.name) + (side == 256 ? " thumbnail" : " resize to 2048");
            print(what.c_str(), ours, vips, ffmpeg);
        }
    }

    // Four operations on the 169 MP picture at once, as the page may ask.
    const fs::path large = dir / "13000x13000.png";
    const Run together = measure([&] {
        const auto persist = writer(dir);
        std::vector<std::thread> threads;
        // A refusal that names the budget is an answer too; only the peak is judged.
        std::atomic<int> answered{0};
        threads.emplace_back([&] {
            (void)img::prepare_node_image_source(large.string(), {}, {}, persist);
            ++answered;
        });
        threads.emplace_back([&] {
            (void)img::create_node_thumbnail_source(large.string(), 512, persist);
            ++answered;
        });
        threads.emplace_back([&] {
            img::CropImageSourcePayload crop;
            crop.source = large.string();
            (void)img::crop_image_source(crop, persist);
            ++answered;
        });
        threads.emplace_back([&] {
            (void)img::optimize_reference_images_for_api({large.string()}, std::nullopt, persist);
            ++answered;
        });
        for (auto& t : threads) t.join();
        return answered == 4;
    });
    const double budget_mib = static_cast<double>(img::decode_budget_bytes()) / (1 << 20);
    std::printf(
        "four 169 MP operations at once: %.2f s, peak %.1f MiB against a budget of %.0f MiB (goal < budget + 300)\n",
        together.seconds, together.peak_mib, budget_mib);

    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}
