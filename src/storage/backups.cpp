#include "storage/backups.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <limits>
#include <set>
#include <system_error>

#include "base/os_error.hpp"
#include "base/result.hpp"
#include "base/time.hpp"
#include "file/file_ops.hpp"
#include "file/file_system.hpp"
#include "file/writer_temporary.hpp"
#include "storage/config.hpp"
#include "storage/path_text.hpp"
#include "storage/session.hpp"
#include "storage/sqlite_maintenance.hpp"
#include "storage/storage_lease.hpp"

namespace quorvane::storage {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 4> kKinds{kBackupKindPreRestore, kBackupKindManual, kBackupKindAuto,
                                                 kBackupKindPrePersist};
struct KeepRule {
    std::string_view kind;
    std::size_t keep;
};
constexpr std::array<KeepRule, 3> kKeepRules{
    {{kBackupKindAuto, 7}, {kBackupKindPreRestore, 2}, {kBackupKindPrePersist, 8}}};
constexpr std::int64_t kStaleCompanionAgeMs = 300'000;
constexpr std::int64_t kDailyBackupAgeMs = 86'399'999;
// A backup name already taken moves on by one millisecond; this bounds it.
constexpr int kNameAttempts = 1000;

// The size budget; QUORVANE_BACKUP_SIZE_BUDGET_BYTES (1 up to the product's
// budget) may only lower it, so a test can go over it with a small storage.
std::uint64_t backup_size_budget() {
    const char* text = std::getenv("QUORVANE_BACKUP_SIZE_BUDGET_BYTES");
    if (text == nullptr) return kBackupSizeBudget;
    const std::string_view value(text);
    std::uint64_t bytes = 0;
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), bytes);
    if (error != std::errc() || end != value.data() + value.size() || bytes < 1 || bytes > kBackupSizeBudget)
        return kBackupSizeBudget;
    return bytes;
}

bool is_known_kind(std::string_view kind) {
    return std::find(kKinds.begin(), kKinds.end(), kind) != kKinds.end();
}

bool is_automatic(std::string_view kind) {
    return kind != kBackupKindManual;
}

std::optional<std::string_view> backup_kind_of(std::string_view name) {
    if (name.size() < 3 || !name.ends_with(".db")) return std::nullopt;
    const std::size_t separator = name.find("__");
    const std::string_view kind = separator == std::string_view::npos ? name : name.substr(0, separator);
    for (std::string_view known : kKinds) {
        if (known == kind) return known;
    }
    return std::nullopt;
}

// The name of the database a companion (-journal, -wal, -shm) belongs to.
std::optional<std::string> companion_database_name(std::string_view name) {
    for (std::string_view suffix : {"-journal", "-wal", "-shm"}) {
        if (!name.ends_with(suffix)) continue;
        const std::string_view database = name.substr(0, name.size() - suffix.size());
        if (database.ends_with(".db")) return std::string(database);
    }
    return std::nullopt;
}

// Lists a folder's entries; a folder that cannot be opened and an entry that
// cannot be read each fail with their own text.
template <class Visit>
base::Status for_each_entry(const fs::path& folder, Visit visit) {
    const file::FolderListing listing = file::list_folder_entries(folder);
    if (listing.open_error)
        return std::unexpected("Failed to read database backups dir: " + base::os_error_text(listing.open_error));
    for (const file::FolderEntry& entry : listing.entries) RETURN_IF_ERROR(visit(entry));
    if (listing.read_error)
        return std::unexpected("Failed to read database backup entry: " + base::os_error_text(listing.read_error));
    return {};
}

// The database file when it exists and holds something.
std::optional<fs::path> non_empty_database(const fs::path& database) {
    std::error_code ec;
    const auto size = file::file_size(database, ec);
    if (ec || size == 0) return std::nullopt;
    return database;
}

// Names that one pruning must leave alone: the safety copy just taken is out
// of the size budget, and the backup a restore is about to read is kept whole.
struct PruneExemptions {
    std::optional<std::string_view> budget;
    std::optional<std::string_view> keep;
};

base::Status prune(const shell::AppHandle& app, PruneExemptions exempt);
// Without `prune_after` (a restore's safety copy) the caller prunes once it
// is done.
base::Result<DatabaseBackupEntry> make_backup(const shell::AppHandle& app, std::string_view kind, bool prune_after);

}  // namespace

