#pragma once
// Subcategories of a library: each change is made together with the touch
// of the owning library. A subcategory's library and category never change.
#include <string_view>

#include "assets/records.hpp"
#include "assets/records_codec.hpp"
#include "base/result.hpp"

namespace quorvane::shell {
class AppHandle;
}

namespace quorvane::assets {

[[nodiscard]] base::Result<AssetSubcategoryRecord> create_asset_subcategory(
    const shell::AppHandle& app, const CreateAssetSubcategoryPayload& payload);
[[nodiscard]] base::Result<AssetSubcategoryRecord> update_asset_subcategory(
    const shell::AppHandle& app, const UpdateAssetSubcategoryPayload& payload);
[[nodiscard]] base::Status delete_asset_subcategory(const shell::AppHandle& app, std::string_view subcategory_id);

}  // namespace quorvane::assets
