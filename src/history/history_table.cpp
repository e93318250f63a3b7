#include "history/history_table.hpp"

#include <array>
#include <atomic>
#include <string>

#include "project/schema.hpp"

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
    "CREATE INDEX IF NOT EXISTS idx_generation_history_unmarked ON generation_history_items(id) WHERE snapshot_json "
    "NOT LIKE '%canvasImageGeneration%' AND snapshot_json NOT LIKE '%generationOutputRecord%';"
    "CREATE INDEX IF NOT EXISTS idx_generation_history_unnumbered ON generation_history_items(id) WHERE "
    "registration_seq IS NULL;";

constexpr std::string_view kPurge =
    "DELETE FROM generation_history_items WHERE snapshot_json NOT LIKE '%canvasImageGeneration%' AND snapshot_json "
    "NOT LIKE '%generationOutputRecord%'";

base::Status with_cause(std::string_view prefix, const sqlite::DbError& error) {
    return base::fail(std::string(prefix) + error.text());
}

std::atomic<bool> scan_saving_indexes{true};

}  // namespace

namespace detail {
void set_scan_saving_indexes(bool enabled) {
    scan_saving_indexes = enabled;
}
}  // namespace detail

base::Status ensure_generation_history_table(Database& db) {
    if (auto created = db.execute(kCreateTable); !created)
        return with_cause("Failed to ensure generation history table: ", created.error());
    for (const HistoryColumn& column : kHistoryColumns) {
        RETURN_IF_ERROR(project::ensure_table_column(db, "generation_history_items", column.name, column.declaration));
    }
    auto batch = db.execute_batch(kUpkeepBatch);
    if (batch && scan_saving_indexes) batch = db.execute_batch(kScanSavingIndexes);
    if (!batch) return with_cause("Failed to ensure generation history indexes: ", batch.error());
    if (auto purged = db.execute(kPurge); !purged)
        return with_cause("Failed to purge legacy generation history items: ", purged.error());
    return {};
}

}  // namespace quorvane::history
