/*
 * Lays out the tool's private profile and workspace under the application's data folder.
 * dreamina_workspace_dir creates the nested workspace and moves entries from the older place into
 * it; dreamina_home_layout goes the other way and derives the profile folders from a workspace
 * path alone, without touching the disk. prepare_dreamina_home then creates those folders. The two
 * directions must agree on the folder names, or a workspace made by the first would be given a
 * different profile by the second.
 */
#include "dreamina/runtime/layout.hpp"

#include <array>
#include <system_error>

#include "base/os_error.hpp"
#include "base/text.hpp"
#include "file/file_ops.hpp"
#include "file/file_system.hpp"
#include "log/log.hpp"
#include "log/targets.hpp"

namespace quorvane::dreamina {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kRuntimeFolder = "dreamina-cli-runtime";

base::Status create_folder(const fs::path& folder, std::string_view failure_prefix) {
    std::error_code error;
    file::create_directories(folder, error);
    if (error) return std::unexpected(std::string(failure_prefix) + base::os_error_text(error));
    return {};
}

// Names compare as bytes: a component that is not UTF-8 never equals one of
// the fixed names.
bool named(const fs::path& path, std::string_view name) {
    return path.filename().native() == name;
}

// "a/b/" names the same folder as "a/b".
fs::path without_trailing_separator(fs::path path) {
    while (path.has_relative_path() && !path.has_filename()) path = path.parent_path();
    return path;
}

bool same_path(const fs::path& a, const fs::path& b) {
    return without_trailing_separator(a) == without_trailing_separator(b);
}

}  // namespace

// "a/b/" gives "a", and "/a" gives "/". A root or an empty path gives none, which is what ends the
// climb in dreamina_home_layout; a lone "a" still gives an empty path.
std::optional<fs::path> parent_of(const fs::path& path) {
    const fs::path trimmed = without_trailing_separator(path);
    if (!trimmed.has_relative_path()) return std::nullopt;
    return trimmed.parent_path();
}

base::Result<fs::path> dreamina_runtime_dir(const DreaminaContext& context) {
    auto data = context.app_data_dir();
    RETURN_IF_ERROR_WITH(data, base::prefixed("failed to resolve app data dir: "));
    fs::path runtime = *data / kRuntimeFolder;
    RETURN_IF_ERROR(create_folder(runtime, "failed to create Dreamina runtime dir: "));
    return runtime;
}

base::Result<fs::path> dreamina_workspace_dir(const DreaminaContext& context) {
    auto data = context.app_data_dir();
    RETURN_IF_ERROR_WITH(data, base::prefixed("failed to resolve app data dir: "));
    // The last folder name of the data path becomes a component of the workspace path, so it must
    // be a real name: a root has none, and ".." would lead back out of Roaming. The trailing
    // separator goes first because "x/app/" would otherwise have an empty filename.
    const fs::path scope = without_trailing_separator(*data).filename();
    if (scope.empty() || scope == "..")
        return std::unexpected(std::string("failed to resolve Dreamina app-data scope"));

    ASSIGN_OR_RETURN(fs::path runtime, dreamina_runtime_dir(context));
    const fs::path profile = runtime / "profile";
    RETURN_IF_ERROR(create_folder(profile, "failed to create Dreamina profile dir: "));
    const fs::path workspace = profile / "AppData" / "Roaming" / scope / kRuntimeFolder / "workspace";
    RETURN_IF_ERROR(create_folder(workspace, "failed to create Dreamina workspace dir: "));

    // The target has to exist before entries are renamed into it, so this comes after the folders
    // are made. Moving old entries is best effort: its failures are logged and the workspace is
    // returned all the same.
    if (auto again = dreamina_runtime_dir(context)) migrate_legacy_dreamina_workspace(*again / "workspace", workspace);
    return workspace;
}

std::optional<DreaminaHomeLayout> dreamina_home_layout(const fs::path& given) {
    const fs::path workspace = without_trailing_separator(given);
    std::array<fs::path, 5> ancestors;
    fs::path current = workspace;
    for (fs::path& ancestor : ancestors) {
        // Five parents are required even for the plain layout below, which uses only the first; a
        // shallow path such as "/a/b" gives no layout.
        auto parent = parent_of(current);
        if (!parent) return std::nullopt;
        ancestor = *parent;
        current = *parent;
    }
    const auto& [a1, a2, a3, a4, a5] = ancestors;
    (void)a2;  // the app-data scope may have any name
    // The path built by dreamina_workspace_dir matches here, with a1 the inner runtime folder, a2
    // the scope and a5 the profile.
    if (named(workspace, "workspace") && named(a1, kRuntimeFolder) && named(a3, "Roaming") && named(a4, "AppData")) {
        return DreaminaHomeLayout{a5, a3, a4 / "Local", a4 / "Local" / "Temp"};
    }
    // For other workspaces the profile is a sibling. The older "<runtime>/workspace" therefore
    // gets "<runtime>/profile", the same profile as the nested workspace.
    const fs::path profile = a1 / "profile";
    const fs::path local = profile / "AppData" / "Local";
    return DreaminaHomeLayout{profile, profile / "AppData" / "Roaming", local, local / "Temp"};
}

base::Result<DreaminaHomeLayout> prepare_dreamina_home(const fs::path& workspace) {
    auto layout = dreamina_home_layout(workspace);
    if (!layout) return std::unexpected(std::string("failed to resolve Dreamina workspace layout"));
    for (const fs::path& folder :
         {layout->profile_dir, layout->roaming_dir, layout->local_dir, layout->temp_dir, layout->profile_dir / "bin"}) {
        // The first failure ends the call; folders already created stay.
        RETURN_IF_ERROR(create_folder(folder, "failed to prepare Dreamina runtime dir: "));
    }
    return *layout;
}

void migrate_legacy_dreamina_workspace(const fs::path& source, const fs::path& target) {
    if (same_path(source, target)) return;
    std::error_code error;
    if (!file::is_directory(source, error)) return;
    const file::FolderListing entries = file::list_folder_entries(source);
    if (entries.open_error) {
        log::warn(log::targets::kCommandsDreaminaCli, "failed to inspect Dreamina legacy workspace {}: {}",
                  source.string(), base::os_error_text(entries.open_error));
        return;
    }
    for (const file::FolderEntry& entry : entries.entries) {
        const fs::path& from = entry.path;
        const fs::path to = target / from.filename();
        // An entry already in the target wins, and the old one stays where it is.
        if (file::metadata_readable(to)) continue;
        // A rename that never replaces: another command migrating at the same
        // time may have put an entry of that name there since the test above.
        auto moved = file::rename_no_replace(from, to);
        // EEXIST means the name was taken in the meantime and is treated like the skip above.
        // Other failures are logged, and the loop goes on with the next entry.
        if (moved || moved.error().error_number == EEXIST) continue;
        log::warn(log::targets::kCommandsDreaminaCli, "failed to migrate Dreamina workspace item {} -> {}: {}",
                  from.string(), to.string(), moved.error().text());
    }
}

}  // namespace quorvane::dreamina
