// Reads and writes a ~5 MB project graph (10,000 nodes) through the codec,
// into records and into generic values, next to nlohmann's own parse and
// dump of the same text. The codec must keep up while giving the system's
// exact texts.
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "codec/codec.hpp"
#include "codec/record.hpp"

namespace bench {

// Builds one fixed project graph as JSON text and times reading, freeing and writing it, as plain
// C++ records and as generic Json values. The structs hold the record form, and the Declaration
// specialisations tie each member to its JSON key so that from_text and to_text can convert them.
// graph_text() makes the text once, and every benchmark starts from it, so codec and nlohmann
// handle the same bytes. Throughput is reported against the size of that text.
struct Position {
    double x = 0;
    double y = 0;
};

struct NodeData {
    std::string label;
    std::string prompt;
    // The one optional member, and the only one declared with opt below.
    std::optional<std::string> image_url;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    // Filled from a 64-bit random number shifted right by 20, so values stay below 2^44.
    std::uint64_t seed = 0;
    double strength = 0;
    std::vector<std::string> tags;
    // Stays a generic value, so reading records still builds a small Json tree for each node.
    quorvane::codec::Json params;
};

struct Node {
    std::string id;
    std::string type;
    Position position;
    NodeData data;
    bool selected = false;
    std::int64_t z_index = 0;
};

struct Edge {
    std::string id;
    std::string source;
    std::string target;
};

struct Graph {
    std::string project_id;
    std::uint64_t revision = 0;
    std::vector<Node> nodes;
    std::vector<Edge> edges;
};

}  // namespace bench

namespace quorvane::codec {
// A specialisation has to be declared in the codec's namespace and before the first use that needs
// it, so all five stand ahead of the benchmarks. Graph depends on Node and Edge, and Node on
// Position and NodeData.
template <>
struct Declaration<bench::Position> {
    using T = bench::Position;
    static constexpr auto value = record<T>("Position", req("x", &T::x), req("y", &T::y));
};
template <>
struct Declaration<bench::NodeData> {
    using T = bench::NodeData;
    // The strings are the keys in the text and may differ from the member names, as imageUrl and
    // image_url do. They must match the keys written by graph_text().
    static constexpr auto value =
        record<T>("NodeData", dflt("label", &T::label), dflt("prompt", &T::prompt), opt("imageUrl", &T::image_url),
                  dflt("width", &T::width), dflt("height", &T::height), dflt("seed", &T::seed),
                  dflt("strength", &T::strength), dflt("tags", &T::tags), dflt("params", &T::params));
};
template <>
struct Declaration<bench::Node> {
    using T = bench::Node;
    // graph_text() writes every declared key of every record, so the benchmarks do not measure how
    // missing fields are handled.
    static constexpr auto value =
        record<T>("Node", req("id", &T::id), req("type", &T::type), req("position", &T::position),
                  req("data", &T::data), dflt("selected", &T::selected), dflt("zIndex", &T::z_index));
};
template <>
struct Declaration<bench::Edge> {
    using T = bench::Edge;
    static constexpr auto value =
        record<T>("Edge", req("id", &T::id), req("source", &T::source), req("target", &T::target));
};
template <>
struct Declaration<bench::Graph> {
    using T = bench::Graph;
    static constexpr auto value = record<T>("Graph", req("projectId", &T::project_id), req("revision", &T::revision),
                                            req("nodes", &T::nodes), dflt("edges", &T::edges));
};
}  // namespace quorvane::codec

namespace bench {
namespace {

using quorvane::codec::Json;

const std::string& graph_text() {
    static const std::string text = [] {
        // A fixed seed repeats the same numbers on each run. The engine's sequence is set by the
        // standard but the distribution's is not, so coordinates can differ between standard
        // libraries.
        std::mt19937_64 random(42);
        std::uniform_real_distribution<double> coordinate(-5000.0, 5000.0);
        const char* types[] = {"storyboard", "image", "video", "scene", "character", "text"};
        Json nodes = Json::array();
        Json edges = Json::array();
        for (int i = 0; i < 10'000; ++i) {
            const std::string id = "node-" + std::to_string(i);
            // The strings mix Chinese text, quotes and a line break, so readers and writers meet
            // multi-byte characters and escapes as well as plain ASCII. Elements of a braced list
            // are evaluated left to right, which fixes the order in which the random numbers are
            // drawn.
            Json data = {
                {"label", "镜头 " + std::to_string(i) + ": 夜晚的街道, rain \"heavy\""},
                {"prompt", "A cinematic wide shot of a neon-lit street at night, rain falling; 电影感, 雨夜\nshot " +
                               std::to_string(i)},
                {"imageUrl", "sb://storage/projects/demo/images/" + std::to_string(random() % 1'000'000'007) + ".png"},
                {"width", 1920},
                {"height", 1080},
                {"seed", random() >> 20},
                {"strength", static_cast<double>(random() % 1000) / 1000.0},
                {"tags", {"night", "street", "rain"}},
                {"params", {{"steps", 30}, {"cfg", 7.5}, {"sampler", "dpm++ 2m"}, {"loras", Json::array()}}},
            };
            // The index decides the plain fields: node 17 has type "text" (17 % 6 is 5), is
            // selected and has zIndex 0, while node 20 is a "video" with zIndex -2. Negative
            // values are thus part of the input.
            nodes.push_back({{"id", id},
                             {"type", types[i % 6]},
                             {"position", {{"x", coordinate(random)}, {"y", coordinate(random)}}},
                             {"data", std::move(data)},
                             {"selected", i % 17 == 0},
                             {"zIndex", i % 5 - 2}});
            // Links each node to the one before it, so node 0 adds no edge and 10,000 nodes give
            // 9,999 edges; edge-1 runs from node-0 to node-1.
            if (i > 0) {
                edges.push_back(
                    {{"id", "edge-" + std::to_string(i)}, {"source", "node-" + std::to_string(i - 1)}, {"target", id}});
            }
        }
        const Json graph = {{"projectId", "project-1"}, {"revision", 77}, {"nodes", nodes}, {"edges", edges}};
        return quorvane::codec::write_json(graph);
    }();
    return text;
}

void BM_CodecParseGeneric(benchmark::State& state) {
    const std::string& text = graph_text();
    for (auto _ : state) {
        // The value is destroyed at the end of each pass, so the parse figures include freeing it.
        // The benchmarks built on free_parsed show that share alone.
        auto v = quorvane::codec::parse_json(text);
        benchmark::DoNotOptimize(v);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
    // Shows the real size of the text beside the timings, as it follows from the generator and is
    // not set anywhere.
    state.counters["document_bytes"] = static_cast<double>(text.size());
}

void BM_NlohmannParse(benchmark::State& state) {
    const std::string& text = graph_text();
    for (auto _ : state) {
        auto v = Json::parse(text);
        benchmark::DoNotOptimize(v);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// Freeing a parsed value alone. The value type frees memory in its own
// order, so what freeing costs depends on where the reader put each piece.
template <class Parse>
void free_parsed(benchmark::State& state, Parse parse) {
    const std::string& text = graph_text();
    for (auto _ : state) {
        // Parsing happens while the clock is stopped, so each pass has a fresh value to free
        // without its construction being counted.
        state.PauseTiming();
        // An optional lets reset() run the destructor at a chosen point; a plain local would be
        // freed only at the end of the pass.
        std::optional<Json> v(parse(text));
        state.ResumeTiming();
        v.reset();
        benchmark::DoNotOptimize(v);
    }
}

void BM_CodecFreeParsedGeneric(benchmark::State& state) {
    free_parsed(state, [](const std::string& text) { return *quorvane::codec::parse_json(text); });
}

void BM_NlohmannFreeParsed(benchmark::State& state) {
    free_parsed(state, [](const std::string& text) { return Json::parse(text); });
}

void BM_CodecReadRecords(benchmark::State& state) {
    const std::string& text = graph_text();
    for (auto _ : state) {
        auto g = quorvane::codec::from_text<Graph>(text);
        // A text that does not fit the declarations ends up here, for example after a key was
        // renamed on one side only.
        if (!g) state.SkipWithError(g.error().text().c_str());
        benchmark::DoNotOptimize(g);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_CodecWriteGeneric(benchmark::State& state) {
    // Parsed by nlohmann here and in BM_NlohmannDump, so both writers walk a tree built in the
    // same way and differ only in the writing.
    const Json value = Json::parse(graph_text());
    for (auto _ : state) {
        auto text = quorvane::codec::write_json(value);
        benchmark::DoNotOptimize(text);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * graph_text().size()));
}

void BM_NlohmannDump(benchmark::State& state) {
    const Json value = Json::parse(graph_text());
    for (auto _ : state) {
        // Without arguments dump() writes compact text, with no indentation or line breaks.
        auto text = value.dump();
        benchmark::DoNotOptimize(text);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * graph_text().size()));
}

void BM_CodecWriteRecords(benchmark::State& state) {
    // Read once before the loop, so only the writing is timed.
    const Graph graph = *quorvane::codec::from_text<Graph>(graph_text());
    for (auto _ : state) {
        auto text = quorvane::codec::to_text(graph);
        benchmark::DoNotOptimize(text);
    }
    // Uses the size of the source text and not of the output, which gives the three write
    // benchmarks the same basis for bytes per second.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * graph_text().size()));
}

// Benchmarks run in the order they are registered, which puts the codec and nlohmann results for
// the same task next to each other.
BENCHMARK(BM_CodecParseGeneric)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NlohmannParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CodecFreeParsedGeneric)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NlohmannFreeParsed)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CodecReadRecords)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CodecWriteGeneric)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NlohmannDump)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CodecWriteRecords)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace bench

// Defines main, which must be at global scope, so it follows the closing of both namespaces.
BENCHMARK_MAIN();
