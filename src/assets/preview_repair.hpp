#pragma once
// Making sure an image item has a usable preview file: an existing one is
// kept (only its stored form normalised), a missing one is made from the
// item's source.
#include <cstdint>
#include <optional>
#include <string_view>

#include "assets/records.hpp"
#include "base/result.hpp"

namespace quorvane::shell {
class AppHandle;
}

namespace quorvane::assets {

// 512 when absent, else clamped to 64..4096.
std::uint32_t resolve_repair_preview_dimension(std::optional<std::uint32_t> requested);

[[nodiscard]] base::Result<AssetItemRecord> repair_asset_item_preview(
    const shell::AppHandle& app, std::string_view item_id, std::optional<std::uint32_t> max_preview_dimension);

}  // namespace quorvane::assets
