#pragma once
// The remote resource folder: the page's cached texts by kind, and the
// downloads folder below which every remote file download lies.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "shell/shell.hpp"

namespace quorvane::system {

// "remote-resources" in the application data folder, created on every call.
[[nodiscard]] base::Result<std::filesystem::path> remote_resources_root_dir(const shell::AppHandle& app);

// The page's relative target (it sends "\" and drive forms) as plain names
// joined with "/"; refuses absolute paths, "..", roots and drive prefixes.
// Looks only at the text.
[[nodiscard]] base::Result<std::filesystem::path> resolve_remote_resource_target(std::string_view target);

// The cache text of a kind ("skills", "skill-contents", "prompts"); none
// when it was never written.
[[nodiscard]] base::Result<std::optional<std::string>> read_remote_resource_cache(const shell::AppHandle& app,
                                                                                  std::string_view kind);
[[nodiscard]] base::Status write_remote_resource_cache(const shell::AppHandle& app, std::string_view kind,
                                                       std::string_view content);
// One kind's file, or with no kind the whole cache folder (not made again).
[[nodiscard]] base::Status clear_remote_resource_cache(const shell::AppHandle& app,
                                                       const std::optional<std::string>& kind);
// Removes a downloaded file or folder; a missing one is no error.
[[nodiscard]] base::Status remove_remote_download(const shell::AppHandle& app, std::string_view relative_target);

}  // namespace quorvane::system
