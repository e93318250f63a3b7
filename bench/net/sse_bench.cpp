// Throughput of the streamed-text path: 100 MB of chat-completion SSE cut into
// chunks of random sizes, through the SSE decoder alone and through the
// decoder and the chat parser together, next to a memchr line scan of the
// same chunks, in one run; the ratios to the line scan are printed at the
// end. Goals: the decoder alone at >= 1x the line scan (finding event
// boundaries is the same work as finding lines), decoder and parser >= 0.8x.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "ai/text_stream/stream_state.hpp"
#include "net/sse.hpp"

namespace {

constexpr std::size_t kTotalBytes = 100u * 1000 * 1000;

const std::string& sse_body() {
    static const std::string body = [] {
        std::string out;
        out.reserve(kTotalBytes + 512);
        std::mt19937 random(7);
        const char* words[] = {"the ",  "storyboard ", "scene ", "camera ", "\xE9\x95\x9C\xE5\xA4\xB4 ",
                               "pans ", "slowly, "};
        while (out.size() < kTotalBytes) {
            std::string content;
            for (int i = 0, n = 1 + static_cast<int>(random() % 4); i < n; ++i) content += words[random() % 7];
            out += R"(data: {"id":"chatcmpl-1","object":"chat.completion.chunk","created":1700000000,"model":"gpt-x",)"
                   R"("choices":[{"index":0,"delta":{"content":")" +
                   content +
                   R"("},"finish_reason":null}]})"
                   "\n\n";
        }
        return out;
    }();
    return body;
}

const std::vector<std::size_t>& chunk_sizes() {
    static const std::vector<std::size_t> sizes = [] {
        std::vector<std::size_t> out;
        std::mt19937 random(11);
        std::uniform_int_distribution<std::size_t> size(1, 16384);
        for (std::size_t total = 0; total < kTotalBytes + 16384; total += out.back()) out.push_back(size(random));
        return out;
    }();
    return sizes;
}

template <class OnEvent>
void feed_all(OnEvent on_event) {
    const std::string& body = sse_body();
    quorvane::net::SseDecoder decoder;
    quorvane::net::SseEventBatch events;
    std::size_t pos = 0;
    for (std::size_t size : chunk_sizes()) {
        if (pos >= body.size()) break;
        auto fed = decoder.feed(std::string_view(body).substr(pos, size), events);
        pos += size;
        if (!fed) throw std::runtime_error(fed.error());
        for (auto& event : events) on_event(event);
    }
}

// The anchor: finding every line end of the same chunks with memchr, the
// least any line-based reader must do.
void BM_MemchrLineScan(benchmark::State& state) {
    const std::string& body = sse_body();
    for (auto _ : state) {
        std::size_t lines = 0;
        std::size_t pos = 0;
        for (std::size_t size : chunk_sizes()) {
            if (pos >= body.size()) break;
            const std::string_view chunk = std::string_view(body).substr(pos, size);
            pos += size;
            const char* at = chunk.data();
            const char* const end = chunk.data() + chunk.size();
            while (const void* found = std::memchr(at, '\n', static_cast<std::size_t>(end - at))) {
                ++lines;
                at = static_cast<const char*>(found) + 1;
            }
        }
        benchmark::DoNotOptimize(lines);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * sse_body().size()));
}

void BM_SseDecoder(benchmark::State& state) {
    for (auto _ : state) {
        std::size_t events = 0;
        feed_all([&](const quorvane::net::SseEventView&) { ++events; });
        benchmark::DoNotOptimize(events);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * sse_body().size()));
}

// range(0): events per stream state. One answer of a chat rarely exceeds a
// few thousand chunks; 0 runs all 100 MB as one answer (its text alone then
// grows to tens of megabytes). Each event goes the stream reader's way: its
// id and model into the transport record, then the chat parser.
void BM_SseDecoderAndChatParser(benchmark::State& state) {
    const auto events_per_answer = static_cast<std::size_t>(state.range(0));
    for (auto _ : state) {
        quorvane::ai::CopilotStreamState stream = quorvane::ai::ChatStreamState{};
        quorvane::ai::TextStreamTransport transport;
        std::size_t deltas = 0;
        std::size_t events = 0;
        feed_all([&](const quorvane::net::SseEventView& event) {
            if (events_per_answer != 0 && ++events % events_per_answer == 0) stream = quorvane::ai::ChatStreamState{};
            if (quorvane::ai::merge_event_transport(transport, stream, event, false, "")) ++deltas;
            auto updates = quorvane::ai::handle_copilot_stream_event(stream, event);
            if (updates) deltas += updates->size();
        });
        benchmark::DoNotOptimize(deltas);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * sse_body().size()));
}

// Keeps each run's processor time per iteration beside the console output,
// for the ratios: on a shared machine the time on the clock says more about
// the other processes than about the code.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs)
            if (run.run_type == Run::RT_Iteration && run.iterations > 0)
                seconds_[run.benchmark_name()] = run.GetAdjustedCPUTime();
        ConsoleReporter::ReportRuns(runs);
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        const auto anchor = std::find_if(seconds_.begin(), seconds_.end(),
                                         [](const auto& run) { return run.first.starts_with("BM_MemchrLineScan"); });
        if (anchor == seconds_.end()) return;
        std::cout << "\nthroughput against the memchr line scan of the same bytes, by processor time (higher is "
                     "faster):\n";
        for (const auto& [name, time] : seconds_)
            if (&name != &anchor->first) std::printf("  %-55s %.2fx\n", name.c_str(), anchor->second / time);
    }

private:
    std::map<std::string, double> seconds_;
};

}  // namespace

BENCHMARK(BM_MemchrLineScan)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_SseDecoder)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_SseDecoderAndChatParser)->Arg(4096)->Arg(0)->Unit(benchmark::kMillisecond)->MinTime(2.0);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
