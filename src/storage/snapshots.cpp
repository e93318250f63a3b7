/*
 * Keeps up to two copies of the database, in slots a and b, and replaces the older one at each new
 * snapshot. Creating one claims the storage session, checks the live database, reads both slots to
 * pick a target, copies through a temporary file and checks the result. No slot state is held in
 * memory: each read looks at the file again, and its modification time decides which slot is next.
 * Restoring also claims the session, then hands the slot's file to the shared restore code.
 */
#include "storage/snapshots.hpp"

#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "base/os_error.hpp"
#include "base/result.hpp"
#include "base/time.hpp"
#include "file/file_ops.hpp"
#include "file/file_system.hpp"
#include "file/writer_temporary.hpp"
#include "log/log.hpp"
#include "log/targets.hpp"
#include "storage/config.hpp"
#include "storage/path_text.hpp"
#include "storage/session.hpp"
#include "storage/sqlite_maintenance.hpp"

namespace quorvane::storage {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = log::targets::kCommandsStorage;

// Copies the database beside the slot into a locked temporary and renames
// it over the slot, so a failed or killed copy leaves the slot's previous
// snapshot, and what a killed copy left is cleared at the next snapshot.
base::Status copy_into_slot(const fs::path& database, const fs::path& slot_path) {
    auto temp = file::create_writer_temporary(slot_path, 0644);
    if (!temp) return std::unexpected("Failed to back up database: " + temp.error().text());
    (void)temp->file.close();
    // The temporary lies in the slot's own folder, which keeps the later rename within one folder.
    const fs::path temp_path = slot_path.parent_path() / temp->name;
    // Used on each failure after the temporary exists. Its own errors are dropped, because the
    // caller needs the failure that led here.
    auto discard_temp = [&temp_path] {
        (void)remove_database_companions(temp_path);
        (void)file::remove_file_if_exists(temp_path);
    };
    if (auto copied = copy_sqlite_database_into_new_file(database, temp_path); !copied) {
        discard_temp();
        return copied;
    }
    // Done only once the copy is complete, and before the rename: SQLite finds a journal or WAL by
    // the database's name, so files left from the previous snapshot would be taken as belonging to
    // the new one.
    if (auto removed = remove_database_companions(slot_path); !removed) {
        discard_temp();
        return removed;
    }
    // The rename replaces whatever else holds the slot's name (a FIFO, a
    // link) without opening it; a folder there is refused by name.
    if (auto renamed = file::rename_replacing(temp_path, slot_path); !renamed) {
        const int err = renamed.error().error_number;
        discard_temp();
        return std::unexpected("Failed to back up database into " + path_text(slot_path) + ": " +
                               base::os_error_text(err));
    }
    // On POSIX systems a rename is sure to survive a power loss only after the folder holding the
    // name is synced.
    file::sync_directory(slot_path.parent_path());
    return {};
}

}  // namespace

// Trims and lowers the text, so " B " gives "b", and refuses everything but a and b. Only this
// result goes into a file name, so a caller's text cannot lead the path out of the snapshots
// folder.
base::Result<std::string> normalize_rotating_slot(std::string_view slot) {
    const std::string normalized = base::ascii_lower(base::trim_unicode_white_space(slot));
    if (normalized == "a" || normalized == "b") return normalized;
    return std::unexpected(std::string("Invalid rotating snapshot slot"));
}

// Creates the folder as a side effect, even when the caller only wants to read a slot. Normalizing
// again is harmless for a name that is already normal.
base::Result<fs::path> rotating_snapshot_path(const shell::AppHandle& app, std::string_view slot) {
    auto backups = database_backups_dir(app);
    if (!backups) return backups;
    const fs::path folder = *backups / kRotatingSnapshotsFolder;
    std::error_code ec;
    file::create_directories(folder, ec);
    if (ec) return std::unexpected("Failed to create rotating database snapshots dir: " + base::os_error_text(ec));
    auto normalized = normalize_rotating_slot(slot);
    RETURN_IF_ERROR(normalized);
    return folder / ("slot-" + *normalized + ".db");
}

