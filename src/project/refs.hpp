#pragma once
// The reference tables of projects.db: which media files (by comparison key)
// and which asset-library items each project uses, and the rules every
// writer of those tables follows. Every operation here runs on the caller's
// connection or transaction and never begins or commits one.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/result.hpp"
#include "codec/json.hpp"
#include "sqlite/sqlite.hpp"

namespace quorvane::project {

inline constexpr std::string_view kImageRefMarkerPrefix = "__img_ref__:";

using KeySet = std::unordered_set<std::string>;

// "__img_ref__:" + an unsigned decimal position (one optional '+') names
// that entry of the pool; anything else, or a position past the end, is none.
std::optional<std::string> resolve_image_pool_ref(std::string_view text, const std::vector<std::string>& pool);

// The string elements of the document's "imagePool" array, in order; other
// elements are left out, so positions count strings only.
std::vector<std::string> image_pool_of(const codec::Json& document);

// The 17 media-path keys of the storage layer plus "modelPath" and "posePath".
bool is_project_media_field(std::string_view key);

// Adds the key of every media field below the value (image-pool references
// resolved through the pool) to the set.
void collect_node_media_paths(const codec::Json& value, const std::vector<std::string>& pool, KeySet& keys);

// The names the graph persistence code uses for the same rules.
inline std::optional<std::string> resolve_image_ref_marker(std::string_view text,
                                                           const std::vector<std::string>& pool) {
    return resolve_image_pool_ref(text, pool);
}
inline void collect_image_ref_paths(const codec::Json& value, const std::vector<std::string>& pool, KeySet& keys) {
    collect_node_media_paths(value, pool, keys);
}

// Keys of the media fields inside the nodes' "data" objects, in the nodes
// text and in the history entries. A text that does not parse adds nothing.
KeySet collect_project_image_paths(std::string_view nodes_json, std::string_view history_json);

// Every trimmed, non-blank string "assetId" at any depth.
void collect_asset_ids_from_json(const codec::Json& value, KeySet& ids);
KeySet collect_project_asset_ids(std::string_view nodes_json, std::string_view history_json);

// Replaces the project's aggregate rows with those gathered from the texts.
[[nodiscard]] base::Status rebuild_project_refs_from_json(const sqlite::Writer& db, std::string_view project_id,
                                                          std::string_view nodes_json, std::string_view history_json);

[[nodiscard]] base::Status clear_project_ref_sources(const sqlite::Writer& db, std::string_view project_id,
                                                     std::string_view source_kind, std::string_view source_id);
[[nodiscard]] base::Status insert_project_asset_ref(const sqlite::Writer& db, std::string_view project_id,
                                                    std::string_view asset_id);
[[nodiscard]] base::Status insert_project_asset_ref_source(const sqlite::Writer& db, std::string_view project_id,
                                                           std::string_view source_kind, std::string_view source_id,
                                                           std::string_view asset_id);

// "past:3" for the timeline past and the step index 3.
std::string format_history_step_source_id(std::string_view timeline, std::uint64_t step_index);

// Project ids in ascending order; a blank id gives none without a query.
[[nodiscard]] base::Result<std::vector<std::string>> list_projects_referencing_asset(sqlite::Database& db,
                                                                                     std::string_view asset_id);

// The asset item's own image rows: its source and preview keys. The two
// failure texts are the caller's (each followed by the database's message).
[[nodiscard]] base::Status replace_asset_image_refs(
    const sqlite::Writer& db, std::string_view asset_id, const std::optional<std::string>& source_path,
    const std::optional<std::string>& preview_path,
    std::string_view clear_failure = "Failed to clear asset image refs during storage rewrite: ",
    std::string_view upsert_failure = "Failed to upsert asset image ref during storage rewrite: ");

}  // namespace quorvane::project
