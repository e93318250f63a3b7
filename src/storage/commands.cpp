/*
 * Binds storage command names to handlers, most of which forward the app handle to one storage
 * function and return its result. Database backup work needs the storage session claimed first:
 * some handlers claim it themselves, others leave that to the function they call. Creating a
 * backup and both restores run under a WorkProgress that lives in the handler, and their result
 * goes out through its finish.
 */
#include "storage/commands.hpp"

#include "base/result.hpp"
#include "ipc/registry.hpp"
#include "shell/shell.hpp"
#include "storage/backups.hpp"
#include "storage/config.hpp"
#include "storage/health.hpp"
#include "storage/report.hpp"
#include "storage/session.hpp"
#include "storage/snapshots.hpp"
#include "storage/work_progress.hpp"

namespace quorvane::storage {

using shell::AppHandle;

void register_storage_commands(ipc::CommandRegistry& registry) {
    registry.add("open_storage_folder", [](const AppHandle& app, std::optional<std::string> storage_path) {
        return open_storage_folder_in_explorer(app, storage_path);
    });
    registry.add("check_storage_session", [](const AppHandle& app) { return read_storage_session_status(app); });
    registry.add("refresh_storage_session", [](const AppHandle& app) { return claim_storage_session(app); });

    // No claim here, as ensure_daily_backup makes it before pruning; it answers an empty optional
    // when the newest auto backup is under 86,400,000 ms old.
    registry.add("ensure_daily_database_backup", [](const AppHandle& app) { return ensure_daily_backup(app); });
    registry.add("create_database_backup", [](const AppHandle& app) -> base::Result<DatabaseBackupEntry> {
        WorkProgress progress(app, "create_database_backup");
        // The inner lambda is called at once, so a failed claim returns from it, not from the
        // handler, and still passes through finish.
        return progress.finish([&]() -> base::Result<DatabaseBackupEntry> {
            RETURN_IF_ERROR(claim_storage_session(app));
            progress.stage("copying");
            return backup_database_file(app, kBackupKindManual);
        }());
    });
    registry.add("list_database_backups", [](const AppHandle& app) -> base::Result<std::vector<DatabaseBackupEntry>> {
        RETURN_IF_ERROR(claim_storage_session(app));
        // Listing can delete files: with no budget exemption, a 1 GiB pre_restore copy beside a
        // 1.5 GiB newest auto backup exceeds the 2 GiB budget and goes.
        RETURN_IF_ERROR(prune_database_backups(app));
        return list_database_backup_entries(app);
    });
    registry.add("restore_database_backup", [](const AppHandle& app, std::string backup_id) {
        WorkProgress progress(app, "restore_database_backup");
        // The restore claims the session itself and reports its stages through the pointer, so
        // progress must outlive the call.
        return progress.finish(restore_database_backup_file(app, backup_id, &progress));
    });

    registry.add("create_rotating_database_snapshot",
                 [](const AppHandle& app, std::string reason) { return create_rotating_snapshot(app, reason); });
    registry.add("list_rotating_database_snapshots",
                 [](const AppHandle& app) -> base::Result<std::vector<RotatingSnapshotInfo>> {
                     RETURN_IF_ERROR(claim_storage_session(app));
                     return list_rotating_snapshots(app);
                 });
    registry.add("restore_rotating_database_snapshot", [](const AppHandle& app, std::string slot) {
        WorkProgress progress(app, "restore_rotating_database_snapshot");
        return progress.finish(restore_rotating_snapshot(app, slot, &progress));
    });

    registry.add("check_database_health", [](const AppHandle& app) { return check_database_file_health(app); });
    registry.add("get_storage_info", [](const AppHandle& app) { return collect_storage_info(app); });
}

}  // namespace quorvane::storage
