/*
 * Connects the relocation code to its callers: commands for the registry, two steps handed to the
 * project database code as callbacks, and the storage recovery for startup. The functions here
 * mostly forward, and turn richer results into a plain status where the caller needs no more.
 */
#include "relocation/commands.hpp"

#include "base/result.hpp"
#include "ipc/registry.hpp"
#include "project/database.hpp"
#include "relocation/legacy_import.hpp"
#include "relocation/media_normalization.hpp"
#include "relocation/media_organization.hpp"
#include "relocation/pending_move.hpp"
#include "relocation/startup_recovery.hpp"
#include "relocation/storage_moves.hpp"
#include "shell/shell.hpp"

namespace quorvane::relocation {

using shell::AppHandle;

void register_relocation_commands(ipc::CommandRegistry& registry) {
    registry.add("migrate_storage", [](const AppHandle& app, std::string new_path, bool delete_old) {
        // Passed to the move by pointer, so it has to live until the move returns; finish then
        // takes the move's result and supplies the command's answer.
        storage::WorkProgress progress(app, "migrate_storage");
        return progress.finish(migrate_storage_root(app, new_path, delete_old, &progress));
    });
    registry.add("reset_storage_to_default", [](const AppHandle& app, bool delete_custom) {
        return reset_storage_root_to_default(app, delete_custom);
    });
    registry.add("adopt_existing_storage_path",
                 [](const AppHandle& app, std::string new_path) { return adopt_storage_root(app, new_path); });
    registry.add("organize_project_media",
                 [](const AppHandle& app, std::string project_id, std::optional<std::string> window_label) {
                     return organize_project_media(app, project_id, window_label);
                 });
}

void install_project_database_steps() {
    project::set_legacy_project_import_step([](sqlite::Database& db, const AppHandle& app) -> base::Status {
        // The step reports only success or failure, so the import's own success value is dropped
        // here.
        auto imported = import_legacy_projects(db, app);
        RETURN_IF_ERROR(imported);
        return {};
    });
    project::set_stored_media_normalization_step(
        [](const AppHandle& app, sqlite::Database& db) { return normalize_stored_media_uris_on_open(app, db); });
}

base::Status recover_storage_root_at_startup(const AppHandle& app) {
    // Runs ahead of the recovery and has no say in the returned status, which comes from the
    // recovery alone.
    clear_dead_move_copy(app);
    auto recovered = recover_storage_on_startup(app);
    RETURN_IF_ERROR(recovered);
    return {};
}

}  // namespace quorvane::relocation
