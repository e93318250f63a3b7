#pragma once
// Which texts of an item name local files, how those files are copied into
// storage, and how an item's stored paths and image references are written.
// Drive, UNC and backslash rules are applied to texts on every platform:
// stored items written on other systems rely on them.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "sqlite/sqlite.hpp"
#include "storage/media.hpp"

namespace quorvane::shell {
class AppHandle;
}

namespace quorvane::assets {

// Trimmed (Unicode white space); none for none or a blank text.
std::optional<std::string> trim_optional_text(const std::optional<std::string>& text);
std::optional<std::string> trim_optional_text(std::string_view text);

// The trimmed text when it names a local file (drive, UNC, rooted path or a
// file URL); none for URLs, inline data, relative paths and blanks.
std::optional<std::string> local_path_from_source(std::string_view source);
// Text with '\' as '/', trailing '/' removed, ASCII letters lowered.
std::string path_prefix_key(const std::filesystem::path& path);
// True when the source names a local file that is neither the folder nor below it.
bool is_local_file_outside_dir(const std::filesystem::path& dir, std::string_view source);

// Copies a local model file into storage, keeping gltf, glb or fbx and
// naming anything else "bin".
[[nodiscard]] base::Result<std::string> persist_model_source(const shell::AppHandle& app, std::string_view source,
                                                             const storage::MediaPersistContext& context,
                                                             const storage::MediaWriteOptions& write = {});

// The item's asset_image_refs rows: one per key of the given paths.
[[nodiscard]] base::Status replace_asset_item_image_refs(const sqlite::Writer& db, std::string_view item_id,
                                                         const std::optional<std::string>& source_path,
                                                         const std::optional<std::string>& preview_path);
// Stores both paths (and their older column copies), then the references.
[[nodiscard]] base::Status update_asset_item_paths(const sqlite::Writer& db, std::string_view item_id,
                                                   std::string_view source_path,
                                                   const std::optional<std::string>& preview_path);
// The same write, made only while the item's stored source and preview are
// still `read_source` and `read_preview` (as the item row query reads them);
// false when another writer changed them meanwhile and nothing was written.
[[nodiscard]] base::Result<bool> update_asset_item_paths_if_unchanged(const sqlite::Writer& db,
                                                                      std::string_view item_id,
                                                                      std::string_view source_path,
                                                                      const std::optional<std::string>& preview_path,
                                                                      std::string_view read_source,
                                                                      const std::optional<std::string>& read_preview);

}  // namespace quorvane::assets
