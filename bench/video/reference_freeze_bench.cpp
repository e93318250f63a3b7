// Freezing a 50 MB local reference (staging copy with hashing, sync, the two
// verifications and the rename; no probe) against what Debian's own tools
// take for the same bytes: cp, then sha256sum of the copy.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <benchmark/benchmark.h>

#include "process/runner.hpp"
#include "video/mvdance/media/reference_storage.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quorvane;

// Decimal megabytes, not MiB. The same constant sizes the source file, goes to the freeze call and
// gives the throughput of both benchmarks, so they can't drift apart.
constexpr std::uint64_t kFileBytes = 50'000'000;

struct Workspace {
    fs::path root;
    fs::path source;
    Workspace() {
        std::string pattern = (fs::temp_directory_path() / "quorvane-bench-XXXXXX").string();
        // mkdtemp fills in the X's in place and creates the folder, so each run gets one of its
        // own.
        root = ::mkdtemp(pattern.data());
        source = root / "source.bin";
        std::ofstream out(source, std::ios::binary);
        std::mt19937_64 random(7);
        std::string block(1 << 20, '\0');
        // The file is written in 1 MiB blocks and the last one is cut short: 47 full blocks make
        // 49,283,072 bytes, and the 48th adds the remaining 716,928.
        for (std::uint64_t written = 0; written < kFileBytes; written += block.size()) {
            // Steps of 8 fit because the block size is a multiple of 8; another block size would
            // need to keep that, or the last copy would run past the end.
            for (std::size_t i = 0; i < block.size(); i += 8) {
                const std::uint64_t value = random();
                std::memcpy(block.data() + i, &value, 8);
            }
            out.write(block.data(),
                      static_cast<std::streamsize>(std::min<std::uint64_t>(block.size(), kFileBytes - written)));
        }
    }
    ~Workspace() { fs::remove_all(root); }
};

Workspace& workspace() {
    static Workspace instance;
    return instance;
}

void BM_FreezeReference(benchmark::State& state) {
    const auto& ws = workspace();
    const fs::path project = ws.root / "project";
    for (auto _ : state) {
        auto frozen = video::mvdance::freeze_mvdance_reference_blocking(
            ws.source, project, video::mvdance::MvdanceMediaKind::Video, kFileBytes);
        if (!frozen) {
            state.SkipWithError(frozen.error().code.c_str());
            return;
        }
        // Storing consumes the staged copy, so frozen->staged must not be used after this line.
        auto stored = std::move(frozen->staged).store({"mp4", "video/mp4"}, std::nullopt);
        if (!stored) {
            state.SkipWithError(stored.error().code.c_str());
            return;
        }
        // Deleting the stored file is left out of the figure, and it keeps the project folder from
        // growing by 50 MB per iteration.
        state.PauseTiming();
        fs::remove(stored->source_url);
        state.ResumeTiming();
    }
    // Total bytes over all iterations, from which the library reports bytes per second; the
    // baseline uses the same formula.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
}
BENCHMARK(BM_FreezeReference)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CpThenSha256sum(benchmark::State& state) {
    const auto& ws = workspace();
    const fs::path copy = ws.root / "copy.bin";
    for (auto _ : state) {
        process::RunOptions cp;
        cp.program = "cp";
        cp.args = {ws.source.string(), copy.string()};
        process::RunOptions sum;
        sum.program = "sha256sum";
        sum.args = {copy.string()};
        // The order matters: the digest reads the file that cp has just written.
        auto copied = process::run(cp);
        auto summed = process::run(sum);
        if (!copied || !summed || !copied->success() || !summed->success()) {
            state.SkipWithError("cp or sha256sum failed");
            return;
        }
        state.PauseTiming();
        // With the copy gone, cp creates a new file every time instead of overwriting an old one.
        fs::remove(copy);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
}
BENCHMARK(BM_CpThenSha256sum)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
