#include "history/history_table.hpp"

#include <array>
#include <atomic>
#include <string>

#include <fmt/format.h>

#include "base/hook_slot.hpp"
#include "base/worker_pool.hpp"
#include "log/log.hpp"
#include "project/database.hpp"
#include "project/schema.hpp"
#include "project/writer_gate.hpp"
#include "shell/shell.hpp"
#include "storage/core_schema.hpp"

namespace quorvane::history {
namespace {

using project::SqlName;

struct HistoryColumn {
    SqlName name;
    SqlName declaration;
};

// Checked one by one, each against a fresh read of the table's columns, so a
// table of any older version (or one a racing connection is upgrading) ends
// with all of them.
constexpr std::array<HistoryColumn, 16> kHistoryColumns{{
    {"project_id", "TEXT NOT NULL DEFAULT ''"},
    {"project_name", "TEXT NOT NULL DEFAULT ''"},
    {"media_type", "TEXT NOT NULL DEFAULT 'image'"},
    {"source_path", "TEXT NOT NULL DEFAULT ''"},
    {"preview_path", "TEXT"},
    {"file_name", "TEXT NOT NULL DEFAULT ''"},
    {"file_size", "INTEGER NOT NULL DEFAULT 0"},
    {"mime_type", "TEXT"},
    {"duration_ms", "INTEGER"},
    {"aspect_ratio", "TEXT NOT NULL DEFAULT ''"},
    {"created_at", "INTEGER NOT NULL DEFAULT 0"},
    {"modified_at", "INTEGER NOT NULL DEFAULT 0"},
    {"indexed_at", "INTEGER NOT NULL DEFAULT 0"},
    {"snapshot_json", "TEXT NOT NULL DEFAULT '{}'"},
    {"generated_at", "INTEGER"},
    {"registration_seq", "INTEGER"},
}};

constexpr std::string_view kCreateTable =
    "CREATE TABLE IF NOT EXISTS generation_history_items ( id TEXT PRIMARY KEY, project_id TEXT NOT NULL DEFAULT '', "
    "project_name TEXT NOT NULL DEFAULT '', media_type TEXT NOT NULL DEFAULT 'image', source_path TEXT NOT NULL "
    "DEFAULT '', preview_path TEXT, file_name TEXT NOT NULL DEFAULT '', file_size INTEGER NOT NULL DEFAULT 0, "
    "mime_type TEXT, duration_ms INTEGER, aspect_ratio TEXT NOT NULL DEFAULT '', created_at INTEGER NOT NULL DEFAULT "
    "0, modified_at INTEGER NOT NULL DEFAULT 0, indexed_at INTEGER NOT NULL DEFAULT 0, snapshot_json TEXT NOT NULL "
    "DEFAULT '{}' )";

// The backfills, the counter with its trigger and the three indexes.
constexpr std::string_view kUpkeepBatch =
    "UPDATE generation_history_items SET generated_at = indexed_at WHERE generated_at IS NULL;"
    "CREATE TABLE IF NOT EXISTS generation_history_registration_sequence ( singleton INTEGER PRIMARY KEY CHECK "
    "(singleton = 1), value INTEGER NOT NULL );"
    "INSERT OR IGNORE INTO generation_history_registration_sequence (singleton, value) SELECT 1, "
    "COALESCE(MAX(rowid), 0) FROM generation_history_items;"
    "UPDATE generation_history_items SET registration_seq = rowid WHERE registration_seq IS NULL;"
    "CREATE TRIGGER IF NOT EXISTS generation_history_assign_registration_sequence AFTER INSERT ON "
    "generation_history_items BEGIN UPDATE generation_history_registration_sequence SET value = value + 1 WHERE "
    "singleton = 1; UPDATE generation_history_items SET registration_seq = (SELECT value FROM "
    "generation_history_registration_sequence WHERE singleton = 1) WHERE id = NEW.id; END;"
    "CREATE INDEX IF NOT EXISTS idx_generation_history_recent ON generation_history_items(generated_at DESC, id DESC);"
    "CREATE INDEX IF NOT EXISTS idx_generation_history_project_modified ON generation_history_items(project_id, "
    "modified_at DESC);"
    "CREATE INDEX IF NOT EXISTS idx_generation_history_source_path ON generation_history_items(source_path);";

// Indexes that spare the statements every history command runs a scan of
// the whole table. Each is partial on a condition written exactly as the
// statements write it, so the planner can match it:
// - marked_*: the marker condition, covering the columns the listings and
//   counts bound, filter and order by, so a count reads no row (a count
//   bounded by indexed_at and registration_seq must find both in the index)
//   and the project list scans the narrowest of them;
// - marked_media_*, marked_project_recent: the listings of one media type or
//   one project, in their orders, so a page seeks instead of scanning;
// - marked_sequence: the marked rows by registration number, so a snapshot
//   sees at once whether any lies beyond its number;
// - unmarked: its negation, so the purge finds nothing without a scan;
// - unnumbered: rows still without a registration number.
constexpr std::string_view kScanSavingIndexes =
    "CREATE INDEX IF NOT EXISTS idx_generation_history_marked_recent ON generation_history_items(generated_at DESC, "
    "id DESC, indexed_at, registration_seq, project_id, media_type) WHERE (snapshot_json LIKE "
    "'%canvasImageGeneration%' OR snapshot_json LIKE '%generationOutputRecord%');"
    "CREATE INDEX IF NOT EXISTS idx_generation_history_marked_project ON generation_history_items(project_id, "
    "indexed_at DESC, modified_at DESC, created_at DESC, id DESC, media_type, registration_seq) WHERE (snapshot_json "
    "LIKE '%canvasImageGeneration%' OR snapshot_json LIKE '%generationOutputRecord%');"
    "CREATE INDEX IF NOT EXISTS idx_generation_history_marked_project_times ON generation_history_items(project_id, "
    "indexed_at, modified_at) WHERE (snapshot_json LIKE '%canvasImageGeneration%' OR snapshot_json LIKE "
    "'%generationOutputRecord%');"
    "CREATE INDEX IF NOT EXISTS idx_generation_history_marked_indexed ON generation_history_items(indexed_at DESC, "
    "modified_at DESC, created_at DESC, project_id, media_type, registration_seq) WHERE (snapshot_json LIKE "
    "'%canvasImageGeneration%' "
    "OR snapshot_json LIKE '%generationOutputRecord%');"
    "CREATE INDEX IF NOT EXISTS idx_generation_history_marked_sequence ON generation_history_items(registration_seq) "
    "WHERE (snapshot_json LIKE '%canvasImageGeneration%' OR snapshot_json LIKE '%generationOutputRecord%');"
    "CREATE INDEX IF NOT EXISTS idx_generation_history_marked_media_recent ON generation_history_items(media_type, "
    "generated_at DESC, id DESC, indexed_at, registration_seq, project_id) WHERE (snapshot_json LIKE "
    "'%canvasImageGeneration%' OR snapshot_json LIKE '%generationOutputRecord%');"
    "CREATE INDEX IF NOT EXISTS idx_generation_history_marked_media_indexed ON generation_history_items(media_type, "
    "indexed_at DESC, modified_at DESC, created_at DESC, project_id, registration_seq) WHERE (snapshot_json LIKE "
    "'%canvasImageGeneration%' OR snapshot_json LIKE '%generationOutputRecord%');"
    "CREATE INDEX IF NOT EXISTS idx_generation_history_marked_project_recent ON generation_history_items(project_id, "
    "generated_at DESC, id DESC, indexed_at, registration_seq, media_type) WHERE (snapshot_json LIKE "
    "'%canvasImageGeneration%' OR snapshot_json LIKE '%generationOutputRecord%');"
    "CREATE INDEX IF NOT EXISTS idx_generation_history_unmarked ON generation_history_items(id) WHERE snapshot_json "
    "NOT LIKE '%canvasImageGeneration%' AND snapshot_json NOT LIKE '%generationOutputRecord%';"
    "CREATE INDEX IF NOT EXISTS idx_generation_history_unnumbered ON generation_history_items(id) WHERE "
    "registration_seq IS NULL;";

constexpr std::string_view kPurge =
    "DELETE FROM generation_history_items WHERE snapshot_json NOT LIKE '%canvasImageGeneration%' AND snapshot_json "
    "NOT LIKE '%generationOutputRecord%'";

// The marker condition on the trigger's OLD or NEW row.
std::string row_marked(std::string_view row) {
    return fmt::format(
        "({0}.snapshot_json LIKE '%canvasImageGeneration%' OR {0}.snapshot_json LIKE "
        "'%generationOutputRecord%')",
        row);
}

// A summary of the marked rows: one per project, or one per project and
// media type, so that a listing filtered by media type counts and orders its
// projects without reading rows.
struct Summary {
    std::string_view table;
    bool by_media_type;
    std::string_view insert_trigger;
    std::string_view delete_trigger;
    std::string_view update_trigger;
};

constexpr Summary kProjectSummary{"generation_history_project_summary", false, "generation_history_summary_insert",
                                  "generation_history_summary_delete", "generation_history_summary_update"};
constexpr Summary kMediaSummary{"generation_history_media_summary", true, "generation_history_media_summary_insert",
                                "generation_history_media_summary_delete", "generation_history_media_summary_update"};

// The summary row's key matched against a trigger's OLD or NEW row.
std::string summary_key_matches(const Summary& summary, std::string_view row) {
    std::string text = fmt::format("project_id = {}.project_id", row);
    if (summary.by_media_type) text += fmt::format(" AND media_type = {}.media_type", row);
    return text;
}

// Takes the OLD row out of its summary row's totals. When it held a latest
// time, that time is read again from the remaining rows (an index seek); a
// summary row left without rows goes.
std::string remove_old_row(const Summary& summary) {
    const std::string old_marked = row_marked("OLD");
    const std::string key = summary_key_matches(summary, "OLD");
    return fmt::format(
        "UPDATE {2} SET item_count = item_count - 1 WHERE {3} AND {0};"
        "DELETE FROM {2} WHERE {3} AND item_count <= 0;"
        "UPDATE {2} SET max_indexed_at = (SELECT MAX(indexed_at) FROM generation_history_items WHERE {3} AND {1}), "
        "max_modified_at = (SELECT MAX(modified_at) FROM generation_history_items WHERE {3} AND {1}) WHERE {3} AND "
        "{0} AND (max_indexed_at = OLD.indexed_at OR max_modified_at = OLD.modified_at);",
        old_marked, kHistoryMarkerCondition, summary.table, key);
}

std::string add_new_row(const Summary& summary) {
    const std::string_view media_column = summary.by_media_type ? ", media_type" : "";
    const std::string_view media_value = summary.by_media_type ? ", NEW.media_type" : "";
    return fmt::format(
        "INSERT INTO {1} (project_id{2}, item_count, max_indexed_at, max_modified_at) "
        "SELECT NEW.project_id{3}, 1, NEW.indexed_at, NEW.modified_at WHERE {0} ON CONFLICT (project_id{2}) DO UPDATE "
        "SET item_count = item_count + 1, max_indexed_at = MAX(max_indexed_at, excluded.max_indexed_at), "
        "max_modified_at = MAX(max_modified_at, excluded.max_modified_at);",
        row_marked("NEW"), summary.table, media_column, media_value);
}

// The table, its triggers, and the totals read afresh from the rows. Run
// inside one write transaction, so no write falls between the fill and the
// triggers.
std::string summary_schema(const Summary& summary) {
    const std::string_view media_column = summary.by_media_type ? ", media_type" : "";
    const std::string_view media_declaration = summary.by_media_type ? " media_type TEXT NOT NULL," : "";
    const std::string_view key = summary.by_media_type ? "PRIMARY KEY (project_id, media_type)" : "";
    const std::string_view media_changed = summary.by_media_type ? "OLD.media_type IS NOT NEW.media_type OR " : "";
    const std::string_view media_update = summary.by_media_type ? "media_type, " : "";
    return fmt::format(
        "CREATE TABLE IF NOT EXISTS {5} ( project_id TEXT{6},{7} item_count INTEGER NOT NULL, max_indexed_at INTEGER, "
        "max_modified_at INTEGER{8} );"
        "CREATE TRIGGER IF NOT EXISTS {9} AFTER INSERT ON generation_history_items BEGIN {0} END;"
        "CREATE TRIGGER IF NOT EXISTS {10} AFTER DELETE ON generation_history_items BEGIN {1} END;"
        // Storage moves rewrite paths only: such an update leaves the totals
        // alone and does not fire.
        "CREATE TRIGGER IF NOT EXISTS {11} AFTER UPDATE OF project_id, {12}indexed_at, modified_at, snapshot_json ON "
        "generation_history_items WHEN OLD.project_id IS NOT NEW.project_id OR {13}OLD.indexed_at IS NOT "
        "NEW.indexed_at OR OLD.modified_at IS NOT NEW.modified_at OR {2} IS NOT {3} BEGIN {1} {0} END;"
        "DELETE FROM {5};"
        "INSERT INTO {5} (project_id{14}, item_count, max_indexed_at, max_modified_at) SELECT project_id{14}, "
        "COUNT(*), MAX(indexed_at), MAX(modified_at) FROM generation_history_items WHERE {4} GROUP BY project_id{14};",
        add_new_row(summary), remove_old_row(summary), row_marked("OLD"), row_marked("NEW"), kHistoryMarkerCondition,
        summary.table, summary.by_media_type ? "" : " PRIMARY KEY", media_declaration,
        summary.by_media_type ? fmt::format(", {}", key) : std::string(), summary.insert_trigger,
        summary.delete_trigger, summary.update_trigger, media_update, media_changed, media_column);
}

base::Status summary_failure(const sqlite::DbError& error) {
    return base::fail("Failed to rebuild the generation history summary: " + error.text());
}

base::Status with_cause(std::string_view prefix, const sqlite::DbError& error) {
    return base::fail(std::string(prefix) + error.text());
}

// Four objects that are made, and filled from the rows, together.
struct KeptObjects {
    std::array<std::string_view, 4> names;
    std::string schema;
};

KeptObjects summary_objects(const Summary& summary) {
    return {{summary.table, summary.insert_trigger, summary.delete_trigger, summary.update_trigger},
            summary_schema(summary)};
}

// The search index: a trigram index over the three searched columns, kept
// from the item table's rows by its triggers (the index stores no copy of
// the texts), and rebuilt from them when made.
KeptObjects search_objects() {
    constexpr std::string_view kNewRow =
        "INSERT INTO generation_history_search (rowid, file_name, project_name, source_path) VALUES (NEW.rowid, "
        "NEW.file_name, NEW.project_name, NEW.source_path);";
    constexpr std::string_view kOldRow =
        "INSERT INTO generation_history_search (generation_history_search, rowid, file_name, project_name, "
        "source_path) VALUES ('delete', OLD.rowid, OLD.file_name, OLD.project_name, OLD.source_path);";
    return {{"generation_history_search", "generation_history_search_insert", "generation_history_search_delete",
             "generation_history_search_update"},
            fmt::format("CREATE VIRTUAL TABLE IF NOT EXISTS generation_history_search USING fts5(file_name, "
                        "project_name, source_path, content='generation_history_items', tokenize='trigram');"
                        "CREATE TRIGGER IF NOT EXISTS generation_history_search_insert AFTER INSERT ON "
                        "generation_history_items BEGIN {0} END;"
                        "CREATE TRIGGER IF NOT EXISTS generation_history_search_delete AFTER DELETE ON "
                        "generation_history_items BEGIN {1} END;"
                        "CREATE TRIGGER IF NOT EXISTS generation_history_search_update AFTER UPDATE OF file_name, "
                        "project_name, source_path ON generation_history_items BEGIN {1} {0} END;"
                        "INSERT INTO generation_history_search (generation_history_search) VALUES ('rebuild');",
                        kNewRow, kOldRow)};
}

sqlite::DbResult<bool> objects_complete(sqlite::Database& db, const KeptObjects& objects) {
    auto count = sqlite::first_integer(
        db, fmt::format("SELECT COUNT(*) FROM sqlite_master WHERE name IN ('{}', '{}', '{}', '{}')", objects.names[0],
                        objects.names[1], objects.names[2], objects.names[3]));
    RETURN_IF_ERROR(count);
    return *count == static_cast<std::int64_t>(objects.names.size());
}

// Makes the objects, filled from the rows, when any is missing: a database
// from before them, or one whose item table was rebuilt without them. Joins
// the open transaction, if any.
base::Status ensure_objects(sqlite::Database& db, const KeptObjects& objects) {
    auto complete = objects_complete(db, objects);
    if (!complete) return summary_failure(complete.error());
    if (*complete) return {};
    if (db.in_transaction()) {
        auto savepoint = sqlite::Savepoint::begin(db, "history_summary");
        if (!savepoint) return summary_failure(savepoint.error());
        if (auto built = db.execute_batch(objects.schema); !built) return summary_failure(built.error());
        if (auto released = savepoint->release(); !released) return summary_failure(released.error());
        return {};
    }
    auto transaction = project::begin_write(db);
    if (!transaction) return summary_failure(transaction.error());
    // Another connection may have built them while this one waited.
    complete = objects_complete(db, objects);
    if (!complete) return summary_failure(complete.error());
    if (!*complete) {
        if (auto built = db.execute_batch(objects.schema); !built) return summary_failure(built.error());
    }
    if (auto committed = transaction->commit(); !committed) return summary_failure(committed.error());
    return {};
}

}  // namespace

namespace {

const KeptObjects& project_summary_objects() {
    static const KeptObjects objects = summary_objects(kProjectSummary);
    return objects;
}
const KeptObjects& media_summary_objects() {
    static const KeptObjects objects = summary_objects(kMediaSummary);
    return objects;
}
const KeptObjects& search_index_objects() {
    static const KeptObjects objects = search_objects();
    return objects;
}

// Everything but the objects a fill makes; `fill` makes those in line.
base::Status ensure_table(sqlite::Database& db, bool fill) {
    if (auto created = db.execute(kCreateTable); !created)
        return with_cause("Failed to ensure generation history table: ", created.error());
    for (const HistoryColumn& column : kHistoryColumns) {
        RETURN_IF_ERROR(project::ensure_table_column(db, "generation_history_items", column.name, column.declaration));
    }
    // Before any write below: the triggers need their table.
    RETURN_IF_ERROR(ensure_objects(db, project_summary_objects()));
    if (fill) {
        RETURN_IF_ERROR(ensure_objects(db, media_summary_objects()));
        RETURN_IF_ERROR(ensure_objects(db, search_index_objects()));
    }
    auto batch = db.execute_batch(kUpkeepBatch);
    if (batch) batch = db.execute_batch(kScanSavingIndexes);
    if (!batch) return with_cause("Failed to ensure generation history indexes: ", batch.error());
    if (auto purged = db.execute(kPurge); !purged)
        return with_cause("Failed to purge legacy generation history items: ", purged.error());
    return {};
}

base::HookSlot<HistoryFillRunner>& fill_runner() {
    static base::HookSlot<HistoryFillRunner> slot;
    return slot;
}

std::atomic<bool> fill_running{false};
std::atomic<std::int64_t> fill_inline_below{50'000};

// Makes and fills what is missing on a connection of its own. A failure is
// logged; the next command that finds them missing starts it again.
void fill_history_indexes(const shell::AppHandle& app) {
    base::Status filled;
    try {
        auto db = project::open_project_database(app);
        filled = db ? ensure_generation_history_table(*db) : base::Status(std::unexpected(db.error()));
    } catch (const std::exception& e) {
        filled = std::unexpected(std::string(e.what()));
    }
    if (!filled) log::warn(project::kProjectLogTarget, "generation history index fill failed: {}", filled.error());
    fill_running.store(false);
}

}  // namespace

base::Status ensure_generation_history_table(sqlite::Database& db) {
    return ensure_table(db, true);
}

sqlite::DbResult<bool> media_summary_ready(sqlite::Database& db) {
    return objects_complete(db, media_summary_objects());
}

sqlite::DbResult<bool> search_index_ready(sqlite::Database& db) {
    return objects_complete(db, search_index_objects());
}

void set_history_fill_runner(HistoryFillRunner runner, std::int64_t inline_below_rows) {
    fill_runner().set(std::move(runner));
    fill_inline_below.store(inline_below_rows);
}

base::Status ensure_generation_history_table_for_command(sqlite::Database& db, const shell::AppHandle& app) {
    RETURN_IF_ERROR(ensure_table(db, false));
    auto media = media_summary_ready(db);
    if (!media) return summary_failure(media.error());
    auto search = search_index_ready(db);
    if (!search) return summary_failure(search.error());
    if (*media && *search) return {};
    auto numbered = sqlite::first_integer(db, "SELECT COALESCE(MAX(rowid), 0) FROM generation_history_items");
    if (!numbered) return summary_failure(numbered.error());
    if (*numbered < fill_inline_below.load()) return ensure_table(db, true);
    if (fill_running.exchange(true)) return {};
    auto job = [app] { fill_history_indexes(app); };
    if (auto runner = fill_runner().get()) {
        runner(app, std::move(job));
    } else {
        app.shell().workers().spawn_waiting(base::WaitLane::Files, std::move(job));
    }
    return {};
}

namespace {

// The history's triggers are the only ones the app keeps in projects.db: an
// adoption or restore accepts them, and no other. Declared wherever this
// code is linked in, before any command runs.
const bool kTriggersDeclared = [] {
    storage::declare_core_schema_maker(&ensure_generation_history_table);
    return true;
}();

}  // namespace

}  // namespace quorvane::history