base::Result<fs::path> database_backups_dir(const shell::AppHandle& app) {
    auto root = resolve_storage_root(app);
    if (!root) return root;
    fs::path dir = *root / "backups" / "db";
    std::error_code ec;
    file::create_directories(dir, ec);
    if (ec) return std::unexpected("Failed to create database backups dir: " + base::os_error_text(ec));
    return dir;
}

base::Result<DatabaseBackupEntry> backup_database_file(const shell::AppHandle& app, std::string_view kind) {
    return make_backup(app, kind, true);
}

namespace {

base::Result<DatabaseBackupEntry> make_backup(const shell::AppHandle& app, std::string_view kind, bool prune_after) {
    // The kind becomes part of a file name: only the four known kinds.
    if (!is_known_kind(kind)) return std::unexpected("Invalid backup kind: " + std::string(kind));
    auto root = resolve_storage_root(app);
    RETURN_IF_ERROR(root);
    const fs::path database = *root / kDatabaseFileName;
    if (!file::metadata_readable(database)) return std::unexpected(std::string("Database file does not exist yet"));
    if (!non_empty_database(database)) {
        return std::unexpected(std::string("Database file is empty and cannot be backed up yet"));
    }
    auto folder = database_backups_dir(app);
    RETURN_IF_ERROR(folder);

    // Written under a locked temporary name and renamed into place once
    // whole, so a killed backup is never listed or counted; the rename never
    // replaces, so two backups in the same millisecond keep both.
    clear_dead_backup_temporaries(*folder);
    // Named by the time the backup starts.
    std::int64_t millis = base::current_time_millis();
    auto temp = file::create_writer_temporary(*folder / (std::string(kind) + ".db"), 0644);
    if (!temp) return std::unexpected("Failed to back up database: " + temp.error().text());
    (void)temp->file.close();
    const fs::path temp_path = *folder / temp->name;
    auto discard_temp = [&temp_path] {
        (void)remove_database_companions(temp_path);
        (void)file::remove_file_if_exists(temp_path);
    };
    if (auto copied = copy_sqlite_database_into_new_file(database, temp_path); !copied) {
        discard_temp();
        return std::unexpected(copied.error());
    }
    std::string name;
    fs::path destination;
    for (int attempt = 0;; ++attempt, ++millis) {
        if (attempt == kNameAttempts) {
            discard_temp();
            return std::unexpected(std::string("Failed to allocate a database backup name"));
        }
        name = std::string(kind) + "__" + std::to_string(millis) + ".db";
        destination = *folder / name;
        auto renamed = file::rename_no_replace(temp_path, destination);
        if (renamed) break;
        if (renamed.error().error_number != EEXIST) {
            discard_temp();
            return std::unexpected("Failed to back up database: " + renamed.error().text());
        }
    }
    file::sync_directory(*folder);
    std::error_code ec;
    const auto size = file::file_size(destination, ec);
    const auto modified = ec ? fs::file_time_type{} : file::last_write_time(destination, ec);
    if (ec) return std::unexpected("Failed to read created backup metadata: " + base::os_error_text(ec));
    DatabaseBackupEntry entry{name, std::string(kind), path_text(destination), base::file_time_millis(modified), size};

    if (!prune_after) return entry;
    // A safety copy and the newest daily backup are kept whatever their size.
    const bool kept_whole = kind != kBackupKindManual;
    auto pruned = prune(app, {kept_whole ? std::optional<std::string_view>(name) : std::nullopt, std::nullopt});
    RETURN_IF_ERROR(pruned);
    // Never an entry for a file that is gone (another process's pruning).
    if (!file::entry_exists(destination))
        return std::unexpected("The new backup " + name +
                               " could not be kept: it was removed while old backups were pruned");
    return entry;
}

}  // namespace

base::Status remove_stale_backup_companions(const fs::path& folder) {
    if (!file::metadata_readable(folder)) return {};
    const std::int64_t now = base::current_time_millis();
    return for_each_entry(folder, [now, &folder](const file::FolderEntry& entry) -> base::Status {
        std::error_code ec;
        if (!entry.is_regular_file(ec) || ec) return {};
        const auto database = companion_database_name(path_text(entry.path.filename()));
        if (!database) return {};
        // A backup's write-ahead log or journal holds part of its content: it
        // goes only with the backup, never while anything bears that name.
        if (file::entry_exists(folder / *database)) return {};
        const auto modified = file::last_write_time(entry.path, ec);
        const std::int64_t changed = ec ? 0 : base::file_time_millis(modified);
        if (file::saturating_sub(now, changed) < kStaleCompanionAgeMs) return {};
        if (auto removed = file::remove_file_if_exists(entry.path); !removed)
            return std::unexpected(file::describe_remove_failure(removed.error(), entry.path));
        return {};
    });
}

