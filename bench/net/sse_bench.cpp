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
#include <limits>
#include <map>
#include <random>
#include <span>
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

// Feeds the body in its chunks; `on_events` gets each chunk's events.
// `sink`, when given, takes them on the way too.
template <class OnEvents>
void feed_all(OnEvents on_events, quorvane::net::SseEventSink* sink = nullptr) {
    const std::string& body = sse_body();
    quorvane::net::SseDecoder decoder;
    quorvane::net::SseEventBatch events;
    std::size_t pos = 0;
    for (std::size_t size : chunk_sizes()) {
        if (pos >= body.size()) break;
        const std::string_view chunk = std::string_view(body).substr(pos, size);
        auto fed = sink != nullptr ? decoder.feed(chunk, events, *sink) : decoder.feed(chunk, events);
        pos += size;
        if (!fed) throw std::runtime_error(fed.error());
        on_events(std::span<const quorvane::net::SseEventView>(events.begin(), events.end()));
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
        feed_all([&](std::span<const quorvane::net::SseEventView> batch) { events += batch.size(); });
        benchmark::DoNotOptimize(events);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * sse_body().size()));
}

// range(0): events per stream state. One answer of a chat rarely exceeds a
// few thousand chunks; 0 runs all 100 MB as one answer (its text alone then
// grows to tens of megabytes). Events go the stream reader's way: runs of
// plain pieces of text in one go, any other event its id and model into the
// transport record, then the chat parser.
class Answers final : public quorvane::net::SseEventSink {
public:
    explicit Answers(std::size_t events_per_answer) : events_per_answer_(events_per_answer) {}

    // Before each chunk.
    void start() {
        pieces_.clear();
        read_ = 0;
        stopped_ = false;
    }
    // The plain pieces as the decoder hands them over, as the stream reader
    // takes them.
    void take(std::span<const quorvane::net::SseEventView> so_far) override {
        while (!stopped_ && read_ < so_far.size()) {
            const std::size_t read = quorvane::ai::take_plain_pieces(stream_, part(so_far.subspan(read_)),
                                                                     std::numeric_limits<std::size_t>::max(), pieces_);
            counted(read);
            stopped_ = read == 0;
        }
    }
    // The rest of the chunk's events.
    void finish(std::span<const quorvane::net::SseEventView> events) {
        deliver();
        for (events = events.subspan(read_); !events.empty();) {
            std::size_t read = quorvane::ai::take_plain_pieces(stream_, part(events),
                                                               std::numeric_limits<std::size_t>::max(), pieces_);
            if (read != 0) {
                deliver();
            } else {
                const quorvane::net::SseEventView& event = events.front();
                if (quorvane::ai::merge_event_transport(transport_, stream_, event, false, "")) ++deltas_;
                auto updates = quorvane::ai::handle_copilot_stream_event(stream_, event);
                if (updates) deltas_ += updates->size();
                read = 1;
            }
            counted(read);
            events = events.subspan(read);
        }
    }
    std::size_t deltas() const { return deltas_; }

private:
    // The pieces' delta events, as the page would be sent them.
    void deliver() {
        for (const quorvane::ai::TextPiece piece : pieces_)
            benchmark::DoNotOptimize(quorvane::ai::piece_delta(stream_, piece).text.data());
        deltas_ += pieces_.size();
        pieces_.clear();
    }
    // The events left in this answer; a new answer starts when none are.
    std::span<const quorvane::net::SseEventView> part(std::span<const quorvane::net::SseEventView> events) {
        if (events_per_answer_ == 0) return events;
        if (left_ == 0) {
            deliver();
            stream_ = quorvane::ai::ChatStreamState{};
            left_ = events_per_answer_;
        }
        return events.first(std::min(events.size(), left_));
    }
    void counted(std::size_t read) {
        read_ += read;
        if (events_per_answer_ != 0) left_ -= read;
    }

    std::size_t events_per_answer_;
    std::size_t left_ = 0;
    quorvane::ai::CopilotStreamState stream_ = quorvane::ai::ChatStreamState{};
    quorvane::ai::TextStreamTransport transport_;
    std::vector<quorvane::ai::TextPiece> pieces_;
    std::size_t read_ = 0;
    bool stopped_ = false;
    std::size_t deltas_ = 0;
};

void BM_SseDecoderAndChatParser(benchmark::State& state) {
    for (auto _ : state) {
        Answers answers(static_cast<std::size_t>(state.range(0)));
        answers.start();
        feed_all(
            [&](std::span<const quorvane::net::SseEventView> events) {
                answers.finish(events);
                answers.start();
            },
            &answers);
        benchmark::DoNotOptimize(answers.deltas());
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
