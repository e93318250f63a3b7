#pragma once
// Deleting an item: its row and image references go in one transaction, then
// every node bound to it is detached (its files and copied values stay).
#include <string_view>

#include "base/result.hpp"
#include "codec/json.hpp"
#include "sqlite/sqlite.hpp"

namespace quorvane::shell {
class AppHandle;
}

namespace quorvane::assets {

// Sets assetId, assetLibraryId, assetName and assetCategory of a bound node to null.
bool detach_asset_from_node(codec::Json& node, std::string_view asset_id);
[[nodiscard]] base::Status detach_asset_from_projects(const shell::AppHandle& app, sqlite::Database& db,
                                                      std::string_view asset_id);

[[nodiscard]] base::Status delete_asset_item(const shell::AppHandle& app, std::string_view item_id);

}  // namespace quorvane::assets
