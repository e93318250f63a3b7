#pragma once
// The two tables of the video task store in projects.db: created when
// missing, brought up from older layouts, and the media reference table
// rebuilt from the records when it is new or the task table was migrated.
// Runs on every open of the database, so the current layout costs only reads.
#include <expected>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "sqlite/sqlite.hpp"

namespace quorvane::video::mvdance {

// Failure sentences of the schema run; the database's own texts are dropped.
namespace schema_failure {
inline constexpr std::string_view kCreateTaskTable = "Failed to initialize MVDance task storage";
inline constexpr std::string_view kDropOldFence = "Failed to migrate MVDance submission fence";
inline constexpr std::string_view kPrepareColumns = "Failed to inspect MVDance task storage";
inline constexpr std::string_view kQueryColumns = "Failed to inspect MVDance task columns";
inline constexpr std::string_view kReadColumn = "Failed to read MVDance task columns";
inline constexpr std::string_view kAddColumn = "Failed to migrate MVDance task storage";
inline constexpr std::string_view kBackfill = "Failed to restore MVDance task index columns";
inline constexpr std::string_view kIndexes = "Failed to initialize MVDance task indexes";
inline constexpr std::string_view kMediaTableExists = "Failed to inspect MVDance media references";
inline constexpr std::string_view kMediaTable = "Failed to initialize MVDance media references";
inline constexpr std::string_view kPrepareRecords = "Failed to inspect MVDance task media";
inline constexpr std::string_view kQueryRecords = "Failed to query MVDance task media";
inline constexpr std::string_view kReadRecord = "Failed to read MVDance task media";
inline constexpr std::string_view kClearMediaRefs = "Failed to rebuild MVDance media references";
inline constexpr std::string_view kDecodeRecord = "Failed to decode MVDance task media";
}  // namespace schema_failure

// Creates or migrates both tables and their four indexes inside the media
// write savepoint; a failure undoes everything of this run.
[[nodiscard]] base::Status ensure_mvdance_task_schema(sqlite::Database& db);

// The last step of the routine above: creates the media reference table and
// rebuilds it from every record when it was missing or `columns_added`.
// Runs on the caller's transaction or savepoint.
[[nodiscard]] base::Status ensure_mvdance_task_media_refs_table(sqlite::Database& db, bool columns_added);

// Makes every open of projects.db end with the video task schema. Called once
// at start-up (and by tests that open the database).
void install_video_task_schema();

}  // namespace quorvane::video::mvdance
