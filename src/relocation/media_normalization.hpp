#pragma once
// The maintenance pass that brings a whole projects.db to stored media paths
// in storage-reference form, then re-derives every media reference row from
// local paths (moving version-1 projects onto the graph tables on the way).
#include <expected>
#include <string>

#include "base/result.hpp"
#include "project/database.hpp"

namespace quorvane::shell {
class AppHandle;
}

namespace quorvane::relocation {

[[nodiscard]] base::Result<project::StorageMediaMigrationStats> normalize_stored_media_uris(const shell::AppHandle& app,
                                                                                            sqlite::Database& db);

[[nodiscard]] base::Status rebuild_all_media_refs(const shell::AppHandle& app, sqlite::Database& db);

}  // namespace quorvane::relocation
