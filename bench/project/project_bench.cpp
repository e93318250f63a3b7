// Opening projects.db when its schema is already current: every open runs
// the schema steps, but only the first open of a path in the process runs
// the once-per-path pass. The goal for a repeated open is under 2 ms.
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include <benchmark/benchmark.h>

#include "desktop/headless_shell.hpp"
#include "project/database.hpp"
#include "project/queries.hpp"
#include "project/record.hpp"
#include "sqlite/named_database.hpp"

namespace {

using namespace quorvane;

constexpr int kProjects = 1000;

// A private home with a storage root holding 1,000 projects; removed at exit.
struct Fixture {
    std::filesystem::path dir;
    desktop::HeadlessShell shell;
    shell::AppHandle app{shell};

    Fixture() {
        std::string pattern = (std::filesystem::temp_directory_path() / "quorvane-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        dir = pattern;
        ::setenv("HOME", dir.c_str(), 1);
        ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
        auto db = project::open_project_database(app);
        if (!db) throw std::runtime_error(db.error());
        auto tx = sqlite::Transaction::begin_immediate(*db);
        if (!tx) throw std::runtime_error(tx.error().text());
        for (int i = 0; i < kProjects; ++i) {
            project::ProjectRecord record;
            record.id = "project-" + std::to_string(i);
            record.name = "Project " + std::to_string(i);
            record.project_type = "storyboard";
            record.cover_mode = "auto";
            record.created_at = record.updated_at = 1'700'000'000'000 + i;
            record.nodes_json = R"([{"id":"n1","type":"image","data":{"imageUrl":"sb://storage/images/a.png"}}])";
            record.edges_json = "[]";
            record.viewport_json = R"({"x":0,"y":0,"zoom":1})";
            record.history_json = R"({"past":[],"future":[]})";
            record.color_labels_json = "{}";
            if (auto upserted = project::upsert_project_row(sqlite::unshared_writer(*db), record); !upserted)
                throw std::runtime_error(upserted.error());
        }
        if (auto committed = tx->commit(); !committed) throw std::runtime_error(committed.error().text());
    }
    ~Fixture() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    std::filesystem::path database_path() const { return dir / "data" / "com.quorvane.app" / "projects.db"; }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

// The whole open, the storage-session claim (a synced file write) included.
void BM_OpenProjectDatabase(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) {
        auto db = project::open_project_database(f.app);
        if (!db) state.SkipWithError(db.error().c_str());
        benchmark::DoNotOptimize(db);
    }
}
BENCHMARK(BM_OpenProjectDatabase)->Unit(benchmark::kMillisecond);

// The open after the claim and the root: connection, settings, schema steps.
void BM_OpenProjectDatabaseAfterClaim(benchmark::State& state) {
    auto& f = fixture();
    const auto path = f.database_path();
    for (auto _ : state) {
        auto db = project::open_project_database_at(f.app, path);
        if (!db) state.SkipWithError(db.error().c_str());
        benchmark::DoNotOptimize(db);
    }
}
BENCHMARK(BM_OpenProjectDatabaseAfterClaim)->Unit(benchmark::kMillisecond);

// A thousand opens of the database, each answering one query: every file
// SQLite opens (the database, its -wal and -shm) goes through the checked
// open, an fstat and a flag change more per file. Through the project
// database's own open, then through the bare connection, where that cost
// is the largest share.
template <class Open>
void open_and_count(benchmark::State& state, Open open) {
    for (auto _ : state) {
        auto db = open();
        if (!db) {
            state.SkipWithError("open failed");
            break;
        }
        auto count = project::count_project_rows(*db);
        if (!count || *count != kProjects) {
            state.SkipWithError("count failed");
            break;
        }
    }
}

void BM_OpenAndQueryProjectDatabase(benchmark::State& state) {
    auto& f = fixture();
    const auto path = f.database_path();
    open_and_count(state, [&] { return project::open_project_database_at(f.app, path); });
}
BENCHMARK(BM_OpenAndQueryProjectDatabase)->Unit(benchmark::kMicrosecond)->Iterations(1000)->Repetitions(3);

void BM_OpenAndQueryConnection(benchmark::State& state) {
    const auto path = fixture().database_path();
    open_and_count(state, [&] { return sqlite::open_named_database(path); });
}
BENCHMARK(BM_OpenAndQueryConnection)->Unit(benchmark::kMicrosecond)->Iterations(1000)->Repetitions(3);

}  // namespace

BENCHMARK_MAIN();
