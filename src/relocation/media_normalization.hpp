#pragma once
// The maintenance pass that brings a whole projects.db to stored media paths
// in storage-reference form, then re-derives every media reference row from
// local paths (moving version-1 projects onto the graph tables on the way).
// It streams the rows: a batch of a few MiB at a time, each batch in a short
// write transaction of its own that also stores where the pass stands, so a
// save waits for one batch at most, a stopped pass goes on where it stood,
// and a storage whose pass is done (for these rules and this root) is not
// passed over again by the next process that opens it.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "base/result.hpp"
#include "project/database.hpp"

namespace quorvane::shell {
class AppHandle;
}

namespace quorvane::relocation {

// The four row counts of the stored-media normalisation pass.
struct StorageMediaMigrationStats {
    std::int64_t project_payloads_rewritten = 0;
    std::int64_t asset_items_rewritten = 0;
    std::int64_t generation_history_items_rewritten = 0;
    std::int64_t jimeng_queue_jobs_rewritten = 0;

    bool any() const;
    // "StorageMediaMigrationStats { project_payloads_rewritten: 1, ... }"
    std::string debug_form() const;
    friend bool operator==(const StorageMediaMigrationStats&, const StorageMediaMigrationStats&) = default;
};

// The whole pass from its start, whatever the storage's state says (a move
// or an adoption of the storage runs it so).
[[nodiscard]] base::Result<StorageMediaMigrationStats> normalize_stored_media_uris(const shell::AppHandle& app,
                                                                                   sqlite::Database& db);

// The pass over a moved storage's copy, now under its new root: when the
// copy says its pass was done under `old_root`, every step but the one over
// the history rows runs from its start; else the whole pass.
[[nodiscard]] base::Result<StorageMediaMigrationStats> normalize_moved_stored_media_uris(
    const shell::AppHandle& app, sqlite::Database& db, const std::filesystem::path& old_root);

// The pass as the project database's open runs it: nothing when the storage
// says it is done, else from where it stands; a pass that rewrote anything
// says so in the log.
[[nodiscard]] base::Status normalize_stored_media_uris_on_open(const shell::AppHandle& app, sqlite::Database& db);

// The reference rows derived again, a batch at a time; the pass's state is
// left as it is.
[[nodiscard]] base::Status rebuild_all_media_refs(const shell::AppHandle& app, sqlite::Database& db);

}  // namespace quorvane::relocation
