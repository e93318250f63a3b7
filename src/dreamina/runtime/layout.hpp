#pragma once
// The bridge's private folder tree under the application data folder, and
// the user profile inside it in which every run of the tool lives:
//
//   <app data>/dreamina-cli-runtime/                 runtime folder
//     profile/                                       the tool's HOME and USERPROFILE
//       AppData/Roaming/<scope>/dreamina-cli-runtime/workspace   current folder of every run
//       AppData/Local/Temp, bin
//     workspace/                                     legacy workspace, moved into the new one
#include <filesystem>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "dreamina/runtime/context.hpp"

namespace quorvane::dreamina {

struct DreaminaHomeLayout {
    std::filesystem::path profile_dir;
    std::filesystem::path roaming_dir;
    std::filesystem::path local_dir;
    std::filesystem::path temp_dir;

    bool operator==(const DreaminaHomeLayout&) const = default;
};

[[nodiscard]] base::Result<std::filesystem::path> dreamina_runtime_dir(const DreaminaContext& context);
// Creates the runtime, profile and workspace folders and moves the legacy
// workspace's entries in; every command starts here.
[[nodiscard]] base::Result<std::filesystem::path> dreamina_workspace_dir(const DreaminaContext& context);
// The profile folders that belong to a workspace path; touches no file.
std::optional<DreaminaHomeLayout> dreamina_home_layout(const std::filesystem::path& workspace);
// The layout with its folders and the profile's bin folder created.
[[nodiscard]] base::Result<DreaminaHomeLayout> prepare_dreamina_home(const std::filesystem::path& workspace);

// Moves every entry of `source` into `target` that is not there yet; never
// fails, problems are logged as warnings.
void migrate_legacy_dreamina_workspace(const std::filesystem::path& source, const std::filesystem::path& target);

// The parent of `path`, none at a root or for a path of one relative name.
std::optional<std::filesystem::path> parent_of(const std::filesystem::path& path);

}  // namespace quorvane::dreamina
