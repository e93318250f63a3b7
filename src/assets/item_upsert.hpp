#pragma once
// Creating and changing asset items: the page's payload becomes one row,
// its files are settled into storage first, and an update is carried into
// every project that uses the item.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "assets/records.hpp"
#include "assets/records_codec.hpp"
#include "base/result.hpp"
#include "codec/json.hpp"

namespace quorvane::shell {
class AppHandle;
}

namespace quorvane::assets {

// Compact JSON text of the tags, in order, nothing dropped.
[[nodiscard]] base::Result<std::string> encode_asset_tags_json(const std::vector<std::string>& tags);
// "{}" for none or null; otherwise compact with members in key order.
[[nodiscard]] base::Result<std::string> encode_asset_metadata_json(const std::optional<codec::Json>& metadata);

struct AssetUpsertOptions {
    // When set, runs right after the upsert's transaction committed (a test
    // may end the process there).
    std::function<void(std::string_view item_id)> after_commit;
    // Passed to the writer of the item's media copies.
    storage::MediaWriteOptions media_write;
};

// The stored item, paths local. A payload without id creates a new item.
[[nodiscard]] base::Result<AssetItemRecord> upsert_asset_item(const shell::AppHandle& app,
                                                              const AssetItemMutationPayload& payload,
                                                              const AssetUpsertOptions& options = {});
[[nodiscard]] base::Result<AssetItemRecord> create_asset_item(const shell::AppHandle& app,
                                                              AssetItemMutationPayload payload,
                                                              const AssetUpsertOptions& options = {});
[[nodiscard]] base::Result<AssetItemRecord> update_asset_item(const shell::AppHandle& app,
                                                              const AssetItemMutationPayload& payload);

}  // namespace quorvane::assets
