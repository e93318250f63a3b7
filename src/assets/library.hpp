#pragma once
// Asset libraries: create, rename and delete, the touch that marks a library
// changed with every change to its contents, and the load of one library.
#include <cstdint>
#include <optional>
#include <string_view>

#include "assets/records.hpp"
#include "assets/records_codec.hpp"
#include "base/result.hpp"
#include "storage/work_progress.hpp"

namespace quorvane::shell {
class AppHandle;
}

namespace quorvane::assets {

// Raises the library's updated_at on the caller's connection and transaction.
// A library that is not there is an error: the row written beside the touch
// would belong to no library, and no listing would ever show it.
[[nodiscard]] base::Status touch_asset_library(const sqlite::Writer& db, std::string_view library_id,
                                               std::int64_t time);
// The same for the library a row leaves or already sat under, where a missing
// library is no error (rows left without one stay as they are).
[[nodiscard]] base::Status touch_asset_library_if_present(const sqlite::Writer& db, std::string_view library_id,
                                                          std::int64_t time);
// The library with its subcategories and items (paths as stored); none
// when no library has the id.
[[nodiscard]] base::Result<std::optional<AssetLibraryRecord>> load_asset_library_record(sqlite::Database& db,
                                                                                        std::string_view library_id);

[[nodiscard]] base::Result<AssetLibraryRecord> create_asset_library(const shell::AppHandle& app,
                                                                    const CreateAssetLibraryPayload& payload);
[[nodiscard]] base::Result<AssetLibraryRecord> update_asset_library(const shell::AppHandle& app,
                                                                    const UpdateAssetLibraryPayload& payload);
// The progress of a library delete, as storage work reports its own.
inline constexpr std::string_view kAssetLibraryProgressEvent = "asset-library://progress";
// `progress`, when given, hears each table's step.
[[nodiscard]] base::Status delete_asset_library(const shell::AppHandle& app, std::string_view library_id,
                                                storage::WorkProgress* progress = nullptr);

}  // namespace quorvane::assets
