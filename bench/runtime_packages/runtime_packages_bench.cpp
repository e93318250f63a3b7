// Unpacking a ~200 MB runtime package (two 60 MB programs, 2,000 small files,
// every compression method) next to `bsdtar -x` of the same archive, and the
// archive digest next to `sha256sum`. Goals: unpacking within 1.3 × bsdtar,
// the digest within 1.2 × sha256sum.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "peer_tool.hpp"
#include "runtime_packages/extract.hpp"
#include "runtime_packages/installer.hpp"
#include "runtime_packages/zip_writer.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using quorvane::runtime_packages::test_zip::Entry;
using quorvane::runtime_packages::test_zip::Method;

// Program-like bytes: repeated code with noise, compressible about 3:1.
std::string program_bytes(std::size_t size, unsigned seed) {
    // A fixed seed gives the same bytes on every run, so figures from different runs measure the
    // same archive.
    std::mt19937 rng(seed);
    std::string out;
    out.reserve(size);
    while (out.size() < size) {
        out += "\x48\x89\xe5\x41\x57\x41\x56\x53\x48\x83\xec\x28";
        out.push_back(static_cast<char>(rng()));
        out.push_back(static_cast<char>(rng()));
    }
    // Each round adds 14 bytes, so the loop usually overshoots: for 4096 it stops after 293 rounds
    // at 4102 bytes, and the last 6 are cut here.
    out.resize(size);
    return out;
}

struct Fixture {
    fs::path dir;
    fs::path archive;
    Fixture() {
        // The process id in the name keeps two benches running at the same time out of each
        // other's folder.
        dir = fs::temp_directory_path() / ("quorvane-bench-rp-" + std::to_string(::getpid()));
        fs::create_directories(dir);
        archive = dir / "package.zip";
        std::vector<Entry> entries;
        // One large program is deflated and the other stored, so the extraction covers both
        // decompression and plain copying of a large entry.
        entries.push_back({"bin/ffmpeg", program_bytes(60u << 20, 1), Method::Deflate});
        entries.push_back({"bin/ffprobe", program_bytes(60u << 20, 2), Method::Stored});
        const Method methods[] = {Method::Stored, Method::Deflate, Method::Bzip2,
                                  Method::Lzma,   Method::Xz,      Method::Zstd};
        for (int i = 0; i < 2000; ++i) {
            // Sizes repeat every 7 files and methods every 6, so any 42 files in a row pair each
            // size with each method. File 205, for example, lands in folder 2 with 4096 + 2 * 512
            // = 5120 bytes, Deflate and seed 215. Seeds start at 10, clear of the 1 and 2 used for
            // the programs.
            entries.push_back({"share/data/" + std::to_string(i / 100) + "/file" + std::to_string(i) + ".txt",
                               program_bytes(4096 + static_cast<std::size_t>(i % 7) * 512, 10 + i), methods[i % 6]});
        }
        // The stream is a temporary, so the archive is flushed and closed at the end of this
        // statement, before a benchmark opens it.
        std::ofstream(archive, std::ios::binary) << quorvane::runtime_packages::test_zip::make_zip(entries);
    }
    ~Fixture() { fs::remove_all(dir); }
};

const Fixture& fixture() {
    // Built on the first call and shared by the benchmarks, which ask for it ahead of their loops,
    // so making the archive is not timed. The destructor removes the folder at program exit.
    static Fixture f;
    return f;
}

int run(const std::vector<std::string>& argv) {
    return bench::run_peer_tool(argv);
}

void BM_ExtractRuntimePackage(benchmark::State& state) {
    const auto& f = fixture();
    const fs::path out = f.dir / "ours";
    for (auto _ : state) {
        // Emptying the output folder is kept out of the figure, and every iteration unpacks into a
        // fresh folder instead of over the last one's files.
        state.PauseTiming();
        fs::remove_all(out);
        fs::create_directories(out);
        state.ResumeTiming();
        if (auto done = quorvane::runtime_packages::extract_runtime_package_archive(f.archive, out); !done)
            state.SkipWithError(done.error().c_str());
    }
}

void BM_BsdtarExtract(benchmark::State& state) {
    const auto& f = fixture();
    const fs::path out = f.dir / "bsdtar";
    // Tried once before the loop, so a machine without the tool gets a clear message and no
    // figure.
    if (run({"bsdtar", "--version"}) != 0) {
        state.SkipWithError("bsdtar is not installed (libarchive-tools)");
        return;
    }
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(out);
        fs::create_directories(out);
        state.ResumeTiming();
        if (run({"bsdtar", "-x", "-f", f.archive.string(), "-C", out.string()}) != 0)
            state.SkipWithError("bsdtar failed");
    }
}

void BM_ComputeFileSha256(benchmark::State& state) {
    const auto& f = fixture();
    for (auto _ : state) {
        auto digest = quorvane::runtime_packages::compute_file_sha256_hex(f.archive);
        benchmark::DoNotOptimize(digest);
    }
}

void BM_Sha256sum(benchmark::State& state) {
    const auto& f = fixture();
    for (auto _ : state) {
        // The shell is there for the redirection, and its start is part of the measured time. The
        // single quotes keep a temporary path with spaces in one piece.
        if (run({"sh", "-c", "sha256sum '" + f.archive.string() + "' >/dev/null"}) != 0)
            state.SkipWithError("sha256sum failed");
    }
}

}  // namespace

BENCHMARK(BM_ExtractRuntimePackage)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly();
BENCHMARK(BM_BsdtarExtract)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly();
BENCHMARK(BM_ComputeFileSha256)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly();
BENCHMARK(BM_Sha256sum)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly();
BENCHMARK_MAIN();
