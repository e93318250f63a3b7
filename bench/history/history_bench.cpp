// The generation history over 1,000,000 rows in 200 projects, against a copy
// of the table that has only the three indexes every version has:
// - get_generation_history_count (upkeep and count) should cost at most a
//   tenth of the same statements on the copy;
// - one registration into the full table should cost at most three times
//   one into an empty table;
// - a continuing recent page near the end of the listing should cost within
//   1.2 times one near the start;
// - a whole continuing page of list_generation_history_page should cost at
//   most a twentieth of the same statements (upkeep, page, project list) on
//   the copy.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include <benchmark/benchmark.h>

#include "codec/value.hpp"
#include "desktop/headless_shell.hpp"
#include "history/commands.hpp"
#include "history/history_table.hpp"
#include "history/listing.hpp"
#include "history/records_codec.hpp"
#include "history/registration.hpp"
#include "ipc/registry.hpp"
#include "project/database.hpp"

namespace {

using namespace quorvane;
namespace fs = std::filesystem;

constexpr int kRows = 1'000'000;
constexpr int kProjects = 200;

void check(const base::Status& status) {
    if (!status) throw std::runtime_error(status.error());
}
template <class T>
void check(const sqlite::DbResult<T>& result) {
    if (!result) throw std::runtime_error(result.error().text());
}

// Rows as the registration writes them: default snapshots, files under the
// storage root, times one millisecond apart, a few equal times for ties.
void fill(sqlite::Database& db) {
    check(db.execute("DROP TRIGGER generation_history_assign_registration_sequence"));
    check(
        db.execute_batch("BEGIN IMMEDIATE;"
                         "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < " +
                         std::to_string(kRows) +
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
                         "UPDATE generation_history_registration_sequence SET value = " +
                         std::to_string(kRows) + ";COMMIT;"));
}

struct Fixture {
    fs::path dir;
    fs::path empty_home, full_home, copy_path;
    shell::HeadlessShell shell;
    shell::AppHandle app{shell};
    ipc::CommandRegistry registry;

    Fixture() {
        std::string pattern = (fs::temp_directory_path() / "quorvane-history-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        dir = pattern;
        ::setenv("HOME", dir.c_str(), 1);
        empty_home = dir / "empty";
        full_home = dir / "full";
        copy_path = dir / "copy.db";
        history::register_history_commands(registry);
        {
            // The copy: the table with the three indexes only.
            auto db = sqlite::Database::open(copy_path);
            check(db);
            history::detail::set_scan_saving_indexes(false);
            check(history::ensure_generation_history_table(*db));
            fill(*db);
            check(history::ensure_generation_history_table(*db));
            history::detail::set_scan_saving_indexes(true);
            check(db->execute("PRAGMA journal_mode=DELETE"));
        }
        use(full_home);
        auto root = dir / "full" / "com.quorvane.app";
        fs::create_directories(root);
        fs::copy_file(copy_path, root / "projects.db");
        auto db = project::open_project_database(app);
        if (!db) throw std::runtime_error(db.error());
        check(history::ensure_generation_history_table(*db));
    }
    ~Fixture() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    void use(const fs::path& data_home) { ::setenv("XDG_DATA_HOME", data_home.c_str(), 1); }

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
    f.use(f.full_home);
    for (auto _ : state) {
        auto answer = f.call("get_generation_history_count", codec::Json::object());
        if (!answer.ok || answer.json != std::to_string(kRows)) throw std::runtime_error(answer.json);
    }
}
BENCHMARK(BM_CountCommand)->Unit(benchmark::kMillisecond);

// Runs `body` on a connection of its own to the copy, whose upkeep leaves
// out the scan-saving indexes.
template <class Body>
void on_copy(benchmark::State& state, Body body) {
    auto& f = fixture();
    history::detail::set_scan_saving_indexes(false);
    for (auto _ : state) {
        auto db = sqlite::Database::open(f.copy_path);
        check(db);
        body(*db);
    }
    history::detail::set_scan_saving_indexes(true);
}

// The same statement texts on the copy.
void BM_CountOnThreeIndexCopy(benchmark::State& state) {
    on_copy(state, [](sqlite::Database& db) {
        auto count = history::count_generation_history_items(db, history::Filters{});
        if (!count || *count != kRows) throw std::runtime_error("count");
    });
}
BENCHMARK(BM_CountOnThreeIndexCopy)->Unit(benchmark::kMillisecond);

void register_outputs(benchmark::State& state, const fs::path& data_home) {
    auto& f = fixture();
    f.use(data_home);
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
    register_outputs(state, fixture().full_home);
}
BENCHMARK(BM_RegisterIntoFullTable)->Unit(benchmark::kMillisecond);

// A recent cursor continuing after the row numbered `x` of fill().
std::string cursor_after(int x) {
    history::recent::Cursor cursor;
    cursor.snapshot_at = 4'000'000'000'000;
    cursor.max_registration_seq = 1'000'000'000;
    cursor.total_count = kRows;
    char id[40];
    std::snprintf(id, sizeof id, "%08x-0000-4000-8000-%012x", x, x);
    cursor.after = history::recent::Position{1'700'000'000'000 + x / 2, id};
    return history::write_cursor(cursor);
}

void recent_page(benchmark::State& state, std::optional<std::string> cursor) {
    auto& f = fixture();
    f.use(f.full_home);
    codec::Json payload{{"sort", "recent"}, {"limit", 50}};
    if (cursor) payload["cursor"] = *cursor;
    for (auto _ : state) {
        auto answer = f.call("list_generation_history_page", {{"payload", payload}});
        if (!answer.ok) throw std::runtime_error(answer.json);
    }
}

void BM_RecentFirstPage(benchmark::State& state) {
    recent_page(state, std::nullopt);
}
BENCHMARK(BM_RecentFirstPage)->Unit(benchmark::kMillisecond);

void BM_RecentPageNearStart(benchmark::State& state) {
    recent_page(state, cursor_after(kRows - 50));
}
BENCHMARK(BM_RecentPageNearStart)->Unit(benchmark::kMillisecond);

void BM_RecentPageNearEnd(benchmark::State& state) {
    recent_page(state, cursor_after(100));
}
BENCHMARK(BM_RecentPageNearEnd)->Unit(benchmark::kMillisecond);

// The statements of a continuing recent page on the copy.
void BM_RecentPageOnThreeIndexCopy(benchmark::State& state) {
    const std::string cursor = cursor_after(kRows - 50);
    on_copy(state, [&cursor](sqlite::Database& db) {
        auto page = history::query_recent_history_page(db, history::Filters{}, cursor, 50);
        if (!page || page->items.size() != 50) throw std::runtime_error("page");
        auto projects = history::list_generation_history_projects(db);
        if (!projects || projects->size() != kProjects) throw std::runtime_error("projects");
    });
}
BENCHMARK(BM_RecentPageOnThreeIndexCopy)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
