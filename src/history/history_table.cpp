#include "history/history_table.hpp"

#include <array>
#include <string>

#include <fmt/format.h>

#include "project/schema.hpp"
#include "project/writer_gate.hpp"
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

// Takes the OLD row out of its project's totals. When it held a latest time,
// that time is read again from the project's remaining rows (an index seek);
// a project left without rows loses its summary row.
std::string remove_old_row() {
    const std::string old_marked = row_marked("OLD");
    return fmt::format(
        "UPDATE generation_history_project_summary SET item_count = item_count - 1 WHERE project_id = OLD.project_id "
        "AND {0};"
        "DELETE FROM generation_history_project_summary WHERE project_id = OLD.project_id AND item_count <= 0;"
        "UPDATE generation_history_project_summary SET max_indexed_at = (SELECT MAX(indexed_at) FROM "
        "generation_history_items WHERE project_id = OLD.project_id AND {1}), max_modified_at = (SELECT "
        "MAX(modified_at) FROM generation_history_items WHERE project_id = OLD.project_id AND {1}) WHERE project_id = "
        "OLD.project_id AND {0} AND (max_indexed_at = OLD.indexed_at OR max_modified_at = OLD.modified_at);",
        old_marked, kHistoryMarkerCondition);
}

std::string add_new_row() {
    return fmt::format(
        "INSERT INTO generation_history_project_summary (project_id, item_count, max_indexed_at, max_modified_at) "
        "SELECT NEW.project_id, 1, NEW.indexed_at, NEW.modified_at WHERE {} ON CONFLICT (project_id) DO UPDATE SET "
        "item_count = item_count + 1, max_indexed_at = MAX(max_indexed_at, excluded.max_indexed_at), "
        "max_modified_at = MAX(max_modified_at, excluded.max_modified_at);",
        row_marked("NEW"));
}

// The table, its triggers, and the totals read afresh from the rows. Run
// inside one write transaction, so no write falls between the fill and the
// triggers.
std::string summary_schema() {
    return fmt::format(
        "CREATE TABLE IF NOT EXISTS generation_history_project_summary ( project_id TEXT PRIMARY KEY, item_count "
        "INTEGER NOT NULL, max_indexed_at INTEGER, max_modified_at INTEGER );"
        "CREATE TRIGGER IF NOT EXISTS generation_history_summary_insert AFTER INSERT ON generation_history_items BEGIN "
        "{0} END;"
        "CREATE TRIGGER IF NOT EXISTS generation_history_summary_delete AFTER DELETE ON generation_history_items BEGIN "
        "{1} END;"
        // Storage moves rewrite paths only: such an update leaves the totals
        // alone and does not fire.
        "CREATE TRIGGER IF NOT EXISTS generation_history_summary_update AFTER UPDATE OF project_id, indexed_at, "
        "modified_at, snapshot_json ON generation_history_items WHEN OLD.project_id IS NOT NEW.project_id OR "
        "OLD.indexed_at IS NOT NEW.indexed_at OR OLD.modified_at IS NOT NEW.modified_at OR {2} IS NOT {3} BEGIN "
        "{1} {0} END;"
        "DELETE FROM generation_history_project_summary;"
        "INSERT INTO generation_history_project_summary (project_id, item_count, max_indexed_at, max_modified_at) "
        "SELECT project_id, COUNT(*), MAX(indexed_at), MAX(modified_at) FROM generation_history_items WHERE {4} "
        "GROUP BY project_id;",
        add_new_row(), remove_old_row(), row_marked("OLD"), row_marked("NEW"), kHistoryMarkerCondition);
}

constexpr std::string_view kSummaryObjectCount =
    "SELECT COUNT(*) FROM sqlite_master WHERE name IN ('generation_history_project_summary', "
    "'generation_history_summary_insert', 'generation_history_summary_delete', 'generation_history_summary_update')";
constexpr std::int64_t kSummaryObjects = 4;

sqlite::DbResult<bool> summary_complete(sqlite::Database& db) {
    auto count = sqlite::first_integer(db, kSummaryObjectCount);
    RETURN_IF_ERROR(count);
    return *count == kSummaryObjects;
}

base::Status summary_failure(const sqlite::DbError& error) {
    return base::fail("Failed to rebuild the generation history summary: " + error.text());
}

base::Status with_cause(std::string_view prefix, const sqlite::DbError& error) {
    return base::fail(std::string(prefix) + error.text());
}

// Creates the summary and its triggers, filled from the rows, when the table
// or any trigger is missing: a database from before the summary, or one whose
// item table was rebuilt without them. Joins the open transaction, if any.
base::Status ensure_project_summary(sqlite::Database& db) {
    auto complete = summary_complete(db);
    if (!complete) return summary_failure(complete.error());
    if (*complete) return {};
    static const std::string schema = summary_schema();
    if (db.in_transaction()) {
        auto savepoint = sqlite::Savepoint::begin(db, "history_summary");
        if (!savepoint) return summary_failure(savepoint.error());
        if (auto built = db.execute_batch(schema); !built) return summary_failure(built.error());
        if (auto released = savepoint->release(); !released) return summary_failure(released.error());
        return {};
    }
    auto transaction = project::begin_write(db);
    if (!transaction) return summary_failure(transaction.error());
    // Another connection may have built it while this one waited.
    complete = summary_complete(db);
    if (!complete) return summary_failure(complete.error());
    if (!*complete) {
        if (auto built = db.execute_batch(schema); !built) return summary_failure(built.error());
    }
    if (auto committed = transaction->commit(); !committed) return summary_failure(committed.error());
    return {};
}

}  // namespace

base::Status ensure_generation_history_table(sqlite::Database& db) {
    if (auto created = db.execute(kCreateTable); !created)
        return with_cause("Failed to ensure generation history table: ", created.error());
    for (const HistoryColumn& column : kHistoryColumns) {
        RETURN_IF_ERROR(project::ensure_table_column(db, "generation_history_items", column.name, column.declaration));
    }
    // Before any write below: the triggers need their table.
    RETURN_IF_ERROR(ensure_project_summary(db));
    auto batch = db.execute_batch(kUpkeepBatch);
    if (batch) batch = db.execute_batch(kScanSavingIndexes);
    if (!batch) return with_cause("Failed to ensure generation history indexes: ", batch.error());
    if (auto purged = db.execute(kPurge); !purged)
        return with_cause("Failed to purge legacy generation history items: ", purged.error());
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
