#include "relocation/storage_moves.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <sys/stat.h>

#include "base/os_error.hpp"
#include "base/path_from_text.hpp"
#include "base/result.hpp"
#include "file/file_ops.hpp"
#include "file/tree_removal.hpp"
#include "log/log.hpp"
#include "project/database.hpp"
#include "project/sqlite_master.hpp"
#include "project/writer_gate.hpp"
#include "relocation/media_normalization.hpp"
#include "relocation/path_rewrite.hpp"
#include "relocation/pending_move.hpp"
#include "relocation/startup_recovery.hpp"
#include "sqlite/named_database.hpp"
#include "storage/path_text.hpp"
#include "storage/session.hpp"
#include "storage/sqlite_maintenance.hpp"
#include "storage/storage_lease.hpp"
#include "video/mvdance/tasks/task_storage_moves.hpp"

namespace quorvane::relocation {

namespace fs = std::filesystem;
using storage::path_text;

namespace {

// The text stored and answered for a target: trimmed, '/' separators, no
// trailing '/'; the path text itself when that leaves nothing.
std::string normalized_target_text(const fs::path& target) {
    const std::string text = path_text(target);
    return storage::trimmed_path_key(text).value_or(text);
}

// A relative path would be taken from whatever folder the process runs in,
// and an empty one names no folder at all.
//
// The configured root is the path's normalised text (trimmed, '\' as '/');
// on Linux a blank at either end and a backslash are part of a folder's
// name, so such a path would be copied into one folder and configured as
// another. It is refused instead.
base::Status require_absolute_target(std::string_view new_path) {
    if (new_path.empty() || !fs::path(new_path).is_absolute())
        return std::unexpected("Target storage path must be an absolute path: " + std::string(new_path));
    std::string literal(new_path);
    while (!literal.empty() && literal.back() == '/') literal.pop_back();
    if (storage::trimmed_path_key(new_path).value_or("") != literal)
        return std::unexpected(
            "Target storage path must be an absolute path without a backslash or blanks at either end: " +
            std::string(new_path));
    return {};
}

// Writes the configuration; `switching` is held from before the database
// copy, and from here connections opened on the old root follow to `new_root`.
base::Status switch_configuration(const shell::AppHandle& app, storage::StorageSwitchLease& switching,
                                  const fs::path& old_root, const fs::path& new_root,
                                  std::optional<std::string> custom_path) {
    auto config = storage::load_storage_config(app);
    RETURN_IF_ERROR(config);
    remember_legacy_storage_root(*config, old_root);
    config->custom_path = std::move(custom_path);
    auto written = storage::write_storage_config(app, storage::normalize_storage_config(std::move(*config)));
    // The new root's database may be one this process set up before, since
    // changed by others: the next open sets it up again.
    storage::note_database_replaced(new_root / storage::kDatabaseFileName);
    if (written) switching.switched_to(new_root);
    return written;
}

// Writes the configuration that named `old_root` back after a switch whose
// later steps failed; the error says whether that worked too.
base::Status put_configuration_back(const shell::AppHandle& app, storage::StorageSwitchLease& switching,
                                    const storage::StorageConfig& previous, const fs::path& old_root) {
    auto restored = storage::write_storage_config(app, previous);
    storage::note_database_replaced(old_root / storage::kDatabaseFileName);
    if (restored) switching.switched_to(old_root);
    return restored;
}

// The copy's database, reached through the folder the copy was written
// into: its path may lead elsewhere by now, and a connection whose journal
// files were opened by name could write into another storage's.
base::Status normalize_database_at(const shell::AppHandle& app, const MoveRoot& root, const fs::path& old_root) {
    auto db = sqlite::open_database_in_folder(root.fd.get(), std::string(storage::kDatabaseFileName),
                                              SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX);
    if (!db) return std::unexpected("Failed to open SQLite DB: " + db.error().text());
    RETURN_IF_ERROR(storage::apply_maintenance_pragmas(*db));
    RETURN_IF_ERROR(normalize_moved_stored_media_uris(app, *db, old_root));
    return {};
}

// The adopted folder's database, opened as every later start will open it
// and checked first: its files, its integrity, the tables the adoption
// reads and the journal mode the app writes in. A FIFO or link among its
// files, or a file that is no database, fails here at once.
base::Result<sqlite::Database> open_adoptable_database(const fs::path& database) {
    const std::string prefix = "The selected storage directory's projects.db cannot be adopted: ";
    RETURN_IF_ERROR_WITH(storage::check_storage_database(database), base::prefixed(prefix));
    auto db = open_maintenance_database(database);
    RETURN_IF_ERROR_WITH(db, base::prefixed(prefix));
    auto has_tasks = project::sqlite_table_exists(*db, "mvdance_video_tasks");
    RETURN_IF_ERROR_WITH(has_tasks, base::prefixed(prefix));
    if (!*has_tasks) return std::unexpected(prefix + "it holds no mvdance_video_tasks table");
    auto mode = sqlite::first_text(*db, "PRAGMA journal_mode");
    if (!mode) return std::unexpected(prefix + "Failed to read its journal mode: " + mode.error().text());
    if (base::ascii_lower(*mode) != "wal")
        return std::unexpected(prefix + "it cannot use journal_mode=WAL (" + *mode + ")");
    return db;
}

// The target as reached before the root is held: the folder itself or,
// when it is missing, the deepest folder above it that is there, opened by
// path (links on the way are followed there, as a user may have arranged
// them), with the names still to make below it. A target on a file system
// that stops answering then holds only this call, not every write that
// would wait for the switch; what was opened is judged under the lease.
struct ReachedTarget {
    file::FileDescriptor fd;
    std::vector<std::string> missing;  // below `fd`, the topmost first
    int error = 0;                     // a failed open, other than a missing folder
};

ReachedTarget reach_target_unheld(const fs::path& path) {
    fs::path folder = path;
    while (!folder.has_filename() && folder.has_relative_path()) folder = folder.parent_path();
    ReachedTarget reached;
    for (;;) {
        reached.fd = file::FileDescriptor(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (reached.fd.get() >= 0) break;
        if (errno != ENOENT || !folder.has_relative_path()) {
            reached.error = errno;
            break;
        }
        reached.missing.insert(reached.missing.begin(), folder.filename().native());
        folder = folder.parent_path();
    }
    return reached;
}

struct OperationStart {
    // Held until the operation ends: no writer writes into the old root once
    // its database was copied, nor anywhere until the configuration is written.
    storage::StorageSwitchLease switching;
    fs::path old_root;
    // None when the text names no folder (it holds a NUL): the caller
    // answers as for a folder that is not there.
    std::optional<fs::path> target;
    std::string target_text;
    ReachedTarget reached;
};

// The first steps of a move and an adoption: the target reached, then,
// holding the root, the old root's session, the old root, and the target's
// normalised text.
base::Result<OperationStart> start_operation(const shell::AppHandle& app, std::string_view new_path) {
    auto target = base::path_from_text(new_path);
    ReachedTarget reached;
    if (target && target->is_absolute()) reached = reach_target_unheld(*target);
    auto switching = storage::hold_storage_for_switch();
    RETURN_IF_ERROR(switching);
    RETURN_IF_ERROR(storage::claim_storage_session(app));
    auto old_root = storage::resolve_storage_root(app);
    RETURN_IF_ERROR(old_root);
    RETURN_IF_ERROR(require_absolute_target(new_path));
    std::string target_text = target ? normalized_target_text(*target) : std::string(new_path);
    return OperationStart{std::move(*switching), std::move(*old_root), std::move(target), std::move(target_text),
                          std::move(reached)};
}

// The target folder, reached once by its path and made, folder by folder
// below the deepest one that was there, when missing. Every later step
// reaches it through this descriptor.
struct MoveTarget {
    MoveRoot root;
    // The topmost folder this move made on the way, in the folder above it:
    // a failed move removes it again.
    file::FileDescriptor made_in;
    std::string made_name;
    file::EntryIdentity made;
};

base::Result<file::FileDescriptor> make_missing_folders(ReachedTarget reached, MoveTarget& target) {
    if (reached.fd.get() < 0) return std::unexpected(base::os_error_text(reached.error != 0 ? reached.error : ENOENT));
    file::FileDescriptor fd = std::move(reached.fd);
    for (const std::string& name : reached.missing) {
        const bool made = ::mkdirat(fd.get(), name.c_str(), 0777) == 0;
        if (!made && errno != EEXIST) return std::unexpected(base::os_error_text(errno));
        file::FileDescriptor next(::openat(fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (next.get() < 0) return std::unexpected(base::os_error_text(errno));
        if (made && target.made_in.get() < 0) {
            if (const auto id = file::identity_of(next.get())) {
                target.made_in = std::move(fd);
                target.made_name = name;
                target.made = *id;
            }
        }
        fd = std::move(next);
    }
    return fd;
}

base::Result<MoveTarget> open_move_target(const fs::path& path, ReachedTarget reached,
                                          std::string_view failure_prefix) {
    MoveTarget target{MoveRoot{file::FileDescriptor(), path}, {}, {}, {}};
    auto fd = make_missing_folders(std::move(reached), target);
    if (!fd) {
        // Whatever was made before the failure goes again.
        if (target.made_in.get() >= 0) (void)file::remove_tree_at(target.made_in.get(), target.made_name, target.made);
        return std::unexpected(std::string(failure_prefix) + fd.error());
    }
    target.root.fd = std::move(*fd);
    return target;
}

// Takes back what a failed move wrote into its target: the files and
// folders it made there, and the target itself when the move made it. What
// was there before is left. `error` is the answer.
std::unexpected<std::string> undo_move(const MoveTarget& target, const MoveWrites& writes, std::string error) {
    auto removed = remove_move_writes(target.root, writes);
    if (removed && target.made_in.get() >= 0) {
        if (auto made = file::remove_tree_at(target.made_in.get(), target.made_name, target.made); !made)
            removed = std::unexpected("what the move made could not all be removed: " + path_text(target.root.path) +
                                      ": " + made.error().text());
    }
    if (!removed) {
        log::warn(kStorageLogTarget, "After a failed move into {}: {}", path_text(target.root.path), removed.error());
        return std::unexpected(error + "; " + removed.error());
    }
    return std::unexpected(std::move(error));
}

// A probe file made and removed in the target, through its descriptor.
base::Status probe_writable(const MoveRoot& target) {
    const std::string probe = ".write_test";
    auto written = file::replace_file_durably_at(target.fd.get(), probe, {},
                                                 [](const file::ByteSink& sink) { return sink("test"); });
    if (!written) return std::unexpected("Target path is not writable: " + written.error().text());
    if (::unlinkat(target.fd.get(), probe.c_str(), 0) != 0 && errno != ENOENT)
        return std::unexpected("Failed to remove test file: " + base::os_error_text(errno));
    return {};
}

struct MoveRequest {
    fs::path target;
    std::string target_text;
    std::optional<std::string> custom_path;
    bool delete_requested = false;
    std::string_view create_failure;  // the prefix of a failure to make the target
    bool probe = false;
    ReachedTarget reached;
    storage::WorkProgress* progress = nullptr;
};

// The steps of a move and a reset once the target path was judged: the
// target is opened once and every write reaches it through that
// descriptor; a failure before the configuration names it takes back what
// was written there. From the switch on the target is the configured root.
base::Result<StorageMigrationReport> move_into(const shell::AppHandle& app, storage::StorageSwitchLease& switching,
                                               const fs::path& old_root, MoveRequest request) {
    const auto stage = [&request](std::string_view name) {
        if (request.progress != nullptr) request.progress->stage(name);
    };
    auto source = open_move_root(old_root);
    RETURN_IF_ERROR(source);
    auto target = open_move_target(request.target, std::move(request.reached), request.create_failure);
    RETURN_IF_ERROR(target);
    MoveWrites writes;
    const auto fail = [&](std::string error) { return undo_move(*target, writes, std::move(error)); };
    if (auto judged = check_move_roots(*source, target->root); !judged) return fail(judged.error());
    if (request.probe) {
        if (auto probed = probe_writable(target->root); !probed) return fail(probed.error());
    }
    // Gone before the switch (or, after a failure, once the copy was taken
    // back); a kill before then leaves the next start to remove the copy.
    std::optional<PendingMove> pending;
    if (auto begun = PendingMove::begin(app, target->root, target->made_in.get() >= 0); begun)
        pending.emplace(std::move(*begun));
    else
        return fail(begun.error());
    stage("copying");
    auto validation = rewrite_storage_paths_in_database(*source, target->root, writes);
    if (!validation) return fail(validation.error());
    // The configuration names the target by its path: it must still lead
    // to the folder that was written.
    if (!path_still_leads_to(request.target, target->root))
        return fail("Target storage path " + request.target_text +
                    " no longer leads to the folder the storage was copied into; the move was taken back");
    note_preserved_storage_root(*validation, request.delete_requested, old_root);
    auto previous_config = storage::load_storage_config(app);
    if (!previous_config) return fail(previous_config.error());
    pending.reset();
    stage("switching");
    if (auto switched = switch_configuration(app, switching, old_root, request.target, std::move(request.custom_path));
        !switched)
        return fail(switched.error());
    // From here a failure puts the previous configuration back and takes
    // the copy back: the move then did not happen, as it answers.
    const auto put_back = [&](const std::string& error) {
        if (auto restored = put_configuration_back(app, switching, *previous_config, old_root); !restored)
            return std::unexpected(error +
                                   "; putting the previous storage configuration back failed too: " + restored.error());
        (void)storage::claim_storage_session(app);
        return fail(error + "; the storage root stays " + path_text(old_root));
    };
    if (auto allowed = allow_storage_root_in_asset_scope(app); !allowed) return put_back(allowed.error());
    if (file::metadata_readable(old_root / storage::kDatabaseFileName)) {
        stage("normalizing");
        if (auto normalized = normalize_database_at(app, target->root, old_root); !normalized)
            return put_back(normalized.error());
    }
    if (auto claimed = storage::claim_storage_session(app); !claimed) return put_back(claimed.error());
    return StorageMigrationReport{path_text(old_root), std::move(request.target_text), std::move(*validation)};
}

}  // namespace

void note_preserved_storage_root(StorageMigrationValidation& validation, bool requested, const fs::path& old_root) {
    if (!requested) return;
    validation.warnings.push_back("Previous storage directory was preserved at " + path_text(old_root) +
                                  ". The app no longer automatically removes old images/projects/shared/backups "
                                  "directories.");
}

void remember_legacy_storage_root(storage::StorageConfig& config, const fs::path& root) {
    auto text = storage::trimmed_path_key(path_text(root));
    if (!text) return;
    const std::string key = base::ascii_lower(*text);
    if (config.custom_path && base::ascii_lower(*config.custom_path) == key) return;
    for (const auto& legacy : config.legacy_paths) {
        if (base::ascii_lower(legacy) == key) return;
    }
    config.legacy_paths.push_back(std::move(*text));
}

base::Result<StorageMigrationReport> migrate_storage_root(const shell::AppHandle& app, std::string_view new_path,
                                                          bool delete_old, storage::WorkProgress* progress) {
    auto start = start_operation(app, new_path);
    RETURN_IF_ERROR(start);
    auto& [switching, old_root, given_target, target_text, reached] = *start;
    if (!given_target) return std::unexpected("Failed to create target directory: " + base::os_error_text(ENOENT));
    const fs::path& target = *given_target;
    RETURN_IF_ERROR(check_storage_target_path(old_root, target));
    RETURN_IF_ERROR(ensure_storage_root_not_in_use(app, target));
    return move_into(app, switching, old_root,
                     {target, target_text, target_text, delete_old, "Failed to create target directory: ", true,
                      std::move(reached), progress});
}

base::Result<StorageMigrationReport> reset_storage_root_to_default(const shell::AppHandle& app, bool delete_custom) {
    auto default_root = storage::default_storage_root(app);
    RETURN_IF_ERROR(default_root);
    ReachedTarget reached = reach_target_unheld(*default_root);
    auto switching = storage::hold_storage_for_switch();
    RETURN_IF_ERROR(switching);
    RETURN_IF_ERROR(storage::claim_storage_session(app));
    auto old_root = storage::resolve_storage_root(app);
    RETURN_IF_ERROR(old_root);
    if (*old_root == *default_root) {
        auto validation = validate_storage_migration(*default_root, *default_root);
        RETURN_IF_ERROR(validation);
        return StorageMigrationReport{path_text(*old_root), path_text(*default_root), std::move(*validation)};
    }
    RETURN_IF_ERROR(check_storage_target_path(*old_root, *default_root));
    RETURN_IF_ERROR(ensure_storage_root_not_in_use(app, *default_root));
    return move_into(app, *switching, *old_root,
                     {*default_root, path_text(*default_root), std::nullopt, delete_custom,
                      "Failed to create default directory: ", false, std::move(reached), nullptr});
}

base::Result<StorageAdoptionReport> adopt_storage_root(const shell::AppHandle& app, std::string_view new_path) {
    auto start = start_operation(app, new_path);
    RETURN_IF_ERROR(start);
    auto& [switching, old_root, given_target, target_text, reached] = *start;
    if (!given_target) return std::unexpected("The selected storage directory does not exist: " + target_text);
    const fs::path& target = *given_target;
    // Judged on the folder opened before the root was held.
    if (reached.fd.get() < 0 || !reached.missing.empty())
        return std::unexpected("The selected storage directory does not exist: " + path_text(target));
    const fs::path target_db = target / storage::kDatabaseFileName;
    const std::string db_name(storage::kDatabaseFileName);
    struct stat db_info {};
    if (::fstatat(reached.fd.get(), db_name.c_str(), &db_info, 0) != 0 || !S_ISREG(db_info.st_mode))
        return std::unexpected("The selected storage directory does not contain projects.db: " + path_text(target_db));
    // Adopting a root whose database another live instance writes would put
    // two writers on it; the final claim would fail only after the switch.
    if (!is_current_storage_root(old_root, target)) {
        RETURN_IF_ERROR(ensure_storage_root_not_in_use(app, target));
    }
    // Every later open of the configured root goes to this database, so it
    // must open and work before the configuration names it.
    auto db = open_adoptable_database(target_db);
    RETURN_IF_ERROR(db);
    std::optional<storage::DatabaseBackupEntry> safety_backup;
    if (file::metadata_readable(old_root / storage::kDatabaseFileName)) {
        auto backup = storage::backup_database_file(app, storage::kBackupKindPreRestore);
        RETURN_IF_ERROR(backup);
        safety_backup = std::move(*backup);
    }
    auto previous_config = storage::load_storage_config(app);
    RETURN_IF_ERROR(previous_config);
    RETURN_IF_ERROR(switch_configuration(app, switching, old_root, target, target_text));
    // From here a failure puts the previous configuration back, so the app
    // is never left pointing at a folder it could not finish adopting.
    auto put_back = [&](std::string_view step, const std::string& error) -> std::unexpected<std::string> {
        auto restored = put_configuration_back(app, switching, *previous_config, old_root);
        std::string text = "Failed to adopt " + target_text + " at " + std::string(step) + ": " + error;
        if (!restored)
            return std::unexpected(text +
                                   "; putting the previous storage configuration back failed too: " + restored.error());
        return std::unexpected(text + "; the storage root stays " + path_text(old_root));
    };
    if (auto allowed = allow_storage_root_in_asset_scope(app); !allowed)
        return put_back("the asset scope", allowed.error());
    if (auto normalized = normalize_stored_media_uris(app, *db); !normalized)
        return put_back("the media path normalisation", normalized.error());
    {
        auto transaction = project::begin_write(*db);
        if (!transaction) return put_back("video task adoption", "Failed to begin video task adoption");
        if (auto leases = video::mvdance::migrate_mvdance_storage_leases(*db, project::current_time_millis()); !leases)
            return put_back("video task adoption", leases.error());
        if (!transaction->commit()) return put_back("video task adoption", "Failed to commit video task adoption");
    }
    db->close();
    if (auto claimed = storage::claim_storage_session(app); !claimed)
        return put_back("the storage session", claimed.error());
    return StorageAdoptionReport{path_text(old_root), std::move(target_text), std::move(safety_backup)};
}

}  // namespace quorvane::relocation
