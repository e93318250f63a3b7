// The generation history through its commands, on two tables filled alike
// (200 projects, default snapshots) with 10,000 and 1,000,000 rows, in one
// run. Goals, each a ratio within the run:
// - get_generation_history_count and a continuing recent page of 50 of
//   list_generation_history_page at 1M rows within 2 times the same at 10k;
// - the first recent page (no cursor) within 1.5 times a continuing page;
// - a continuing recent page near the end of the listing within 1.2 times
//   one near the start;
// - one registration into the 1M table within 3 times one into an empty
//   table;
// - the pages of one media type (grouped, recent, offset), the searched
//   pages (offset and recent) and a project's recent page at 1M rows (and at
//   10M with QUORVANE_HISTORY_BENCH_10M=1) within 2 times the same at 10k,
//   or under 100 ms.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>

#include "codec/value.hpp"
#include "desktop/headless_shell.hpp"
#include "history/commands.hpp"
#include "history/history_table.hpp"
#include "history/listing.hpp"
#include "ipc/registry.hpp"
#include "project/database.hpp"

namespace {

using namespace quorvane;
namespace fs = std::filesystem;

constexpr int kSmall = 10'000;
constexpr int kLarge = 1'000'000;
constexpr int kHuge = 10'000'000;
constexpr int kProjects = 200;

void check(const base::Status& status) {
    if (!status) throw std::runtime_error(status.error());
}
template <class T>
void check(const sqlite::DbResult<T>& result) {
    if (!result) throw std::runtime_error(result.error().text());
}

// Rows as the registration writes them: default snapshots, files under the
// storage root, times one millisecond apart, a few equal times for ties. The
// table is created and filled before the history's own upkeep runs, which
// then adds its indexes, numbering and summary as for an older database.
void fill(sqlite::Database& db, int rows) {
    check(db.execute_batch(
        "BEGIN IMMEDIATE;"
        "CREATE TABLE generation_history_items ( id TEXT PRIMARY KEY, project_id TEXT NOT NULL DEFAULT '', "
        "project_name TEXT NOT NULL DEFAULT '', media_type TEXT NOT NULL DEFAULT 'image', source_path TEXT NOT NULL "
        "DEFAULT '', preview_path TEXT, file_name TEXT NOT NULL DEFAULT '', file_size INTEGER NOT NULL DEFAULT 0, "
        "mime_type TEXT, duration_ms INTEGER, aspect_ratio TEXT NOT NULL DEFAULT '', created_at INTEGER NOT NULL "
        "DEFAULT 0, modified_at INTEGER NOT NULL DEFAULT 0, indexed_at INTEGER NOT NULL DEFAULT 0, snapshot_json TEXT "
        "NOT NULL DEFAULT '{}', generated_at INTEGER, registration_seq INTEGER );"
        "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < " +
        std::to_string(rows) +
        ") INSERT INTO generation_history_items (id, project_id, project_name, media_type, "
        "source_path, preview_path, file_name, file_size, mime_type, duration_ms, aspect_ratio, "
        "created_at, modified_at, indexed_at, snapshot_json, generated_at, registration_seq) "
        "SELECT printf('%08x-0000-4000-8000-%012x', x, x), 'project-' || (x % " +
        std::to_string(kProjects) + "), 'Project ' || (x % " + std::to_string(kProjects) +
        "), CASE x % 3 WHEN 0 THEN 'video' ELSE 'image' END, "
        "'sb://storage/images/originals/' || printf('%032x', x) || '.png', NULL, "
        "printf('%032x', x) || '.png', 1000 + x, 'image/png', NULL, '1:1', "
        "1700000000000 + x / 2, 1700000000000 + x / 2, 1700000000000 + x / 2, "
        "'{\"mediaType\":\"image\",\"previewPath\":null,\"projectId\":\"project-' || (x % " +
        std::to_string(kProjects) +
        ") || '\",\"source\":\"generationOutputRecord\",\"sourcePath\":\"/home/user/.local/share/"
        "com.quorvane.app/images/originals/' || printf('%032x', x) || '.png\"}', "
        "1700000000000 + x / 2, x FROM n;"
        "COMMIT;"));
}

// The 10M table takes minutes to fill and gigabytes of disk: asked for.
bool huge_asked() {
    const char* asked = std::getenv("QUORVANE_HISTORY_BENCH_10M");
    return asked != nullptr && std::string_view(asked) == "1";
}

// One data home per table size, and an empty one, in a temporary HOME.
struct Fixture {
    fs::path dir;
    fs::path empty_home;
    std::map<int, fs::path> homes;
    desktop::HeadlessShell shell;
    shell::AppHandle app{shell};
    ipc::CommandRegistry registry;

