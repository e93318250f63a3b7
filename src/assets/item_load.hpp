#pragma once
// One item by id, its paths turned local, and the model item that already
// holds a given source file.
#include <optional>
#include <string>
#include <string_view>

#include "assets/records.hpp"
#include "base/result.hpp"

namespace quorvane::shell {
class AppHandle;
}
namespace quorvane::project {
class StorageUris;
}

namespace quorvane::assets {

// Paths as stored. Every failure, no row included, is
// "Failed to reload asset item: " + the database's text.
[[nodiscard]] base::Result<AssetItemRecord> load_asset_item(sqlite::Database& db, std::string_view item_id);
// Storage references in sourcePath and previewPath become absolute paths.
void localize_asset_item_paths(const shell::AppHandle& app, AssetItemRecord& item);
void localize_asset_item_paths(const project::StorageUris& uris, AssetItemRecord& item);
// The id of the newest model item with exactly this stored source.
sqlite::DbResult<std::optional<std::string>> find_existing_model_asset(sqlite::Database& db, std::string_view source);

}  // namespace quorvane::assets
