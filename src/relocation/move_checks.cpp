#include "relocation/move_checks.hpp"

#include <algorithm>
#include <memory>
#include <system_error>
#include <vector>

#include "base/os_error.hpp"
#include "base/result.hpp"
#include "file/file_ops.hpp"
#include "log/log.hpp"
#include "sqlite/statements.hpp"
#include "storage/path_text.hpp"
#include "storage/session.hpp"
#include "storage/sqlite_maintenance.hpp"

namespace quorvane::relocation {

namespace fs = std::filesystem;
using base::os_error_text;
using storage::path_text;

namespace {

// A target spelled with "." or ".." components is judged by where it really
// points too; by text alone "/data/x/../store/images" would pass beside
// "/data/store" and the copy would recurse into itself.
bool lies_in(const fs::path& path, const fs::path& base) {
    return storage::is_same_or_inside_storage_path(path, base) ||
           storage::is_same_or_inside_storage_path(path.lexically_normal(), base.lexically_normal());
}

base::Result<std::int64_t> count_query(sqlite::Database& db, std::string_view sql, const std::string& prefix) {
    auto count = sqlite::first_integer(db, sql);
    if (!count) return sqlite::fail_with(prefix, count.error());
    return *count;
}

std::uint64_t file_length_or_zero(const fs::path& path) {
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    return ec ? 0 : static_cast<std::uint64_t>(size);
}

// Folders are entered through links, so a link to one of its own parents
// would recurse without end; such a link is left out (its content is reached
// through the real folder anyway).
bool enters_loop(const fs::path& dir, std::vector<fs::path>& ancestors) {
    std::error_code ec;
    const fs::path real = fs::canonical(dir, ec);
    if (ec) return false;
    if (std::find(ancestors.begin(), ancestors.end(), real) != ancestors.end()) {
        log::warn(kStorageLogTarget, "skipped {}: a link back into a folder above it", path_text(dir));
        return true;
    }
    ancestors.push_back(real);
    return false;
}

base::Status copy_tree(const fs::path& source, const fs::path& destination, std::vector<fs::path>& ancestors) {
    if (!file::metadata_readable(source)) return {};
    if (enters_loop(source, ancestors)) return {};
    std::error_code ec;
    fs::create_directories(destination, ec);
    if (ec) return std::unexpected("Failed to create destination dir: " + base::os_error_text(ec));
    fs::directory_iterator it(source, ec);
    if (ec) return std::unexpected("Failed to read source dir: " + base::os_error_text(ec));
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) return std::unexpected("Failed to read entry: " + base::os_error_text(ec));
        const fs::path from = it->path();
        const fs::path to = destination / from.filename();
        if (fs::is_directory(from, ec)) {
            RETURN_IF_ERROR(copy_tree(from, to, ancestors));
            continue;
        }
        fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
        if (ec) return std::unexpected("Failed to copy file: " + base::os_error_text(ec));
    }
    if (ec) return std::unexpected("Failed to read entry: " + base::os_error_text(ec));
    ancestors.pop_back();
    return {};
}

base::Result<std::uint64_t> count_tree(const fs::path& path, std::vector<fs::path>& ancestors) {
    std::error_code ec;
    if (!fs::exists(path, ec)) return 0;
    if (fs::is_regular_file(path, ec)) return 1;
    if (enters_loop(path, ancestors)) return 0;
    fs::directory_iterator it(path, ec);
    if (ec) return std::unexpected("Failed to read directory: " + base::os_error_text(ec));
    std::uint64_t count = 0;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) return std::unexpected("Failed to read directory entry: " + base::os_error_text(ec));
        if (fs::is_directory(it->path(), ec)) {
            auto inner = count_tree(it->path(), ancestors);
            if (!inner) return inner;
            count += *inner;
            continue;
        }
        if (fs::is_regular_file(it->path(), ec)) ++count;
    }
    if (ec) return std::unexpected("Failed to read directory entry: " + base::os_error_text(ec));
    ancestors.pop_back();
    return count;
}

}  // namespace

base::Status check_storage_target_path(const fs::path& current, const fs::path& target) {
    if (lies_in(target, current)) {
        return std::unexpected("Target storage path cannot be the current storage path or inside it. Current: " +
                               path_text(current) + " Target: " + path_text(target));
    }
    if (lies_in(current, target)) {
        return std::unexpected("Target storage path cannot contain the current storage path. Current: " +
                               path_text(current) + " Target: " + path_text(target));
    }
    return {};
}

