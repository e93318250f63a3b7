#pragma once
// Settling an item's source or preview file: a stored file that moved with
// an earlier storage root is found again, a local file outside the item's
// originals folder is copied into storage, anything else stays as given.
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "storage/media.hpp"

namespace quorvane::shell {
class AppHandle;
}

namespace quorvane::assets {

struct ItemStorageFolders {
    std::filesystem::path originals;  // the source context's folder
    // Stored files that moved with an earlier root, found again: by the
    // candidate's text (see find_moved_item_files).
    std::map<std::string, std::string, std::less<>> found_again;
    std::optional<std::filesystem::path> previews;  // previews already here are kept
};

// Looks the candidates up once for the whole call, before any is settled:
// a candidate that names no existing file and is found again under a known
// root goes into `found_again`. Bounded, on the files lane: what a stalled
// share does not answer stays as it is.
[[nodiscard]] base::Status find_moved_item_files(const shell::AppHandle& app,
                                                 const std::vector<std::string>& candidates,
                                                 ItemStorageFolders& folders);

// The originals folder of the media type (created when missing).
[[nodiscard]] base::Result<std::filesystem::path> asset_originals_dir(const shell::AppHandle& app,
                                                                      std::string_view media_type);
// The folder that stored previews of items go to.
[[nodiscard]] base::Result<std::filesystem::path> asset_previews_dir(const shell::AppHandle& app);

enum class ItemFileRole { Source, Preview };

// The local path the item keeps for this candidate (already resolved from a
// storage reference); copies are named by content digest.
[[nodiscard]] base::Result<std::string> settle_asset_file(const shell::AppHandle& app, const std::string& candidate,
                                                          const ItemStorageFolders& folders,
                                                          std::string_view media_type, ItemFileRole role,
                                                          const storage::MediaWriteOptions& write = {});

}  // namespace quorvane::assets
