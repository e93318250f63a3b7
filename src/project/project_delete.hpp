#pragma once
// Deleting a project: every row of it in one transaction, then its media
// folder to the trash when nothing stored anywhere still points into it.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "codec/json.hpp"
#include "sqlite/sqlite.hpp"

namespace quorvane::ipc {
class CommandRegistry;
}
namespace quorvane::shell {
class AppHandle;
}

namespace quorvane::project {

[[nodiscard]] base::Status delete_project_cascade(sqlite::Database& db, std::string_view project_id);

// The folder and the root it is tested against.
struct ProjectMediaFolder {
    std::filesystem::path storage_root;
    std::string key;     // storage::trimmed_lower_path_key of the folder
    std::string prefix;  // key + "/"
};

bool path_in_project_folder(const ProjectMediaFolder& folder, std::string_view stored_path);
bool json_references_project_folder(const codec::Json& value, const ProjectMediaFolder& folder);

// True when the folder went to the trash, false when it is missing or still
// referenced. Only a real folder strictly inside the root's "projects"
// folder is ever moved.
[[nodiscard]] base::Result<bool> recycle_deleted_project_media(sqlite::Database& db,
                                                               const std::filesystem::path& storage_root,
                                                               const std::filesystem::path& folder);

[[nodiscard]] base::Status delete_project_record(const shell::AppHandle& app, std::string_view project_id,
                                                 const std::optional<std::string>& window_label);

void register_project_delete_command(ipc::CommandRegistry& registry);

}  // namespace quorvane::project
