#pragma once
// Two start-up services: adopting the storage of an earlier installation when
// this one starts with nothing, and letting the page load stored media
// through the asset protocol from every storage root.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "base/result.hpp"

namespace quorvane::shell {
class AppHandle;
}

namespace quorvane::relocation {

struct StorageRootCandidate {
    std::filesystem::path path;
    std::int64_t modified_ms = 0;
    // 4: a non-empty projects.db; 3: images; 2: database backups; 1: only a
    // storage_config.json.
    std::uint8_t evidence = 0;
};

// None when the folder holds no sign of storage data.
std::optional<StorageRootCandidate> inspect_storage_candidate(const std::filesystem::path& folder);

// The adopted root as written to `customPath`, or none when nothing was adopted.
[[nodiscard]] base::Result<std::optional<std::string>> recover_storage_on_startup(const shell::AppHandle& app);

[[nodiscard]] base::Status allow_storage_directory_in_asset_scope(const shell::AppHandle& app,
                                                                  const std::filesystem::path& directory);
// The current root, the default root and every legacy path, recursively.
[[nodiscard]] base::Status allow_storage_root_in_asset_scope(const shell::AppHandle& app);

}  // namespace quorvane::relocation
