/*
 * Creates or upgrades the video task tables in a fixed sequence: task table, removal of the old
 * index, missing columns, backfill from the JSON, new indexes, and last the media reference table.
 * Whether a column had to be added is the one fact carried through the run; it decides both the
 * backfill and the rebuild of the references. The sequence runs in a schema savepoint and is
 * registered as a step of the project schema, so opening the database triggers it.
 */
#include "video/mvdance/tasks/task_store_schema.hpp"

#include <array>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "codec/value.hpp"
#include "log/log.hpp"
#include "project/schema.hpp"
#include "video/mvdance/tasks/task_media_refs.hpp"

namespace quorvane::video::mvdance {
namespace {

// An existing table is left as it is by IF NOT EXISTS, so a column added here reaches older
// databases only if it is also listed in kMigratedColumns. The first four columns are not in that
// list and are expected in any older table. The JSON is the source of the copied columns, which
// exist so that SQL can filter and index on them.
constexpr std::string_view kCreateTaskTable = R"sql(CREATE TABLE IF NOT EXISTS mvdance_video_tasks (
  attempt_id TEXT PRIMARY KEY,
  project_id TEXT NOT NULL,
  source_node_id TEXT NOT NULL,
  record_json TEXT NOT NULL,
  task_id TEXT,
  local_state TEXT NOT NULL DEFAULT 'submission_unknown',
  closed_at INTEGER,
  revision INTEGER NOT NULL DEFAULT 1,
  process_owner TEXT NOT NULL DEFAULT '',
  lease_token TEXT,
  lease_expires_at INTEGER,
  created_at INTEGER NOT NULL DEFAULT 0
);)sql";

// The earlier form of the submission fence.
constexpr std::string_view kDropOldFence = "DROP INDEX IF EXISTS idx_mvdance_active_source;";

constexpr std::string_view kTaskColumns = "PRAGMA table_info(mvdance_video_tasks)";

// The definition is pasted unchanged after the column name in ALTER TABLE. SQLite accepts a new
// NOT NULL column only with a default that is not null, so such an entry must carry one.
struct MigratedColumn {
    std::string_view name;
    std::string_view definition;
};

// Checked and added in this order; a table from an older version lacks some.
constexpr std::array<MigratedColumn, 8> kMigratedColumns{{
    {"task_id", "TEXT"},
    {"local_state", "TEXT NOT NULL DEFAULT 'submission_unknown'"},
    {"closed_at", "INTEGER"},
    {"revision", "INTEGER NOT NULL DEFAULT 1"},
    {"process_owner", "TEXT NOT NULL DEFAULT ''"},
    {"lease_token", "TEXT"},
    {"lease_expires_at", "INTEGER"},
    {"created_at", "INTEGER NOT NULL DEFAULT 0"},
}};

constexpr std::string_view kAddColumnPrefix = "ALTER TABLE mvdance_video_tasks ADD COLUMN ";

// The copied columns come back from the JSON of every row; owner and lease
// columns keep their defaults, so a migrated row holds no lease.
constexpr std::string_view kBackfill =
    "UPDATE mvdance_video_tasks SET "
    "task_id=json_extract(record_json,'$.taskId'),"
    "local_state=COALESCE(json_extract(record_json,'$.localState'),'submission_unknown'),"
    "closed_at=json_extract(record_json,'$.closedAt'),"
    "revision=COALESCE(json_extract(record_json,'$.revision'),1),"
    "created_at=COALESCE(json_extract(record_json,'$.createdAt'),0)";

// The unique partial index is the submission fence: at most one open attempt
// without a service task id per project and source node.
constexpr std::string_view kIndexScript =
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_mvdance_pending_source "
    "ON mvdance_video_tasks(project_id,source_node_id) "
    "WHERE closed_at IS NULL AND task_id IS NULL "
    "AND local_state NOT IN ('completed','failed');\n"
    "CREATE INDEX IF NOT EXISTS idx_mvdance_project_tasks ON mvdance_video_tasks(project_id,created_at);";

constexpr std::string_view kMediaTableExists =
    "SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type='table' AND name='mvdance_task_media_refs')";

// The primary key lists a path once per attempt, even when the record mentions it several times.
// Two attempts may share a path, each with its own row.
constexpr std::string_view kMediaTableScript =
    "CREATE TABLE IF NOT EXISTS mvdance_task_media_refs (\n"
    "  attempt_id TEXT NOT NULL,\n"
    "  project_id TEXT NOT NULL,\n"
    "  path TEXT NOT NULL,\n"
    "  PRIMARY KEY(attempt_id,path)\n"
    ");\n"
    "CREATE INDEX IF NOT EXISTS idx_mvdance_task_media_project ON mvdance_task_media_refs(project_id,path);\n"
    "CREATE INDEX IF NOT EXISTS idx_mvdance_task_media_path ON mvdance_task_media_refs(path);";

constexpr std::string_view kRecordRows = "SELECT attempt_id,record_json FROM mvdance_video_tasks";
constexpr std::string_view kClearMediaRefs = "DELETE FROM mvdance_task_media_refs";

std::unexpected<std::string> fail(std::string_view sentence) {
    return std::unexpected(std::string(sentence));
}

base::Result<std::unordered_set<std::string>> task_column_names(sqlite::Database& db) {
    auto statement = db.prepare(kTaskColumns);
    if (!statement) return fail(schema_failure::kPrepareColumns);
    std::unordered_set<std::string> names;
    for (;;) {
        auto row = statement->step();
        if (!row) return fail(schema_failure::kQueryColumns);
        if (!*row) break;
        // Column 1 of table_info is the name; column 0 is only the position.
        auto name = statement->text(1);
        if (!name) return fail(schema_failure::kReadColumn);
        names.insert(std::move(*name));
    }
    return names;
}

