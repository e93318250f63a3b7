// Base64 over one 8 MB reference next to OpenSSL's block functions on the
// same buffer. Goal: encoding and decoding each at least as fast as OpenSSL
// (whose decoder checks less: it takes white space and trailing bits).
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include "image/base64.hpp"

namespace {

// 8,388,608 bytes leave a remainder of 2 when divided by 3, so the encoded text ends in one '='
// and the padded last group is exercised too.
constexpr std::size_t kBytes = 8u << 20;

// Built once, on first use, from a fixed seed, so every benchmark and every run works on the same
// bytes. The callers fetch it before their timed loops, which keeps the generation out of the
// figures.
const std::vector<std::uint8_t>& reference() {
    static const std::vector<std::uint8_t> bytes = [] {
        std::vector<std::uint8_t> data(kBytes);
        std::mt19937_64 rng(11);
        for (auto& byte : data) byte = static_cast<std::uint8_t>(rng());
        return data;
    }();
    return bytes;
}

// Both decoders read this one text, 2,796,203 groups of four characters, or 11,184,812 in all.
const std::string& encoded_reference() {
    static const std::string text = quorvane::image::base64_encode(reference());
    return text;
}

void BM_Encode(benchmark::State& state) {
    const auto& bytes = reference();
    for (auto _ : state) {
        std::string text = quorvane::image::base64_encode(bytes);
        benchmark::DoNotOptimize(text.data());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kBytes));
}

void BM_EncodeOpenSsl(benchmark::State& state) {
    const auto& bytes = reference();
    for (auto _ : state) {
        // A fresh buffer each time, as the encoder's answer is.
        std::string text((bytes.size() + 2) / 3 * 4 + 1, '\0');
        // EVP_EncodeBlock also writes a closing NUL, which the extra byte above makes room for,
        // but leaves it out of the count it returns. The resize therefore trims 11,184,813
        // characters to 11,184,812.
        const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), bytes.data(),
                                            static_cast<int>(bytes.size()));
        text.resize(static_cast<std::size_t>(written));
        benchmark::DoNotOptimize(text.data());
    }
    // The rate counts raw bytes and not the longer text, here and in the decoders, so all four
    // figures can be compared directly.
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kBytes));
}

void BM_Decode(benchmark::State& state) {
    const auto& text = encoded_reference();
    for (auto _ : state) {
        auto bytes = quorvane::image::base64_decode(text);
        if (!bytes) state.SkipWithError(bytes.error().c_str());
        benchmark::DoNotOptimize(bytes->data());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kBytes));
}

void BM_DecodeOpenSsl(benchmark::State& state) {
    const auto& text = encoded_reference();
    for (auto _ : state) {
        // This gives 8,388,609 bytes, one more than the reference. EVP_DecodeBlock turns the
        // padding into a zero byte and counts it, so the buffer must hold whole groups of three.
        std::vector<std::uint8_t> bytes(text.size() / 4 * 3);
        const int written = EVP_DecodeBlock(bytes.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                            static_cast<int>(text.size()));
        // The function returns -1 for text it can't decode; the padding byte in a good result does
        // not matter here.
        if (written < 0) state.SkipWithError("EVP_DecodeBlock failed");
        benchmark::DoNotOptimize(bytes.data());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kBytes));
}

BENCHMARK(BM_Encode)->Unit(benchmark::kMillisecond)->MinTime(0.5);
BENCHMARK(BM_EncodeOpenSsl)->Unit(benchmark::kMillisecond)->MinTime(0.5);
BENCHMARK(BM_Decode)->Unit(benchmark::kMillisecond)->MinTime(0.5);
BENCHMARK(BM_DecodeOpenSsl)->Unit(benchmark::kMillisecond)->MinTime(0.5);

}  // namespace

BENCHMARK_MAIN();
