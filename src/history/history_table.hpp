#pragma once
// The generation history's tables in projects.db: the item table, the
// registration counter, its trigger, the indexes, and the per-project
// summary with the triggers that keep it, created and brought up
// to date by every history command on its own connection.
#include <cstdint>
#include <functional>
#include <string_view>

#include "base/result.hpp"
#include "sqlite/sqlite.hpp"

namespace quorvane::shell {
class AppHandle;
}

namespace quorvane::history {

// A row belongs to the history only when its snapshot carries one of the two
// markers; every listing and count starts its condition with this text.
inline constexpr std::string_view kHistoryMarkerCondition =
    "(snapshot_json LIKE '%canvasImageGeneration%' OR snapshot_json LIKE '%generationOutputRecord%')";

// Every item query reads these 16 columns, in this order, with
// generation_history_item_from_row; the WHERE part follows.
inline constexpr std::string_view kHistoryItemSelect =
    "SELECT id, project_id, project_name, media_type, source_path, preview_path, file_name, file_size, mime_type, "
    "duration_ms, aspect_ratio, created_at, modified_at, indexed_at, snapshot_json, generated_at "
    "FROM generation_history_items";

// Creates the schema, adds missing columns, backfills, seeds the counter,
// purges rows without a history marker, and rebuilds the per-project
// summary when it is missing. The statements join the connection's open
// transaction, if any; without one, a rebuild is a write transaction of its
// own.
[[nodiscard]] base::Status ensure_generation_history_table(sqlite::Database& db);

// The same for a command, except that the per-media-type summary and the
// search index, when missing (a database from before them), are made and
// filled beside the calls: at millions of rows that takes minutes. Until
// they stand, the listings read the rows themselves.
[[nodiscard]] base::Status ensure_generation_history_table_for_command(sqlite::Database& db,
                                                                       const shell::AppHandle& app);

// Whether the fill made them: each is made in the transaction that fills it.
[[nodiscard]] sqlite::DbResult<bool> media_summary_ready(sqlite::Database& db);
[[nodiscard]] sqlite::DbResult<bool> search_index_ready(sqlite::Database& db);

// Runs the fill; by default on the lane for work that may block, where it
// holds only itself. A table numbered below `inline_below_rows` rows is
// filled in the command, which takes no time. Tests hold the fill to see
// the listings meanwhile.
using HistoryFillRunner = std::function<void(const shell::AppHandle&, std::function<void()>)>;
void set_history_fill_runner(HistoryFillRunner runner, std::int64_t inline_below_rows);

}  // namespace quorvane::history
