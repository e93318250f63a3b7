#pragma once
// The layout of projects.db: every table and index the studio keeps there,
// the columns that older databases lack, and the asset-item backfills. Every
// step is safe to repeat; on a current database nothing changes.
#include <array>
#include <expected>
#include <functional>
#include <set>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "sqlite/sqlite.hpp"

namespace quorvane::project {

// The Jimeng video queue table with its two indexes. The queue keeps its own
// opener and creates the same table from this constant.
inline constexpr std::array<std::string_view, 3> kJimengVideoQueueJobsSchema = {
    R"sql(CREATE TABLE IF NOT EXISTS jimeng_video_queue_jobs (
  job_id TEXT PRIMARY KEY,
  project_id TEXT NOT NULL,
  source_node_id TEXT NOT NULL,
  result_node_id TEXT NOT NULL,
  title TEXT NOT NULL,
  status TEXT NOT NULL,
  scheduled_at INTEGER,
  submit_id TEXT,
  payload_json TEXT NOT NULL,
  attempt_count INTEGER NOT NULL DEFAULT 0,
  max_attempts INTEGER NOT NULL DEFAULT 3,
  last_error TEXT,
  warnings_json TEXT NOT NULL DEFAULT '[]',
  started_at INTEGER,
  next_retry_at INTEGER,
  completed_at INTEGER,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
))sql",
    "CREATE INDEX IF NOT EXISTS idx_jimeng_video_queue_jobs_project_id ON jimeng_video_queue_jobs(project_id)",
    "CREATE INDEX IF NOT EXISTS idx_jimeng_video_queue_jobs_project_status "
    "ON jimeng_video_queue_jobs(project_id, status, scheduled_at, updated_at DESC)",
};

// A table name, column name or column declaration for DDL text. Names cannot
// be bound as parameters, so they are spliced; the consteval constructor
// keeps them to text written in the program.
class SqlName {
public:
    consteval SqlName(const char* text) : text_(text) {}
    consteval SqlName(std::string_view text) : text_(text) {}
    constexpr std::string_view text() const { return text_; }

private:
    std::string_view text_;
};

// The set of a table's column names (exact, case-sensitive).
// Errors: "Failed to inspect <table> schema: ", "Failed to inspect <table>
// columns: ", "Failed to read <table> column name: ", each + the cause.
[[nodiscard]] base::Result<std::set<std::string>> list_table_columns(sqlite::Database& db, SqlName table);

// Adds the column when the table lacks it. A column name in double quotes is
// looked up and named in the error without them.
// Error: "Failed to add <table>.<column> column: " + the cause.
[[nodiscard]] base::Status ensure_table_column(sqlite::Database& db, SqlName table, SqlName column,
                                               SqlName declaration);

// True when every table, index and column of the current layout is present
// (one read); a failed read counts as not current.
bool project_database_layout_is_current(sqlite::Database& db);

// Brings the connection's database to the current layout (autocommit; what
// ran before a failure stays applied and the next run continues from there).
[[nodiscard]] base::Status init_project_database_schema(sqlite::Database& db);

// The step that finishes the schema run after the asset reference backfill:
// the video-task tables, whose library sits higher and registers its step at
// start-up. An unset step is skipped.
using SchemaStep = std::function<base::Status(sqlite::Database&)>;
void set_video_task_schema_step(SchemaStep step);

}  // namespace quorvane::project
