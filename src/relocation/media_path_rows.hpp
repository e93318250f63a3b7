#pragma once
// The rows of asset items and generation history that more than one
// relocation step reads.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "sqlite/sqlite.hpp"

namespace quorvane::relocation {

// The asset item's source path (trimmed source_path, else image_path) and its
// preview (first non-NULL of preview_path and preview_image_path, trimmed,
// absent when blank).
inline constexpr std::string_view kAssetPathsQuery =
    "SELECT id,\n"
    "       COALESCE(NULLIF(TRIM(source_path), ''), image_path) AS source_path,\n"
    "       NULLIF(TRIM(COALESCE(preview_path, preview_image_path, '')), '') AS preview_path\n"
    "FROM asset_items";

inline constexpr std::string_view kAssetPathsUpdate =
    "UPDATE asset_items SET source_path = ?2, preview_path = ?3, image_path = ?2, "
    "preview_image_path = COALESCE(?3, '') WHERE id = ?1";

struct AssetPathsRow {
    std::string id;
    std::string source_path;
    std::optional<std::string> preview_path;
};

inline std::size_t asset_row_bytes(const AssetPathsRow& row) {
    return row.id.size() + row.source_path.size() + (row.preview_path ? row.preview_path->size() : 0);
}

inline sqlite::DbResult<AssetPathsRow> read_asset_paths_row(const sqlite::Statement& row) {
    AssetPathsRow out;
    RETURN_IF_ERROR(
        sqlite::RowReader(row).text(0, out.id).text(1, out.source_path).optional_text(2, out.preview_path).finish());
    return out;
}

// A row of generation_history_items: id, source path, preview path (text or
// absent) and snapshot JSON.
struct HistoryPathsRow {
    std::string id;
    std::string source_path;
    std::optional<std::string> preview_path;
    std::string snapshot_json;
};

inline std::size_t history_row_bytes(const HistoryPathsRow& row) {
    return row.id.size() + row.source_path.size() + (row.preview_path ? row.preview_path->size() : 0) +
           row.snapshot_json.size();
}

inline sqlite::DbResult<HistoryPathsRow> read_history_paths_row(const sqlite::Statement& row) {
    HistoryPathsRow out;
    RETURN_IF_ERROR(sqlite::RowReader(row)
                        .text(0, out.id)
                        .text(1, out.source_path)
                        .optional_text(2, out.preview_path)
                        .text(3, out.snapshot_json)
                        .finish());
    return out;
}

}  // namespace quorvane::relocation
