#pragma once
// The building blocks of a move of the storage root: which folders may take
// the storage, the recursive copy of one storage folder, and the comparison
// of the two roots after the copy.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "codec/record.hpp"
#include "log/targets.hpp"

namespace quorvane::shell {
class AppHandle;
}

namespace quorvane::relocation {

inline constexpr std::string_view kStorageLogTarget = log::targets::kCommandsStorage;

struct StorageMigrationValidation {
    std::int64_t source_project_count = 0;
    std::int64_t target_project_count = 0;
    std::uint64_t source_image_count = 0;
    std::uint64_t target_image_count = 0;
    std::uint64_t source_backup_count = 0;
    std::uint64_t target_backup_count = 0;
    std::uint64_t source_db_size = 0;
    std::uint64_t target_db_size = 0;
    std::vector<std::string> warnings;
    friend bool operator==(const StorageMigrationValidation&, const StorageMigrationValidation&) = default;
};

// Refuses a target that is the current root, lies inside it or contains it.
// Touches no file.
[[nodiscard]] base::Status check_storage_target_path(const std::filesystem::path& current,
                                                     const std::filesystem::path& target);

// Refuses to write into a root whose storage session another live instance
// holds: copying over its projects.db would pull the database from under it.
[[nodiscard]] base::Status ensure_storage_root_not_in_use(const shell::AppHandle& app,
                                                          const std::filesystem::path& root);

// Copies every file and folder below the source, replacing files of the same
// name; a missing source copies nothing. A symbolic link (the source itself
// too) is neither followed nor copied: it goes to `skipped_links`. A FIFO,
// device or socket fails the copy.
[[nodiscard]] base::Status copy_storage_tree(const std::filesystem::path& source,
                                             const std::filesystem::path& destination,
                                             std::vector<std::filesystem::path>& skipped_links);
// The report's warnings for the links a move did not copy: the first 20 by
// name and where they lead, then how many more.
[[nodiscard]] std::vector<std::string> skipped_link_warnings(const std::vector<std::filesystem::path>& skipped_links);

[[nodiscard]] base::Result<StorageMigrationValidation> validate_storage_migration(
    const std::filesystem::path& source_root, const std::filesystem::path& target_root);

[[nodiscard]] base::Result<std::int64_t> count_projects_in_database(const std::filesystem::path& database);
[[nodiscard]] base::Result<std::uint64_t> count_storage_media_files(const std::filesystem::path& root);
[[nodiscard]] base::Result<std::uint64_t> count_files_recursive(const std::filesystem::path& path);
[[nodiscard]] base::Result<std::uint64_t> count_files_in_directory(const std::filesystem::path& folder);

}  // namespace quorvane::relocation

namespace quorvane::codec {

template <>
struct Declaration<relocation::StorageMigrationValidation> {
    using R = relocation::StorageMigrationValidation;
    static constexpr auto value =
        record<R>("StorageMigrationValidation", req("sourceProjectCount", &R::source_project_count),
                  req("targetProjectCount", &R::target_project_count), req("sourceImageCount", &R::source_image_count),
                  req("targetImageCount", &R::target_image_count), req("sourceBackupCount", &R::source_backup_count),
                  req("targetBackupCount", &R::target_backup_count), req("sourceDbSize", &R::source_db_size),
                  req("targetDbSize", &R::target_db_size), req("warnings", &R::warnings));
};

}  // namespace quorvane::codec
