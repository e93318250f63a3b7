/*
 * Reads items back and turns their paths local as a separate step, so that a caller can load
 * inside a write transaction and localize after the commit.
 */
#include "assets/item_load.hpp"

#include "project/media_fields.hpp"
#include "project/queries.hpp"
#include "sqlite/statements.hpp"

namespace quorvane::assets {

base::Result<AssetItemRecord> load_asset_item(sqlite::Database& db, std::string_view item_id) {
    constexpr std::string_view kFailure = "Failed to reload asset item: ";
    auto row = sqlite::first_row(db, kAssetItemByIdSql, item_id);
    if (!row) return sqlite::fail_with(kFailure, row.error());
    auto item = read_asset_item_row(*row);
    if (!item) return sqlite::fail_with(kFailure, item.error());
    return std::move(*item);
}

// An item without a preview stays without one.
void localize_asset_item_paths(const project::StorageUris& uris, AssetItemRecord& item) {
    item.source_path = uris.to_local(item.source_path);
    if (item.preview_path) item.preview_path = uris.to_local(*item.preview_path);
}

void localize_asset_item_paths(const shell::AppHandle& app, AssetItemRecord& item) {
    // Builds the converter for this one item; the other overload lets a caller reuse one.
    localize_asset_item_paths(project::StorageUris(app), item);
}

sqlite::DbResult<std::optional<std::string>> find_existing_model_asset(sqlite::Database& db, std::string_view source) {
    // No match becomes an empty optional, leaving the error for real database failures.
    return project::optional_row(project::query_model_asset_item_by_source(db, source));
}

}  // namespace quorvane::assets
