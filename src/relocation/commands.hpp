#pragma once
// Wiring of this library into the application: its commands, the two steps
// it adds to every open of projects.db, and its start-up services.
#include <expected>
#include <string>

#include "base/result.hpp"

namespace quorvane::ipc {
class CommandRegistry;
}
namespace quorvane::shell {
class AppHandle;
}

namespace quorvane::relocation {

// migrate_storage, reset_storage_to_default, adopt_existing_storage_path and
// organize_project_media.
void register_relocation_commands(ipc::CommandRegistry& registry);

// The legacy project import and the stored-media normalisation become steps
// of every project database open.
void install_project_database_steps();

// Start-up hooks: failures are texts the caller logs as warnings.
[[nodiscard]] base::Status recover_storage_root_at_startup(const shell::AppHandle& app);

}  // namespace quorvane::relocation