    Fixture() {
        std::string pattern = (fs::temp_directory_path() / "quorvane-history-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        dir = pattern;
        ::setenv("HOME", dir.c_str(), 1);
        empty_home = dir / "empty";
        history::register_history_commands(registry);
        std::vector<int> sizes{kSmall, kLarge};
        if (huge_asked()) sizes.push_back(kHuge);
        for (int rows : sizes) {
            const fs::path home = dir / std::to_string(rows);
            homes[rows] = home;
            use(home);
            fs::create_directories(home / "com.quorvane.app");
            auto db = project::open_project_database(app);
            if (!db) throw std::runtime_error(db.error());
            fill(*db, rows);
            check(history::ensure_generation_history_table(*db));
        }
    }
    ~Fixture() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    void use(const fs::path& data_home) { ::setenv("XDG_DATA_HOME", data_home.c_str(), 1); }
    // Nothing when the size was not filled (the 10M table unasked).
    std::optional<int> use_rows(benchmark::State& state) {
        const int rows = static_cast<int>(state.range(0));
        const auto home = homes.find(rows);
        if (home == homes.end()) {
            state.SkipWithError("QUORVANE_HISTORY_BENCH_10M=1 fills the 10M table");
            return std::nullopt;
        }
        use(home->second);
        return rows;
    }

    shell::Answer call(std::string_view name, codec::Json args) {
        shell::Invocation invocation;
        invocation.command = std::string(name);
        invocation.args = std::move(args);
        return registry.find(name)->run(ipc::DecodeContext{name, invocation, shell});
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void BM_CountCommand(benchmark::State& state) {
    auto& f = fixture();
    const auto rows = f.use_rows(state);
    if (!rows) return;
    for (auto _ : state) {
        auto answer = f.call("get_generation_history_count", codec::Json::object());
        if (!answer.ok || answer.json != std::to_string(*rows)) throw std::runtime_error(answer.json);
    }
}
BENCHMARK(BM_CountCommand)->Arg(kSmall)->Arg(kLarge)->Arg(kHuge)->Unit(benchmark::kMillisecond);

// The project the registrations name (an output is stored only under a
// project that exists).
void add_registered_project(const shell::AppHandle& app) {
    auto db = project::open_project_database(app);
    if (!db) throw std::runtime_error(db.error());
    check(db->execute(
        "INSERT OR IGNORE INTO projects (id, name, created_at, updated_at, nodes_json, edges_json, viewport_json, "
        "history_json) VALUES ('project-1', 'Project 1', 1, 1, '[]', '[]', '{}', '{}')"));
}

void register_outputs(benchmark::State& state, const fs::path& data_home) {
    auto& f = fixture();
    f.use(data_home);
    fs::create_directories(data_home / "com.quorvane.app");
    add_registered_project(f.app);
    static int serial = 0;
    for (auto _ : state) {
        codec::Json payload{{"projectId", "project-1"},
                            {"projectName", "Project 1"},
                            {"mediaType", "image"},
                            {"sourcePath", "sb://storage/images/originals/new-" + std::to_string(++serial) + ".png"},
                            {"fileName", ""}};
        auto answer = f.call("record_generation_output", {{"payload", payload}});
        if (!answer.ok) throw std::runtime_error(answer.json);
    }
}

void BM_RegisterIntoEmptyTable(benchmark::State& state) {
    register_outputs(state, fixture().empty_home);
}
BENCHMARK(BM_RegisterIntoEmptyTable)->Unit(benchmark::kMillisecond);

void BM_RegisterIntoFullTable(benchmark::State& state) {
    register_outputs(state, fixture().homes.at(kLarge));
}
BENCHMARK(BM_RegisterIntoFullTable)->Unit(benchmark::kMillisecond);

// A recent cursor continuing after the row numbered `x` of fill().
std::string cursor_after(int x, int rows) {
    history::recent::Cursor cursor;
    cursor.snapshot_at = 4'000'000'000'000;
    cursor.max_registration_seq = 1'000'000'000;
    cursor.total_count = rows;
    char id[40];
    std::snprintf(id, sizeof id, "%08x-0000-4000-8000-%012x", x, x);
    cursor.after = history::recent::Position{1'700'000'000'000 + x / 2, id};
    return history::write_cursor(cursor);
}

void list_pages(benchmark::State& state, const codec::Json& payload) {
    auto& f = fixture();
    for (auto _ : state) {
        auto answer = f.call("list_generation_history_page", {{"payload", payload}});
        if (!answer.ok) throw std::runtime_error(answer.json);
    }
}

void recent_page(benchmark::State& state, std::optional<std::string> cursor) {
    codec::Json payload{{"sort", "recent"}, {"limit", 50}};
    if (cursor) payload["cursor"] = *cursor;
    list_pages(state, payload);
}

void BM_RecentFirstPage(benchmark::State& state) {
    if (!fixture().use_rows(state)) return;
    recent_page(state, std::nullopt);
}
BENCHMARK(BM_RecentFirstPage)->Arg(kSmall)->Arg(kLarge)->Arg(kHuge)->Unit(benchmark::kMillisecond);

void BM_RecentPageNearStart(benchmark::State& state) {
    const auto rows = fixture().use_rows(state);
    if (!rows) return;
    recent_page(state, cursor_after(*rows - 50, *rows));
}
BENCHMARK(BM_RecentPageNearStart)->Arg(kSmall)->Arg(kLarge)->Arg(kHuge)->Unit(benchmark::kMillisecond);

void BM_RecentPageNearEnd(benchmark::State& state) {
    const auto rows = fixture().use_rows(state);
    if (!rows) return;
    recent_page(state, cursor_after(100, *rows));
}
BENCHMARK(BM_RecentPageNearEnd)->Arg(kLarge)->Arg(kHuge)->Unit(benchmark::kMillisecond);

// The first page of a filtered listing, as the page asks for it.
void filtered_page(benchmark::State& state, codec::Json payload) {
    if (!fixture().use_rows(state)) return;
    payload["limit"] = 50;
    list_pages(state, payload);
}

void BM_MediaTypeGroupedPage(benchmark::State& state) {
    filtered_page(state, {{"grouped", true}, {"mediaType", "video"}});
}
BENCHMARK(BM_MediaTypeGroupedPage)->Arg(kSmall)->Arg(kLarge)->Arg(kHuge)->Unit(benchmark::kMillisecond);

void BM_MediaTypeRecentPage(benchmark::State& state) {
    filtered_page(state, {{"sort", "recent"}, {"mediaType", "video"}});
}
BENCHMARK(BM_MediaTypeRecentPage)->Arg(kSmall)->Arg(kLarge)->Arg(kHuge)->Unit(benchmark::kMillisecond);

void BM_MediaTypeOffsetPage(benchmark::State& state) {
    filtered_page(state, {{"mediaType", "video"}, {"offset", 100}});
}
BENCHMARK(BM_MediaTypeOffsetPage)->Arg(kSmall)->Arg(kLarge)->Arg(kHuge)->Unit(benchmark::kMillisecond);

// A term that names one row of every table size: the file of row 77.
constexpr std::string_view kSearchedFile = "0000000000000000000000000000004d";

void BM_SearchedOffsetPage(benchmark::State& state) {
    filtered_page(state, {{"search", kSearchedFile}});
}
BENCHMARK(BM_SearchedOffsetPage)->Arg(kSmall)->Arg(kLarge)->Arg(kHuge)->Unit(benchmark::kMillisecond);

void BM_SearchedRecentPage(benchmark::State& state) {
    filtered_page(state, {{"sort", "recent"}, {"search", kSearchedFile}});
}
BENCHMARK(BM_SearchedRecentPage)->Arg(kSmall)->Arg(kLarge)->Arg(kHuge)->Unit(benchmark::kMillisecond);

void BM_ProjectRecentPage(benchmark::State& state) {
    filtered_page(state, {{"sort", "recent"}, {"projectId", "project-7"}});
}
BENCHMARK(BM_ProjectRecentPage)->Arg(kSmall)->Arg(kLarge)->Arg(kHuge)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
