// One graph patch that changes one node against a whole-graph replacement
// of the same project (10,000 nodes, 15,000 edges), in the same run. The goal:
// the patch at least 700 times faster than the replacement and at most 1 ms
// median. The patches follow each other as the canvas sends them, so all but
// the first find the project known to the connection that patches share.
// The whole graph's read is timed beside them.
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "desktop/headless_shell.hpp"
#include "project/graph_patch.hpp"
#include "project/graph_read.hpp"
#include "project/graph_snapshot.hpp"
#include "project/record.hpp"

namespace {

using namespace quorvane;

constexpr int kNodes = 10'000;
constexpr int kEdges = 15'000;

// Every other node carries an image and an asset id, so the references and
// their roll-up have real work to do.
std::string node_json(int i, int version) {
    if (i % 2 == 0)
        return fmt::format(R"({{"id":"n{}","type":"image","position":{{"x":{},"y":{}}},"data":{{"imageUrl":)"
                           R"("/media/images/{}.png","assetId":"asset-{}","label":"Shot {} v{}"}}}})",
                           i, i * 10, i * 3, i, i % 97, i, version);
    return fmt::format(R"({{"id":"n{}","type":"text","position":{{"x":{},"y":{}}},"data":{{"text":"Note {} v{}"}}}})",
                       i, i * 10, i * 3, i, version);
}

project::ProjectRecord whole_record() {
    project::ProjectRecord record;
    record.id = "big";
    record.name = "Big project";
    record.project_type = "storyboard";
    record.cover_mode = "auto";
    record.cover_topology_json = R"({"nodes":[],"edges":[]})";
    record.created_at = record.updated_at = 1'700'000'000'000;
    record.node_count = kNodes;
    std::string nodes = "[";
    for (int i = 0; i < kNodes; ++i) nodes += (i ? "," : "") + node_json(i, 0);
    record.nodes_json = nodes + "]";
    std::string edges = "[";
    for (int e = 0; e < kEdges; ++e)
        edges += fmt::format(R"({}{{"id":"e{}","source":"n{}","target":"n{}"}})", e ? "," : "", e, e % kNodes,
                             (e * 7 + 1) % kNodes);
    record.edges_json = edges + "]";
    record.viewport_json = R"({"x":0,"y":0,"zoom":1})";
    record.history_json = R"({"past":[],"future":[]})";
    record.color_labels_json = "{}";
    record.quorvane_state_json = "{}";
    return record;
}

struct Fixture {
    std::filesystem::path dir;
    desktop::HeadlessShell shell;
    shell::AppHandle app{shell};
    project::ProjectRecord record = whole_record();

    Fixture() {
        std::string pattern = (std::filesystem::temp_directory_path() / "quorvane-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        dir = pattern;
        ::setenv("HOME", dir.c_str(), 1);
        ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
        auto stored = project::upsert_graph_snapshot_transaction(app, record, std::nullopt);
        if (!stored) throw std::runtime_error(stored.error());
    }
    ~Fixture() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void BM_PatchOneNode(benchmark::State& state) {
    auto& f = fixture();
    int version = 0;
    for (auto _ : state) {
        ++version;
        project::ProjectGraphPatch patch;
        patch.project_id = "big";
        patch.updated_at = 1'700'000'000'000 + version;
        patch.upsert_nodes.push_back({"n42", std::string("image"), node_json(42, version)});
        auto written = project::apply_graph_patch_transaction(f.app, patch, std::nullopt);
        if (!written) state.SkipWithError(written.error().c_str());
        benchmark::DoNotOptimize(written);
    }
}
BENCHMARK(BM_PatchOneNode)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly();

void BM_ReplaceWholeGraph(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) {
        f.record.updated_at += 1;
        auto written = project::upsert_graph_snapshot_transaction(f.app, f.record, std::nullopt);
        if (!written) state.SkipWithError(written.error().c_str());
        benchmark::DoNotOptimize(written);
    }
}
BENCHMARK(BM_ReplaceWholeGraph)->Unit(benchmark::kMillisecond)->Iterations(2)->Repetitions(3)->ReportAggregatesOnly();

// The whole graph read back as the page opens the project: the record, its
// check, nodes, edges and revision in one snapshot.
void BM_ReadWholeGraph(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) {
        auto read = project::read_project_graph_record(f.app, "big");
        if (!read || !*read) state.SkipWithError(read ? "no graph" : read.error().c_str());
        benchmark::DoNotOptimize(read);
    }
}
BENCHMARK(BM_ReadWholeGraph)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly();

}  // namespace

BENCHMARK_MAIN();
