// `migrate_storage` of a storage holding 100,000 small files (100 folders of
// 1,000 under images/), run by `quorvane call` as the page's command would
// be. Each iteration moves the storage on into a new folder, so every move
// copies the same tree (the copies are removed when the program ends). Counters: seconds per move and the core's peak
// resident memory in MiB (wait4's ru_maxrss, the figure `time -v` shows).
// QUORVANE_MOVE_BENCH_BINARY names another build of the executable to
// measure, for a before-and-after comparison on one machine.
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include "process.hpp"
#include "spawn_call.hpp"

namespace {

namespace fs = std::filesystem;

constexpr int kFolders = 100;
constexpr int kFilesPerFolder = 1000;

std::string binary() {
    const char* other = std::getenv("QUORVANE_MOVE_BENCH_BINARY");
    return other != nullptr && *other != '\0' ? other : QUORVANE_BINARY;
}

using quorvane::bench::Run;

Run call(const std::vector<std::string>& env, const std::string& command, const std::string& json) {
    return quorvane::bench::call(binary(), env, command, json);
}

void BM_MoveStorageOf100kFiles(benchmark::State& state) {
    std::string pattern = (fs::temp_directory_path() / "quorvane-move-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    const fs::path root = pattern;
    quorvane::app::testing::make_child_home(root);
    const auto env = quorvane::app::testing::child_home_env(root);
    const fs::path images = root / "data/com.quorvane.app/images";
    const std::string bytes(200, 'x');
    for (int f = 0; f < kFolders; ++f) {
        const fs::path folder = images / ("folder-" + std::to_string(f));
        fs::create_directories(folder);
        for (int i = 0; i < kFilesPerFolder; ++i)
            std::ofstream(folder / ("image-" + std::to_string(i) + ".png")) << bytes;
    }
    int moves = 0;
    double seconds = 0;
    long peak_kib = 0;
    for (auto _ : state) {
        const fs::path target = root / ("moved-" + std::to_string(moves));
        const Run run = call(env, "migrate_storage", R"({"newPath":")" + target.string() + R"(","deleteOld":false})");
        state.SetIterationTime(run.seconds);
        seconds += run.seconds;
        peak_kib = std::max(peak_kib, run.peak_kib);
        ++moves;
    }
    state.counters["seconds_per_move"] = seconds / moves;
    state.counters["peak_MiB"] = static_cast<double>(peak_kib) / 1024.0;
    // Removing some 400,000 files can take minutes on a disk that discards
    // freed blocks at once: done at exit, after the figures are printed.
    static fs::path left;
    left = root;
    std::atexit([] {
        std::error_code ec;
        fs::remove_all(left, ec);
    });
}
BENCHMARK(BM_MoveStorageOf100kFiles)->UseManualTime()->Iterations(3)->Unit(benchmark::kSecond);

}  // namespace
