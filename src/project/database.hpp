#pragma once
// The one door to projects.db: every caller gets a new connection of its own,
// after the storage session was claimed and the schema brought up to date.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "log/targets.hpp"
#include "project/sqlite_master.hpp"
#include "sqlite/sqlite.hpp"

namespace quorvane::shell {
class AppHandle;
}

namespace quorvane::project {

inline constexpr std::string_view kProjectLogTarget = log::targets::kCommandsProjectState;
inline constexpr int kBusyTimeoutMs = 3000;

// Claims the storage session, resolves the storage root and opens
// root/projects.db with WAL, synchronous NORMAL, in-memory temp store and a
// 3 s busy timeout; then the schema, the legacy import and, once per path in
// this process, the stored-media normalisation.
[[nodiscard]] base::Result<sqlite::Database> open_project_database(const shell::AppHandle& app);

// The same after the claim and the root: for callers that already hold the
// path (the storage subsystem's moves) and for tests.
[[nodiscard]] base::Result<sqlite::Database> open_project_database_at(const shell::AppHandle& app,
                                                                      const std::filesystem::path& database_path);

// The connection settings of every projects.db opener: a 3 s busy timeout,
// WAL, synchronous NORMAL and an in-memory temp store, each failure worded
// "Failed to set <setting>: " and the cause.
[[nodiscard]] base::Status apply_project_connection_settings(sqlite::Database& db,
                                                             const std::filesystem::path& database_path);

// The legacy import step of the open (every open runs it), for a connection
// that stays open across calls.
[[nodiscard]] base::Status run_legacy_project_import(sqlite::Database& db, const shell::AppHandle& app);

// Milliseconds since the Unix epoch; 0 for a clock set before 1970.
std::int64_t current_time_millis();

// Steps of the open that later work fills in; an unset step is skipped.
// The legacy import runs on every open; the normalisation once per path (it
// reports what it rewrote itself).
using LegacyProjectImportStep = std::function<base::Status(sqlite::Database&, const shell::AppHandle&)>;
using StoredMediaNormalizationStep = std::function<base::Status(const shell::AppHandle&, sqlite::Database&)>;
void set_legacy_project_import_step(LegacyProjectImportStep step);
void set_stored_media_normalization_step(StoredMediaNormalizationStep step);

}  // namespace quorvane::project