base::Status ensure_storage_root_not_in_use(const shell::AppHandle& app, const fs::path& root) {
    if (!file::metadata_readable(root / storage::kSessionFileName)) return {};
    auto status = storage::inspect_storage_session_file(app, root);
    RETURN_IF_ERROR(status);
    if (!status->active) return {};
    std::string owner = "unknown owner";
    if (status->owner_process_id) {
        owner = "process id " + std::to_string(*status->owner_process_id);
    } else if (status->owner_machine_id && !status->owner_machine_id->empty()) {
        owner = *status->owner_machine_id;
    }
    return std::unexpected("Storage is active in another app instance (" + owner + "). Writes are blocked for " +
                           status->current_path + ".");
}

base::Status copy_storage_tree(const fs::path& source, const fs::path& destination) {
    std::vector<fs::path> ancestors;
    return copy_tree(source, destination, ancestors);
}

base::Result<std::int64_t> count_projects_in_database(const fs::path& database) {
    if (!file::metadata_readable(database)) return 0;
    auto db = storage::open_maintenance_connection(database);
    RETURN_IF_ERROR(db);
    auto tables = count_query(*db, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = 'projects'",
                              "Failed to inspect projects table in " + path_text(database) + ": ");
    if (!tables) return tables;
    if (*tables == 0) return 0;
    return count_query(*db, "SELECT COUNT(*) FROM projects",
                       "Failed to count projects in " + path_text(database) + ": ");
}

base::Result<std::uint64_t> count_files_recursive(const fs::path& path) {
    std::vector<fs::path> ancestors;
    return count_tree(path, ancestors);
}

base::Result<std::uint64_t> count_storage_media_files(const fs::path& root) {
    std::uint64_t total = 0;
    for (const char* folder : {"images", "projects", "shared"}) {
        auto count = count_files_recursive(root / folder);
        if (!count) return count;
        total += *count;
    }
    return total;
}

base::Result<std::uint64_t> count_files_in_directory(const fs::path& folder) {
    std::error_code ec;
    if (!fs::exists(folder, ec)) return 0;
    fs::directory_iterator it(folder, ec);
    if (ec) return std::unexpected("Failed to read directory: " + base::os_error_text(ec));
    std::uint64_t count = 0;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) return std::unexpected("Failed to read directory entry: " + base::os_error_text(ec));
        // The entry's own type: a link to a file is not counted.
        if (it->symlink_status(ec).type() == fs::file_type::regular) ++count;
    }
    if (ec) return std::unexpected("Failed to read directory entry: " + base::os_error_text(ec));
    return count;
}

base::Result<StorageMigrationValidation> validate_storage_migration(const fs::path& source_root,
                                                                    const fs::path& target_root) {
    StorageMigrationValidation v;
    const fs::path source_db = source_root / "projects.db";
    const fs::path target_db = target_root / "projects.db";
    auto source_projects = count_projects_in_database(source_db);
    RETURN_IF_ERROR(source_projects);
    auto target_projects = count_projects_in_database(target_db);
    RETURN_IF_ERROR(target_projects);
    auto source_images = count_storage_media_files(source_root);
    RETURN_IF_ERROR(source_images);
    auto target_images = count_storage_media_files(target_root);
    RETURN_IF_ERROR(target_images);
    auto source_backups = count_files_in_directory(source_root / "backups" / "db");
    RETURN_IF_ERROR(source_backups);
    auto target_backups = count_files_in_directory(target_root / "backups" / "db");
    RETURN_IF_ERROR(target_backups);
    v.source_project_count = *source_projects;
    v.target_project_count = *target_projects;
    v.source_image_count = *source_images;
    v.target_image_count = *target_images;
    v.source_backup_count = *source_backups;
    v.target_backup_count = *target_backups;
    v.source_db_size = file_length_or_zero(source_db);
    v.target_db_size = file_length_or_zero(target_db);
    if (v.target_project_count < v.source_project_count) {
        return std::unexpected("Migration validation failed: target project count " +
                               std::to_string(v.target_project_count) + " is smaller than source " +
                               std::to_string(v.source_project_count));
    }
    if (v.source_db_size != 0 && v.target_db_size == 0)
        return std::unexpected(std::string("Migration validation failed: target database is empty"));
    if (v.target_image_count < v.source_image_count) {
        v.warnings.push_back("Target images count " + std::to_string(v.target_image_count) +
                             " is smaller than source " + std::to_string(v.source_image_count));
    }
    if (v.target_backup_count < v.source_backup_count) {
        v.warnings.push_back("Target backup count " + std::to_string(v.target_backup_count) +
                             " is smaller than source " + std::to_string(v.source_backup_count));
    }
    return v;
}

}  // namespace quorvane::relocation
