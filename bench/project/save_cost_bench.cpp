// What a one-node project's save costs beside many other projects: the same
// saves (a graph patch that changes the node, and the whole record written
// again) timed on a storage of 20 projects and on one of 2,400, each in a
// process of its own. The goal: the large storage's median within 1.5 times
// the small one's. Both figures and their ratio are printed.
//
//   save_cost_bench [small large]   (project counts; default 20 2400)
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <sys/wait.h>

#include "desktop/headless_shell.hpp"
#include "project/graph_patch.hpp"
#include "project/graph_snapshot.hpp"
#include "project/record.hpp"
#include "project/record_commands.hpp"
#include "sqlite/sqlite.hpp"

namespace {

using namespace quorvane;
using Clock = std::chrono::steady_clock;

constexpr int kNodesPerProject = 40;
constexpr int kSaves = 200;

// Every other node holds an image of its own project and an asset id, with
// a few history steps, so the reference tables fill as real storages do.
std::string node_json(const std::string& project, int i, int version) {
    if (i % 2 == 0)
        return fmt::format(R"({{"id":"n{}","type":"image","position":{{"x":{},"y":{}}},"data":{{"imageUrl":)"
                           R"("sb://storage/projects/{}/images/{}.png","assetId":"asset-{}","label":"Shot {} v{}"}}}})",
                           i, i * 10, i * 3, project, i, i % 31, i, version);
    return fmt::format(R"({{"id":"n{}","type":"text","position":{{"x":{},"y":{}}},"data":{{"text":"Note {} v{}"}}}})",
                       i, i * 10, i * 3, i, version);
}

project::ProjectRecord record_of(const std::string& id, int nodes, int version) {
    project::ProjectRecord record;
    record.id = id;
    record.name = "Project " + id;
    record.project_type = "storyboard";
    record.cover_mode = "auto";
    record.cover_topology_json = R"({"nodes":[],"edges":[]})";
    record.created_at = 1'700'000'000'000;
    record.updated_at = record.created_at + version;
    record.node_count = nodes;
    std::string list = "[";
    for (int i = 0; i < nodes; ++i) list += (i ? "," : "") + node_json(id, i, version);
    record.nodes_json = list + "]";
    std::string edges = "[";
    for (int e = 0; e + 1 < nodes; ++e)
        edges += fmt::format(R"({}{{"id":"e{}","source":"n{}","target":"n{}"}})", e ? "," : "", e, e, e + 1);
    record.edges_json = edges + "]";
    record.viewport_json = R"({"x":0,"y":0,"zoom":1})";
    record.history_json =
        nodes > 1 ? fmt::format(R"({{"past":[{{"nodes":[{}],"edges":[]}}],"future":[]}})", node_json(id, 0, 0))
                  : R"({"past":[],"future":[]})";
    record.color_labels_json = "{}";
    record.quorvane_state_json = "{}";
    return record;
}

struct Figures {
    double patch_median_ms = 0;
    double patch_p90_ms = 0;
    double record_median_ms = 0;
    double record_p90_ms = 0;
};

double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

// Runs in a process of its own: a private home, a storage of `projects`
// projects besides the one-node project, then the timed saves.
Figures measure(int projects) {
    std::string pattern = (std::filesystem::temp_directory_path() / "quorvane-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    const std::filesystem::path dir = pattern;
    ::setenv("HOME", dir.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
    desktop::HeadlessShell shell;
    shell::AppHandle app{shell};
    // One project saved as the page saves it, then copied row by row under
    // other ids (each with paths of its own), which is much faster than
    // saving each; each project also gets its media folder in the storage.
    const std::filesystem::path storage = dir / "data" / "com.quorvane.app";
    if (auto stored =
            project::upsert_graph_snapshot_transaction(app, record_of("template", kNodesPerProject, 0), std::nullopt);
        !stored)
        throw std::runtime_error(stored.error());
    {
        auto db = sqlite::Database::open(storage / "projects.db");
        if (!db) throw std::runtime_error(db.error().text());
        auto run = [&](const std::string& sql) {
            if (auto done = db->execute_batch(sql); !done) throw std::runtime_error(sql + ": " + done.error().text());
        };
        struct Table {
            const char* name;
            const char* id_column;
            bool has_path;
        };
        const Table tables[] = {{"projects", "id", false},
                                {"project_nodes", "project_id", false},
                                {"project_edges", "project_id", false},
                                {"project_history_steps", "project_id", false},
                                {"project_image_refs", "project_id", true},
                                {"project_image_ref_sources", "project_id", true},
                                {"project_asset_refs", "project_id", false},
                                {"project_asset_ref_sources", "project_id", false},
                                {"project_graph_stamps", "project_id", false}};
        run("BEGIN");
        for (const Table& table : tables) {
            run(fmt::format("CREATE TEMP TABLE copy_rows AS SELECT * FROM {} WHERE {} = 'template'", table.name,
                            table.id_column));
            for (int p = 0; p < projects; ++p) {
                const std::string id = fmt::format("project-{:05}", p);
                run(fmt::format(
                    "UPDATE temp.copy_rows SET {} = '{}'{}; INSERT INTO main.{} SELECT * FROM temp.copy_rows",
                    table.id_column, id,
                    table.has_path ? fmt::format(", path = replace(path, '/template/', '/{}/')", id) : "", table.name));
            }
            run("DROP TABLE temp.copy_rows");
        }
        run("COMMIT");
        // The copies folded into the database file, as a storage used for a
        // while has them, so the saves do not pay for checkpointing them.
        run("PRAGMA wal_checkpoint(TRUNCATE)");
    }
    for (int p = 0; p < projects; ++p)
        std::filesystem::create_directories(storage / "projects" / fmt::format("project-{:05}", p) / "images");
    const std::string id = "one-node";
    if (auto stored = project::upsert_graph_snapshot_transaction(app, record_of(id, 1, 0), std::nullopt); !stored)
        throw std::runtime_error(stored.error());

    Figures figures;
    std::vector<double> patches;
    std::vector<double> records;
    for (int version = 1; version <= kSaves; ++version) {
        project::ProjectGraphPatch patch;
        patch.project_id = id;
        patch.updated_at = 1'700'000'000'000 + version;
        patch.upsert_nodes.push_back({"n0", std::string("image"), node_json(id, 0, version)});
        const auto start = Clock::now();
        auto written = project::apply_graph_patch_transaction(app, patch, std::nullopt);
        patches.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        if (!written) throw std::runtime_error(written.error());
    }
    for (int version = kSaves + 1; version <= 2 * kSaves; ++version) {
        const auto start = Clock::now();
        auto written = project::upsert_project_record(app, record_of(id, 1, version), std::nullopt);
        records.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        if (!written) throw std::runtime_error(written.error());
    }
    figures.patch_median_ms = percentile(patches, 0.5);
    figures.patch_p90_ms = percentile(patches, 0.9);
    figures.record_median_ms = percentile(records, 0.5);
    figures.record_p90_ms = percentile(records, 0.9);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return figures;
}

// Each storage in a child, so the two never share a root, a connection or a cache.
Figures measure_in_child(int projects) {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
    const pid_t child = ::fork();
    if (child < 0) throw std::runtime_error("fork failed");
    if (child == 0) {
        ::close(fds[0]);
        int status = 0;
        try {
            const Figures figures = measure(projects);
            if (::write(fds[1], &figures, sizeof figures) != static_cast<ssize_t>(sizeof figures)) status = 1;
        } catch (const std::exception& e) {
            std::fprintf(stderr, "storage of %d projects: %s\n", projects, e.what());
            status = 1;
        }
        std::fflush(nullptr);
        ::_exit(status);
    }
    ::close(fds[1]);
    Figures figures;
    const ssize_t got = ::read(fds[0], &figures, sizeof figures);
    ::close(fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (got != static_cast<ssize_t>(sizeof figures) || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("the measuring process failed");
    return figures;
}

}  // namespace

int main(int argc, char** argv) {
    const int small = argc > 2 ? std::atoi(argv[1]) : 20;
    const int large = argc > 2 ? std::atoi(argv[2]) : 2400;
    try {
        const Figures a = measure_in_child(small);
        const Figures b = measure_in_child(large);
        std::printf("one-node project, %d saves each (median / p90 ms)\n", kSaves);
        std::printf("%-28s %10s %10s %8s\n", "save", fmt::format("{} proj", small).c_str(),
                    fmt::format("{} proj", large).c_str(), "ratio");
        std::printf("%-28s %5.2f/%-5.2f %5.2f/%-5.2f %7.2fx\n", "graph patch (one node)", a.patch_median_ms,
                    a.patch_p90_ms, b.patch_median_ms, b.patch_p90_ms, b.patch_median_ms / a.patch_median_ms);
        std::printf("%-28s %5.2f/%-5.2f %5.2f/%-5.2f %7.2fx\n", "whole record", a.record_median_ms, a.record_p90_ms,
                    b.record_median_ms, b.record_p90_ms, b.record_median_ms / a.record_median_ms);
        const bool within =
            b.patch_median_ms <= 1.5 * a.patch_median_ms && b.record_median_ms <= 1.5 * a.record_median_ms;
        std::printf("goal (large within 1.5x of small): %s\n", within ? "met" : "NOT met");
        return within ? 0 : 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 2;
    }
}