// True when at least one column was added. A failed ALTER ends the run; the
// columns after it are not tried.
base::Result<bool> add_missing_columns(sqlite::Database& db, const std::unordered_set<std::string>& existing) {
    bool added = false;
    for (const auto& column : kMigratedColumns) {
        // Skipping present columns makes the step repeatable. On a current table no ALTER runs and
        // the result is false, which also spares the backfill.
        if (existing.contains(std::string(column.name))) continue;
        std::string statement(kAddColumnPrefix);
        statement.append(column.name).append(" ").append(column.definition);
        if (!db.execute(statement)) return fail(schema_failure::kAddColumn);
        added = true;
    }
    return added;
}

struct StoredRecord {
    std::string attempt_id;
    std::string record_json;
};

base::Result<std::vector<StoredRecord>> read_all_records(sqlite::Database& db) {
    auto statement = db.prepare(kRecordRows);
    if (!statement) return fail(schema_failure::kPrepareRecords);
    std::vector<StoredRecord> records;
    for (;;) {
        auto row = statement->step();
        if (!row) return fail(schema_failure::kQueryRecords);
        if (!*row) break;
        StoredRecord record;
        // The id is read ahead of the JSON, so the warning can name the task when the second
        // column is the one that fails.
        if (!sqlite::RowReader(*statement).text(0, record.attempt_id).text(1, record.record_json).finish()) {
            log::warn(kTaskStoreLogTarget,
                      "video task {} has a stored record that is not text; its media references cannot be rebuilt "
                      "until the record is repaired or removed",
                      record.attempt_id);
            return fail(schema_failure::kReadRecord);
        }
        records.push_back(std::move(record));
    }
    return records;
}

// Every record is read before the table is emptied; the first record that
// cannot contribute its paths ends the rebuild, and the caller's savepoint
// restores the earlier rows, so media still in use are never left unlisted.
base::Status rebuild_media_refs(sqlite::Database& db) {
    auto records = read_all_records(db);
    RETURN_IF_ERROR(records);
    // Empties the whole table, so rows of tasks that no longer exist disappear too. From here on,
    // an early return relies on the savepoint to bring the old rows back.
    if (!db.execute(kClearMediaRefs)) return fail(schema_failure::kClearMediaRefs);
    for (const auto& record : *records) {
        auto value = codec::parse_json(record.record_json);
        if (!value) {
            log::warn(kTaskStoreLogTarget,
                      "video task {} has a stored record that cannot be read; its media references cannot be "
                      "rebuilt until the record is repaired or removed",
                      record.attempt_id);
            return fail(schema_failure::kDecodeRecord);
        }
        // No writer is passed down to this function, so one is made from the database handle. The
        // enclosing savepoint still covers what it writes.
        if (auto replaced = replace_mvdance_task_media_refs(sqlite::setup_writer(db), record.attempt_id, *value);
            !replaced) {
            log::warn(kTaskStoreLogTarget, "video task {}: media references not rebuilt: {}", record.attempt_id,
                      replaced.error());
            // The error of the replacement is passed on unchanged, not exchanged for one of the
            // schema sentences.
            return replaced;
        }
    }
    return {};
}

base::Status run_schema_steps(sqlite::Database& db) {
    if (!db.execute_batch(kCreateTaskTable)) return fail(schema_failure::kCreateTaskTable);
    if (!db.execute_batch(kDropOldFence)) return fail(schema_failure::kDropOldFence);
    auto columns = task_column_names(db);
    RETURN_IF_ERROR(columns);
    auto added = add_missing_columns(db, *columns);
    RETURN_IF_ERROR(added);
    // One missing column is enough to recompute the five copied columns in all rows: a table
    // lacking only created_at also gets its task_id and local_state from the JSON again. SQLite
    // raises an error when json_extract meets malformed JSON, so a single damaged record fails
    // this step.
    if (*added && !db.execute(kBackfill)) return fail(schema_failure::kBackfill);
    // The indexes must follow the backfill. Fresh columns start with a null task_id, a null
    // closed_at and the state 'submission_unknown', so two completed tasks of one source node
    // would both look open and break the unique index. With the real states restored, neither
    // falls under it. Rows that truly conflict still make this step fail.
    if (!db.execute_batch(kIndexScript)) return fail(schema_failure::kIndexes);
    return ensure_mvdance_task_media_refs_table(db, *added);
}

}  // namespace

base::Status ensure_mvdance_task_media_refs_table(sqlite::Database& db, bool columns_added) {
    bool existed = false;
    {
        // Existence is asked before the script runs, since afterwards the table is there in either
        // case. The braces end the life of the row before the schema changes.
        auto row = sqlite::first_row(db, kMediaTableExists);
        if (!row) return fail(schema_failure::kMediaTableExists);
        auto exists = row->integer(0);
        if (!exists) return fail(schema_failure::kMediaTableExists);
        existed = *exists != 0;
    }
    if (!db.execute_batch(kMediaTableScript)) return fail(schema_failure::kMediaTable);
    // Only a table that was already there, beside a task table that gained no column, is taken as
    // current. In a new database the rebuild runs over zero records and leaves the table empty.
    if (existed && !columns_added) return {};
    return rebuild_media_refs(db);
}

base::Status ensure_mvdance_task_schema(sqlite::Database& db) {
    // The writer offered by the savepoint is not used, as the steps work on the database handle.
    return run_in_media_schema_savepoint(db, [&db](const sqlite::Writer&) { return run_schema_steps(db); });
}

// Only registers the step and touches no database itself; it has to be called before the open that
// should apply it.
void install_video_task_schema() {
    project::set_video_task_schema_step([](sqlite::Database& db) { return ensure_mvdance_task_schema(db); });
}

}  // namespace quorvane::video::mvdance
