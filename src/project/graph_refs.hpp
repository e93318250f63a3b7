#pragma once
// Image and asset references recorded per source (one node, one edge or one
// history step) and rolled up per project. Runs inside the caller's
// transaction; the caller runs the roll-up once before it commits.
#include <expected>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "project/refs.hpp"
#include "sqlite/sqlite.hpp"

namespace quorvane::project {

class StorageUris;

// Replaces the source's image and asset rows with those found in its JSON.
[[nodiscard]] base::Status collect_graph_media_refs(const StorageUris& uris, const sqlite::Writer& db,
                                                    std::string_view project_id, std::string_view source_kind,
                                                    std::string_view source_id, std::string_view json_text);

[[nodiscard]] base::Status replace_project_image_ref_sources(const sqlite::Writer& db, std::string_view project_id,
                                                             std::string_view source_kind, std::string_view source_id,
                                                             KeySet paths);
[[nodiscard]] base::Status replace_project_asset_ref_sources(const sqlite::Writer& db, std::string_view project_id,
                                                             std::string_view source_kind, std::string_view source_id,
                                                             KeySet asset_ids);

// The project's aggregate tables re-derived from its source rows.
[[nodiscard]] base::Status rebuild_project_ref_tables(const sqlite::Writer& db, std::string_view project_id);

}  // namespace quorvane::project
