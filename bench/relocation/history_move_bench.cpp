// A storage move (`relocation::migrate_storage_root`, what `migrate_storage`
// runs) of a storage holding N generation history rows, in this process:
// seconds per move and the peak resident memory the move added in MiB
// (VmHWM after the move, reset to VmRSS before it through
// /proc/self/clear_refs). The rows are made as the history bench makes them,
// with paths under the old root so that every row is rewritten.
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include <benchmark/benchmark.h>

#include "desktop/headless_shell.hpp"
#include "project/database.hpp"
#include "relocation/commands.hpp"
#include "relocation/storage_moves.hpp"
#include "video/mvdance/tasks/task_store_schema.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quorvane;

// Each line of the status file is a field name, blanks, a number and "kB". `field` must include
// the colon, because what follows it goes to `std::stol`, which skips the blanks and stops before
// the unit: "VmRSS:   51200 kB" gives 51200. With no matching line the result is -1.
long status_kib(std::string_view field) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with(field)) return std::stol(line.substr(field.size()));
    }
    return -1;
}

// One recursive query generates x from 1 to `rows` inside SQLite, so no row passes through C++.
// Row 1 gets the id 00000001-0000-4000-8000-000000000001, and x % 2000 spreads the rows over 2,000
// project ids: 300,000 rows give 150 each. The insert names no columns, so its four values must
// keep the table's column order. The root is spliced into SQL and JSON text as it stands, so it
// must hold no quotes.
void fill(sqlite::Database& db, const fs::path& root, long rows) {
    const std::string r = root.string();
    auto done = db.execute_batch(
        "BEGIN IMMEDIATE;"
        "CREATE TABLE IF NOT EXISTS generation_history_items (id TEXT PRIMARY KEY, source_path TEXT NOT NULL, "
        "preview_path TEXT, snapshot_json TEXT NOT NULL);"
        "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < " +
        std::to_string(rows) +
        ") INSERT INTO generation_history_items SELECT printf('%08x-0000-4000-8000-%012x', x, x), '" + r +
        "/images/originals/' || printf('%032x', x) || '.png', NULL, "
        "'{\"mediaType\":\"image\",\"previewPath\":null,\"projectId\":\"project-' || (x % 2000) || "
        "'\",\"source\":\"generationOutputRecord\",\"sourcePath\":\"" +
        r + "/images/originals/' || printf('%032x', x) || '.png\"}' FROM n;COMMIT;");
    if (!done) throw std::runtime_error("fill failed");
}

void BM_MoveStorageOfHistoryRows(benchmark::State& state) {
    // The benchmark function runs again for each row count, but the static initializer installs
    // the steps just once per process, before the first database open.
    static bool installed = [] {
        video::mvdance::install_video_task_schema();
        relocation::install_project_database_steps();
        return true;
    }();
    (void)installed;
    std::string pattern = (fs::temp_directory_path() / "quorvane-history-move-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    const fs::path dir = pattern;
    ::setenv("HOME", dir.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
    desktop::HeadlessShell shell;
    shell::AppHandle app{shell};
    const fs::path root = dir / "data/com.quorvane.app";
    fs::create_directories(root);
    {
        auto db = project::open_project_database(app);
        if (!db) throw std::runtime_error(db.error());
        // The first open's media pass has to end before the rows go in, or its work could overlap
        // the fill and the timed move.
        if (!project::wait_for_stored_media_pass(app, std::chrono::seconds(600)))
            throw std::runtime_error("first pass did not end");
        fill(*db, root, state.range(0));
    }
    double seconds = 0;
    long growth = 0;
    int moves = 0;
    for (auto _ : state) {
        // The temporary stream is flushed and closed at the end of this statement, so the peak is
        // already reset when VmRSS is read below.
        std::ofstream("/proc/self/clear_refs") << "5";
        const long before = status_kib("VmRSS:");
        const auto start = std::chrono::steady_clock::now();
        auto moved = relocation::migrate_storage_root(app, (dir / ("moved-" + std::to_string(moves))).string(), false);
        const auto end = std::chrono::steady_clock::now();
        if (!moved) throw std::runtime_error(moved.error());
        seconds += std::chrono::duration<double>(end - start).count();
        // Keeps the largest growth of the moves, in KiB: 51200 before and a peak of 153600 give
        // 102400, reported as 100 MiB.
        growth = std::max(growth, status_kib("VmHWM:") - before);
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
        ++moves;
    }
    state.counters["seconds_per_move"] = seconds / moves;
    state.counters["peak_growth_MiB"] = static_cast<double>(growth) / 1024.0;
    (void)project::wait_for_every_stored_media_pass(std::chrono::seconds(600));
    // The folder goes only after the wait above, since a pass may still be using it.
    std::error_code ec;
    fs::remove_all(dir, ec);
}
BENCHMARK(BM_MoveStorageOfHistoryRows)
    ->Arg(10'000)
    ->Arg(300'000)
    ->Arg(1'000'000)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace
