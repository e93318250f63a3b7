#pragma once
// The storage root and its configuration file storage_config.json. The root
// is resolved afresh by every operation; nothing caches it.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "codec/record.hpp"

namespace quorvane::shell {
class AppHandle;
}

namespace quorvane::storage {

struct StorageConfig {
    std::optional<std::string> custom_path;
    std::vector<std::string> legacy_paths;
    friend bool operator==(const StorageConfig&, const StorageConfig&) = default;
};

inline constexpr const char* kStorageConfigFileName = "storage_config.json";
inline constexpr const char* kDatabaseFileName = "projects.db";

// The application data folder from the shell's path resolver (not created).
// Error: "Failed to resolve app data dir: " + the resolver's text.
[[nodiscard]] base::Result<std::filesystem::path> app_data_dir(const shell::AppHandle& app);
// The application data folder, created with its parents.
[[nodiscard]] base::Result<std::filesystem::path> ensure_app_data_dir(const shell::AppHandle& app);

[[nodiscard]] base::Result<std::filesystem::path> storage_config_path(const shell::AppHandle& app);
// The file as it is now, without waiting for start-up's look: for that look
// itself (which may adopt and rewrite the file) and for another folder's file.
[[nodiscard]] base::Result<StorageConfig> read_storage_config(const std::filesystem::path& path);
// Writes the configuration as given (callers normalise first), through a
// synced temporary file and a rename so a torn write never loses the root.
[[nodiscard]] base::Status write_storage_config(const shell::AppHandle& app, const StorageConfig& config);
// The application's own configuration, once start-up's look for an earlier
// installation's storage is done (waited for as the root is, bounded): what
// that look adopts is what every other reader sees.
[[nodiscard]] base::Result<StorageConfig> load_storage_config(const shell::AppHandle& app);
StorageConfig normalize_storage_config(StorageConfig config);

// The default root: the application data folder. Error: "Failed to resolve
// default storage path: " + the resolver's text.
[[nodiscard]] base::Result<std::filesystem::path> default_storage_root(const shell::AppHandle& app);
// The root from the configuration; a custom root is made when missing. Waits
// for start-up's look for an earlier installation's storage; a custom root
// that does not answer, at any time, is refused by name before anything
// else touches it.
[[nodiscard]] base::Result<std::filesystem::path> resolve_storage_root(const shell::AppHandle& app);

// Start-up answers calls before it looks for an earlier installation's
// storage: the root is held from before the first answer until that look
// is done, and calls that resolve it meanwhile wait (bounded).
void hold_storage_root_until_startup_checked();
void release_storage_root_after_startup_check();

[[nodiscard]] base::Result<std::filesystem::path> resolve_database_path(const shell::AppHandle& app);
// Refused by name, as the folder look is, when the database's files (the
// database, its log, its index) do not answer an open and a first read
// within the folder bound: a root whose names answer from a cache while its
// opens hang would hold the database open for ever.
[[nodiscard]] base::Status storage_database_answers(const shell::AppHandle& app,
                                                    const std::filesystem::path& database_path);

// The folder itself, then the custom and legacy paths of its own
// storage_config.json, without duplicates.
std::vector<std::filesystem::path> storage_roots_known_to_folder(const std::filesystem::path& folder);

// Shows a storage folder (the current root when the text is absent or blank)
// in the desktop's file manager.
[[nodiscard]] base::Status open_storage_folder_in_explorer(const shell::AppHandle& app,
                                                           const std::optional<std::string>& storage_path);

}  // namespace quorvane::storage

// The JSON form of storage_config.json; keys in the order they are written.
namespace quorvane::codec {

template <>
struct Declaration<storage::StorageConfig> {
    static constexpr auto value =
        record<storage::StorageConfig>("StorageConfig", opt("customPath", &storage::StorageConfig::custom_path),
                                       dflt("legacyPaths", &storage::StorageConfig::legacy_paths));
};

}  // namespace quorvane::codec
