#pragma once
// The one door to projects.db: every caller gets a new connection of its own,
// after the storage session was claimed and the schema brought up to date.
#include <chrono>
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
// 3 s busy timeout; then the schema and the legacy import. The first open of
// a path in this process starts its stored-media normalisation, which runs on
// its own beside the calls (a row it finds changed is left as it is).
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

// Calls that read what the stored-media pass derives over the whole storage
// (the reference rows) wait for the pass of the database to end: an error
// that says so when it still runs after `bound`.
[[nodiscard]] base::Status wait_for_stored_media_pass(const std::filesystem::path& database_path,
                                                      std::chrono::milliseconds bound);
// The same for the database of the current storage root.
[[nodiscard]] base::Status wait_for_stored_media_pass(const shell::AppHandle& app, std::chrono::milliseconds bound);
bool stored_media_pass_running(const std::filesystem::path& database_path);
// Until no pass runs, at most `bound`: false when one still runs. For an
// owner of the shell the passes run on, before it goes.
bool wait_for_every_stored_media_pass(std::chrono::milliseconds bound);
// At the process's end: the passes stop after the batch they are in (each
// goes on from there in the next process), waited for at most `bound`, so
// the database's log can be folded back into its file.
void stop_stored_media_passes(std::chrono::milliseconds bound);
// True once the passes were asked to stop; a pass looks between batches.
bool stored_media_passes_stopping();

// Milliseconds since the Unix epoch; 0 for a clock set before 1970.
std::int64_t current_time_millis();

// Steps of the open that later work fills in; an unset step is skipped.
// The legacy import runs on every open; the normalisation once per path, on
// a connection of its own off the caller's call (it reports what it rewrote
// itself; its failure is logged).
using LegacyProjectImportStep = std::function<base::Status(sqlite::Database&, const shell::AppHandle&)>;
using StoredMediaNormalizationStep = std::function<base::Status(const shell::AppHandle&, sqlite::Database&)>;
void set_legacy_project_import_step(LegacyProjectImportStep step);
void set_stored_media_normalization_step(StoredMediaNormalizationStep step);

}  // namespace quorvane::project
