#pragma once
// Changing which folder is the storage root: a move copies the storage into
// a new folder, a reset moves it back to the default root, an adoption
// switches to a folder that already holds a storage. None of them deletes,
// empties or renames the folder that is left.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "codec/record.hpp"
#include "relocation/move_checks.hpp"
#include "storage/backups.hpp"
#include "storage/config.hpp"
#include "storage/work_progress.hpp"

namespace quorvane::shell {
class AppHandle;
}

namespace quorvane::relocation {

struct StorageMigrationReport {
    std::string current_path;
    std::string target_path;
    StorageMigrationValidation validation;
};

struct StorageAdoptionReport {
    std::string previous_path;
    std::string adopted_path;
    std::optional<storage::DatabaseBackupEntry> safety_backup;
};

// `progress`, when given, hears each stage of the move.
[[nodiscard]] base::Result<StorageMigrationReport> migrate_storage_root(const shell::AppHandle& app,
                                                                        std::string_view new_path, bool delete_old,
                                                                        storage::WorkProgress* progress = nullptr);
[[nodiscard]] base::Result<StorageMigrationReport> reset_storage_root_to_default(const shell::AppHandle& app,
                                                                                 bool delete_custom);
[[nodiscard]] base::Result<StorageAdoptionReport> adopt_storage_root(const shell::AppHandle& app,
                                                                     std::string_view new_path);

// A request to remove the old folder only earns a warning.
void note_preserved_storage_root(StorageMigrationValidation& validation, bool requested,
                                 const std::filesystem::path& old_root);
// Appends the root that is left to `legacyPaths` unless it is the custom path
// or listed already (ASCII letters compared without case).
void remember_legacy_storage_root(storage::StorageConfig& config, const std::filesystem::path& root);

}  // namespace quorvane::relocation

namespace quorvane::codec {

template <>
struct Declaration<relocation::StorageMigrationReport> {
    using R = relocation::StorageMigrationReport;
    static constexpr auto value = record<R>("StorageMigrationReport", req("currentPath", &R::current_path),
                                            req("targetPath", &R::target_path), req("validation", &R::validation));
};

template <>
struct Declaration<relocation::StorageAdoptionReport> {
    using R = relocation::StorageAdoptionReport;
    static constexpr auto value =
        record<R>("StorageAdoptionReport", req("previousPath", &R::previous_path), req("adoptedPath", &R::adopted_path),
                  opt("safetyBackup", &R::safety_backup));
};

}  // namespace quorvane::codec
