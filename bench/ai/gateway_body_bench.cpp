// One generateContent attempt body with four 8 MB reference images, written
// as the gateway exchange sends it (the last attempt: the files' own bytes,
// read from disk), next to Base64-encoding the same bytes alone.
// Goal: the body within 1.3 × the encoding alone. On machines where fresh
// pages are dear, both sides are dominated by first touches of new memory;
// the files are read in pieces into one small buffer and encoded straight
// into the body, so the body touches no more new memory than the encoding.
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "ai/providers/newapi/exchange.hpp"
#include "ai/providers/newapi/generate_content.hpp"
#include "image/base64.hpp"

namespace {

namespace fs = std::filesystem;
using quorvane::ai::GenerateRequestDto;

constexpr std::size_t kReferenceBytes = 8u << 20;
constexpr int kReferences = 4;

struct Fixture {
    fs::path folder;
    std::vector<std::vector<std::uint8_t>> bytes;
    GenerateRequestDto request;

    Fixture() {
        folder = fs::temp_directory_path() / ("quorvane-gateway-bench-" + std::to_string(::getpid()));
        fs::create_directories(folder);
        std::mt19937_64 rng(7);
        std::vector<std::string> sources;
        for (int i = 0; i < kReferences; ++i) {
            std::vector<std::uint8_t> data(kReferenceBytes);
            for (auto& byte : data) byte = static_cast<std::uint8_t>(rng());
            // The reader refuses a reference whose bytes do not start as a picture.
            constexpr std::uint8_t kPngSignature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
            std::copy(std::begin(kPngSignature), std::end(kPngSignature), data.begin());
            const fs::path path = folder / ("ref" + std::to_string(i) + ".png");
            std::ofstream(path, std::ios::binary)
                .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
            sources.push_back(path.string());
            bytes.push_back(std::move(data));
        }
        request = {"a fox in the snow", "newapi/x", "2K", "16:9", sources, std::nullopt};
    }
    ~Fixture() { fs::remove_all(folder); }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void BM_Base64EncodingAlone(benchmark::State& state) {
    Fixture& f = fixture();
    for (auto _ : state) {
        // Held together, as a body holds them.
        std::vector<std::string> texts;
        for (const auto& data : f.bytes) texts.push_back(quorvane::image::base64_encode(data));
        benchmark::DoNotOptimize(texts.data());
    }
    state.SetBytesProcessed(state.iterations() * kReferences * static_cast<std::int64_t>(kReferenceBytes));
}

void BM_GenerateContentAttemptBody(benchmark::State& state) {
    Fixture& f = fixture();
    const auto attempts = quorvane::ai::newapi::generate_content_attempts(true);
    const auto& last = attempts.back();  // the references' own bytes
    for (auto _ : state) {
        quorvane::ai::kit::InlineBody counted({}, quorvane::base::memory_wait_deadline());
        auto body =
            quorvane::ai::newapi::write_generate_content_body(f.request, last, "gemini-3-pro-image-preview", counted);
        if (!body) {
            state.SkipWithError(body.error().text().c_str());
            return;
        }
        benchmark::DoNotOptimize((*body)->data());
    }
    state.SetBytesProcessed(state.iterations() * kReferences * static_cast<std::int64_t>(kReferenceBytes));
}

BENCHMARK(BM_Base64EncodingAlone)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_GenerateContentAttemptBody)->Unit(benchmark::kMillisecond)->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
