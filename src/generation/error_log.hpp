#pragma once
// The AI error log: the failure records the page reports, one row each in
// ai_error_logs of the storage root's projects.db, kept for 14 days. The
// store creates and migrates its own table on every command and keeps
// nothing in memory between commands.
#include <cstdint>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "generation/error_log_record.hpp"
#include "sqlite/sqlite.hpp"

namespace quorvane::shell {
class AppHandle;
}
namespace quorvane::ipc {
class CommandRegistry;
}

namespace quorvane::generation {

inline constexpr std::int64_t kErrorLogRetentionMs = 1'209'600'000;

// The table, the usage-log columns an older table may lack, the indexes.
[[nodiscard]] base::Status ensure_error_log_schema(sqlite::Database& db);
// Removes the rows created more than 14 days before `now_ms`.
[[nodiscard]] base::Status prune_expired_error_logs(const sqlite::Writer& db, std::int64_t now_ms);
// One row of the list query, columns in record order.
[[nodiscard]] sqlite::DbResult<ErrorLogItemRecord> read_error_log_row(const sqlite::Statement& row);

[[nodiscard]] base::Result<std::vector<ErrorLogItemRecord>> list_error_log_items(const shell::AppHandle& app);
[[nodiscard]] base::Status upsert_error_log_item(const shell::AppHandle& app, const ErrorLogItemRecord& record);
[[nodiscard]] base::Status delete_error_log_item(const shell::AppHandle& app, const std::string& item_id);
[[nodiscard]] base::Status clear_error_log_items(const shell::AppHandle& app);
[[nodiscard]] base::Status prune_error_log_items(const shell::AppHandle& app);

void register_error_log_commands(ipc::CommandRegistry& registry);

}  // namespace quorvane::generation