base::Result<std::vector<DatabaseBackupEntry>> list_database_backup_entries(const shell::AppHandle& app) {
    auto folder = database_backups_dir(app);
    RETURN_IF_ERROR(folder);
    clear_dead_backup_temporaries(*folder);
    RETURN_IF_ERROR(remove_stale_backup_companions(*folder));
    RETURN_IF_ERROR(remove_stale_backup_companions(*folder / kRotatingSnapshotsFolder));
    std::vector<DatabaseBackupEntry> entries;
    auto listed = for_each_entry(*folder, [&entries](const file::FolderEntry& entry) -> base::Status {
        std::error_code ec;
        if (!entry.is_regular_file(ec) || ec) return {};
        const std::string name = path_text(entry.path.filename());
        const auto kind = backup_kind_of(name);
        if (!kind) return {};
        const auto size = file::file_size(entry.path, ec);
        if (ec) return std::unexpected("Failed to read database backup entry: " + base::os_error_text(ec));
        const auto modified = file::last_write_time(entry.path, ec);
        if (ec) return std::unexpected("Failed to read database backup entry: " + base::os_error_text(ec));
        entries.push_back({name, std::string(*kind), path_text(entry.path), base::file_time_millis(modified), size});
        return {};
    });
    RETURN_IF_ERROR(listed);
    std::stable_sort(entries.begin(), entries.end(), [](const DatabaseBackupEntry& a, const DatabaseBackupEntry& b) {
        if (a.created_at != b.created_at) return a.created_at > b.created_at;
        return a.id > b.id;
    });
    return entries;
}

base::Status prune_database_backups(const shell::AppHandle& app, std::optional<std::string_view> budget_exempt) {
    return prune(app, {budget_exempt, std::nullopt});
}

namespace {

base::Status prune(const shell::AppHandle& app, PruneExemptions exempt) {
    auto entries = list_database_backup_entries(app);
    RETURN_IF_ERROR(entries);

    std::set<std::string> doomed;
    for (const KeepRule& rule : kKeepRules) {
        std::size_t seen = 0;
        for (const auto& entry : *entries) {
            if (entry.kind != rule.kind) continue;
            if (++seen > rule.keep) doomed.insert(entry.id);
        }
    }

    // The newest daily backup is never deleted for size: it counts, so the
    // older automatic ones go first, but a storage larger than the budget
    // keeps one automatic backup instead of none. (The list is newest first.)
    const auto newest_daily = std::find_if(entries->begin(), entries->end(), [](const DatabaseBackupEntry& entry) {
        return entry.kind == kBackupKindAuto;
    });
    std::vector<const DatabaseBackupEntry*> budgeted;
    std::uint64_t total = 0;
    for (const auto& entry : *entries) {
        if (!is_automatic(entry.kind) || doomed.contains(entry.id)) continue;
        if (exempt.budget && entry.id == *exempt.budget && entry.kind != kBackupKindAuto) continue;
        total = entry.size > std::numeric_limits<std::uint64_t>::max() - total
                    ? std::numeric_limits<std::uint64_t>::max()
                    : total + entry.size;
        const bool kept_whole = (newest_daily != entries->end() && entry.id == newest_daily->id) ||
                                (exempt.budget && entry.id == *exempt.budget);
        if (!kept_whole) budgeted.push_back(&entry);
    }
    std::stable_sort(budgeted.begin(), budgeted.end(), [](const auto* a, const auto* b) {
        if (a->created_at != b->created_at) return a->created_at < b->created_at;
        return a->id < b->id;
    });
    const std::uint64_t budget = backup_size_budget();
    for (const auto* entry : budgeted) {
        if (total <= budget) break;
        doomed.insert(entry->id);
        total -= std::min(total, entry->size);
    }

    if (exempt.keep) doomed.erase(std::string(*exempt.keep));
    for (const auto& entry : *entries) {
        if (!doomed.contains(entry.id)) continue;
        if (auto removed = file::remove_file_if_exists(entry.path); !removed)
            return std::unexpected(file::describe_remove_failure(removed.error(), entry.path));
        RETURN_IF_ERROR(remove_database_companions(entry.path));
    }
    return {};
}

}  // namespace