// A slot that is empty, of the wrong kind or damaged is still a successful answer, with valid
// false and the reason in info.error. The call itself fails for a bad slot name, a folder that
// cannot be made or file metadata that cannot be read.
base::Result<RotatingSnapshotInfo> read_rotating_snapshot_info(const shell::AppHandle& app, std::string_view slot) {
    auto normalized = normalize_rotating_slot(slot);
    RETURN_IF_ERROR(normalized);
    auto path = rotating_snapshot_path(app, *normalized);
    RETURN_IF_ERROR(path);
    RotatingSnapshotInfo info{*normalized, path_text(*path), std::nullopt, 0, false, std::nullopt};
    std::error_code ec;
    const fs::file_status status = file::symlink_status(*path, ec);
    if (!file::exists(status)) {
        info.error = "Snapshot has not been created yet";
        return info;
    }
    // Only ever made by a snapshot as a regular file: anything else there
    // (a FIFO, a link, a device) holds no snapshot and is never opened; it
    // counts as an empty slot, which the next snapshot replaces.
    if (!file::is_regular_file(status)) {
        info.error = "Snapshot slot is not a regular file: " + info.path;
        return info;
    }
    const auto size = file::file_size(*path, ec);
    // Skipped when the size already failed, since a successful second call would clear ec and hide
    // that first error.
    const auto modified = ec ? fs::file_time_type{} : file::last_write_time(*path, ec);
    if (ec) return std::unexpected("Failed to read rotating snapshot metadata: " + base::os_error_text(ec));
    // The creation time is the file's modification time, which a rename keeps;
    // create_rotating_snapshot compares these values to find the older slot.
    info.created_at = base::file_time_millis(modified);
    info.size = size;
    if (auto checked = run_database_integrity_check(*path); checked) {
        info.valid = true;
    } else {
        info.error = checked.error();
    }
    return info;
}

base::Result<std::vector<RotatingSnapshotInfo>> list_rotating_snapshots(const shell::AppHandle& app) {
    auto backups = database_backups_dir(app);
    RETURN_IF_ERROR(backups);
    clear_dead_backup_temporaries(*backups);
    std::vector<RotatingSnapshotInfo> infos;
    // create_rotating_snapshot reads the result by position, so a must stay first and b second.
    for (std::string_view slot : {"a", "b"}) {
        auto info = read_rotating_snapshot_info(app, slot);
        RETURN_IF_ERROR(info);
        infos.push_back(std::move(*info));
    }
    return infos;
}

base::Result<RotatingSnapshotInfo> create_rotating_snapshot(const shell::AppHandle& app, std::string_view reason) {
    RETURN_IF_ERROR(claim_storage_session(app));
    auto root = resolve_storage_root(app);
    RETURN_IF_ERROR(root);
    const fs::path database = *root / kDatabaseFileName;
    if (!file::metadata_readable(database)) return std::unexpected(std::string("Database file does not exist yet"));
    // Checked before a slot is chosen, so a damaged database is refused while both snapshots are
    // still in place.
    RETURN_IF_ERROR(run_database_integrity_check(database));
    auto infos = list_rotating_snapshots(app);
    RETURN_IF_ERROR(infos);
    const RotatingSnapshotInfo& a = (*infos)[0];
    const RotatingSnapshotInfo& b = (*infos)[1];
    // An empty slot is filled first, a before b; otherwise the older one is replaced. With a at
    // 2000 and b at 1000 the choice is b; with equal times it stays a.
    std::string slot = "a";
    if (a.created_at && !b.created_at) slot = "b";
    if (a.created_at && b.created_at && *b.created_at < *a.created_at) slot = "b";
    auto path = rotating_snapshot_path(app, slot);
    RETURN_IF_ERROR(path);
    RETURN_IF_ERROR(copy_into_slot(database, *path));
    // Checks the copy under its final name. A failure here is returned as an error, and the other
    // slot has not been written.
    RETURN_IF_ERROR(run_database_integrity_check(*path));
    log::info(kLogTarget, "created rotating database snapshot slot {} for reason {}", slot, reason);
    return read_rotating_snapshot_info(app, slot);
}

base::Result<DatabaseRestoreResult> restore_rotating_snapshot(const shell::AppHandle& app, std::string_view slot,
                                                              WorkProgress* progress) {
    // The claim comes before the slot is looked at, so a restore is refused while another live
    // instance owns the root.
    RETURN_IF_ERROR(claim_storage_session(app));
    auto normalized = normalize_rotating_slot(slot);
    RETURN_IF_ERROR(normalized);
    auto path = rotating_snapshot_path(app, *normalized);
    RETURN_IF_ERROR(path);
    // The label carries the normalized name, so a request for " A " is passed on as
    // rotating-slot-a. Whether the slot holds a usable snapshot is not checked here.
    return restore_database_from(app, *path, "rotating-slot-" + *normalized, std::nullopt, progress);
}

}  // namespace quorvane::storage
