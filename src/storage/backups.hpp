#pragma once
// Whole-database backups in <root>/backups/db, named kind + "__" + Unix ms +
// ".db"; the folder is the whole state (there is no index).
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "codec/record.hpp"
#include "storage/work_progress.hpp"

namespace quorvane::shell {
class AppHandle;
}

namespace quorvane::storage {

struct DatabaseBackupEntry {
    std::string id;
    std::string kind;
    std::string path;
    std::int64_t created_at = 0;
    std::uint64_t size = 0;
    friend bool operator==(const DatabaseBackupEntry&, const DatabaseBackupEntry&) = default;
};

struct DatabaseRestoreResult {
    std::string restored_backup_id;
    std::optional<DatabaseBackupEntry> safety_backup;
};

inline constexpr std::string_view kBackupKindManual = "manual";
inline constexpr std::string_view kBackupKindAuto = "auto";
inline constexpr std::string_view kBackupKindPreRestore = "pre_restore";
inline constexpr std::string_view kBackupKindPrePersist = "pre_persist";
// Automatic backups together may take this much; manual ones are not counted.
inline constexpr std::uint64_t kBackupSizeBudget = 2'147'483'648ULL;

[[nodiscard]] base::Result<std::filesystem::path> database_backups_dir(const shell::AppHandle& app);

// Copies projects.db into a new backup of the kind, then prunes. The caller
// has claimed the storage session. A "pre_restore" or "pre_persist" backup is
// kept out of the size budget by the pruning of this call, and a new "auto"
// backup is never deleted for size; a backup removed all the same (by another
// process's pruning) is answered as an error, never as an entry.
[[nodiscard]] base::Result<DatabaseBackupEntry> backup_database_file(const shell::AppHandle& app,
                                                                     std::string_view kind);
// Newest first (file time, then name, both descending). Clears stale
// companions in the backups folder and the snapshots' folder first.
[[nodiscard]] base::Result<std::vector<DatabaseBackupEntry>> list_database_backup_entries(const shell::AppHandle& app);
// Deletes companion files (-journal, -wal, -shm) whose database file is gone
// and that are at least five minutes old; a companion beside its database
// stays, as it may hold part of that database's content.
[[nodiscard]] base::Status remove_stale_backup_companions(const std::filesystem::path& folder);
// Keeps the newest 7 auto, 2 pre_restore and 8 pre_persist backups, then
// deletes the oldest automatic ones while they exceed the size budget. The
// newest "auto" backup counts in the budget but is never deleted for size,
// so a storage larger than the budget still has one daily backup. The
// backup named by budget_exempt (a safety copy just taken) is never deleted
// for size.
[[nodiscard]] base::Status prune_database_backups(const shell::AppHandle& app,
                                                  std::optional<std::string_view> budget_exempt = std::nullopt);
// A new "auto" backup when the newest is at least a day old.
[[nodiscard]] base::Result<std::optional<DatabaseBackupEntry>> ensure_daily_backup(const shell::AppHandle& app);
[[nodiscard]] base::Result<DatabaseRestoreResult> restore_database_backup_file(const shell::AppHandle& app,
                                                                               const std::string& backup_id,
                                                                               WorkProgress* progress = nullptr);
// Restores the live database from `source` (a backup or a snapshot): a
// private copy of it is checked, then a "pre_restore" backup of the live
// database is taken (the backup named `keep` survives its pruning), then
// that very copy is installed. Nothing is made or replaced when the check
// fails. Every writer of the storage waits from the safety backup until the
// copy is in place, so no write lands between them and is overwritten.
// `progress`, when given, hears each stage.
[[nodiscard]] base::Result<DatabaseRestoreResult> restore_database_from(const shell::AppHandle& app,
                                                                        const std::filesystem::path& source,
                                                                        std::string restored_id,
                                                                        std::optional<std::string_view> keep,
                                                                        WorkProgress* progress = nullptr);

// The rotating snapshots' folder inside the backups folder.
inline constexpr std::string_view kRotatingSnapshotsFolder = "rotating";
// Removes what killed writers of backups, snapshots and restores left in
// the backups folder and the snapshots' folder (their locked temporaries).
void clear_dead_backup_temporaries(const std::filesystem::path& backups_dir);

}  // namespace quorvane::storage

// JSON forms of the backup commands' answers; keys in written order.
namespace quorvane::codec {

template <>
struct Declaration<storage::DatabaseBackupEntry> {
    using R = storage::DatabaseBackupEntry;
    static constexpr auto value =
        record<R>("DatabaseBackupEntry", req("id", &R::id), req("kind", &R::kind), req("path", &R::path),
                  req("createdAt", &R::created_at), req("size", &R::size));
};

template <>
struct Declaration<storage::DatabaseRestoreResult> {
    using R = storage::DatabaseRestoreResult;
    static constexpr auto value = record<R>("DatabaseRestoreResult", req("restoredBackupId", &R::restored_backup_id),
                                            opt("safetyBackup", &R::safety_backup));
};

}  // namespace quorvane::codec