base::Result<std::optional<DatabaseBackupEntry>> ensure_daily_backup(const shell::AppHandle& app) {
    RETURN_IF_ERROR(claim_storage_session(app));
    RETURN_IF_ERROR(prune_database_backups(app));
    auto root = resolve_storage_root(app);
    RETURN_IF_ERROR(root);
    if (!non_empty_database(*root / kDatabaseFileName)) return std::optional<DatabaseBackupEntry>();
    auto entries = list_database_backup_entries(app);
    RETURN_IF_ERROR(entries);
    const DatabaseBackupEntry* newest = nullptr;
    for (const auto& entry : *entries) {
        if (entry.kind != kBackupKindAuto) continue;
        if (newest == nullptr || entry.created_at >= newest->created_at) newest = &entry;
    }
    if (newest != nullptr &&
        file::saturating_sub(base::current_time_millis(), newest->created_at) <= kDailyBackupAgeMs) {
        return std::optional<DatabaseBackupEntry>();
    }
    auto made = backup_database_file(app, kBackupKindAuto);
    RETURN_IF_ERROR(made);
    return std::optional<DatabaseBackupEntry>(std::move(*made));
}

base::Result<DatabaseRestoreResult> restore_database_backup_file(const shell::AppHandle& app,
                                                                 const std::string& backup_id, WorkProgress* progress) {
    RETURN_IF_ERROR(claim_storage_session(app));
    const std::string trimmed(base::trim_unicode_white_space(backup_id));
    const bool plain_name = !trimmed.empty() && trimmed != "." && trimmed != ".." &&
                            trimmed.find_first_of(std::string_view("/\\\0", 3)) == std::string::npos;
    if (!plain_name) return std::unexpected(std::string("Invalid backup id"));
    auto folder = database_backups_dir(app);
    RETURN_IF_ERROR(folder);
    const fs::path backup = *folder / trimmed;
    if (!file::metadata_readable(backup)) return std::unexpected("Backup file not found: " + trimmed);
    return restore_database_from(app, backup, backup_id, trimmed, progress);
}

base::Result<DatabaseRestoreResult> restore_database_from(const shell::AppHandle& app, const fs::path& source,
                                                          std::string restored_id, std::optional<std::string_view> keep,
                                                          WorkProgress* progress) {
    const auto stage = [progress](std::string_view name) {
        if (progress != nullptr) progress->stage(name);
    };
    auto database = resolve_database_path(app);
    RETURN_IF_ERROR(database);
    auto folder = database_backups_dir(app);
    RETURN_IF_ERROR(folder);
    // Checked and installed as one private copy, made before the safety
    // backup and its pruning touch the folder, and refused before anything
    // is made or replaced for a source that could only wipe the projects.
    stage("checking");
    auto copy = make_checked_database_copy(source, *folder);
    RETURN_IF_ERROR_WITH(copy, base::prefixed("Failed to restore database: "));

    // Writers wait from the safety copy until the restored content is in
    // place: a write between them would be in neither.
    auto writers_held = hold_storage_for_switch();
    RETURN_IF_ERROR_WITH(writers_held, base::prefixed("Failed to restore database: "));
    DatabaseRestoreResult result{std::move(restored_id), std::nullopt};
    if (non_empty_database(*database)) {
        stage("safety-backup");
        // Pruned below once the restore is done, so that a failed restore
        // leaves the list as it was.
        auto safety = make_backup(app, kBackupKindPreRestore, false);
        RETURN_IF_ERROR(safety);
        result.safety_backup = std::move(*safety);
    }
    stage("installing");
    if (auto installed = restore_sqlite_database(copy->path(), *database); !installed) {
        // Nothing was installed: the safety copy of an unchanged database
        // goes too.
        if (result.safety_backup) {
            (void)file::remove_file_if_exists(result.safety_backup->path);
            (void)remove_database_companions(result.safety_backup->path);
        }
        return std::unexpected(installed.error());
    }
    const std::optional<std::string_view> exempt =
        result.safety_backup ? std::optional<std::string_view>(result.safety_backup->id) : std::nullopt;
    // The safety copy's own pruning, which leaves the restored backup, and
    // then the restore's.
    stage("pruning");
    if (exempt) RETURN_IF_ERROR(prune(app, {exempt, keep}));
    RETURN_IF_ERROR(prune_database_backups(app, exempt));
    return result;
}

void clear_dead_backup_temporaries(const fs::path& backups_dir) {
    file::clear_dead_writer_temporaries(backups_dir);
    file::clear_dead_writer_temporaries(backups_dir / kRotatingSnapshotsFolder);
}

}  // namespace quorvane::storage
