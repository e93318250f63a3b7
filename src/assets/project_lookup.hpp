#pragma once
// The projects whose documents use an asset: the reference index first, and
// a text search over every project only when the index names no existing
// project (projects written before the index existed).
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "project/queries.hpp"

namespace quorvane::assets {

// No project twice, in the order found. `operation` ("sync", "detach") only
// goes into the failure texts.
[[nodiscard]] base::Result<std::vector<project::ProjectAssetTextRow>> find_projects_referencing_asset(
    sqlite::Database& db, std::string_view asset_id, std::string_view operation);

}  // namespace quorvane::assets
