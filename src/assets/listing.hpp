#pragma once
// The whole asset panel in one listing: every library with its subcategories
// and items, after item files outside storage were brought into it.
#include <vector>

#include "assets/records.hpp"
#include "base/result.hpp"
#include "shell/answer.hpp"

namespace quorvane::shell {
class AppHandle;
}

namespace quorvane::assets {

// Libraries newest first; item paths local. Written as the JSON text of the
// records, straight from their rows, and counted in the memory budget.
[[nodiscard]] base::Result<shell::WrittenJson> list_asset_libraries(const shell::AppHandle& app);

}  // namespace quorvane::assets
