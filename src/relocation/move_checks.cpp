#include "relocation/move_checks.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <system_error>
#include <vector>

#include "base/os_error.hpp"
#include "base/result.hpp"
#include "file/file_ops.hpp"
#include "file/regular_file_read.hpp"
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

// A link inside the storage may lead anywhere (a system folder, the whole
// disk, a folder above it), so the copy and the count never go through one.
bool is_link(const fs::path& path) {
    std::error_code ec;
    return fs::symlink_status(path, ec).type() == fs::file_type::symlink;
}

base::Status copy_file_into(const fs::path& from, int destination_fd, const std::string& name) {
    // Opened without following a link and without waiting on a FIFO: what is
    // copied is the regular file that was opened.
    auto source = file::open_regular_file(from);
    if (!source) return std::unexpected("Failed to copy file: " + source.error().text());
    auto target = file::open_regular_file_for_write_at(destination_fd, name, O_CREAT | O_TRUNC, source->mode & 0777);
    if (!target) return std::unexpected("Failed to copy file: " + target.error().text());
    if (auto copied = file::copy_descriptor(source->fd.get(), target->get()); !copied)
        return std::unexpected("Failed to copy file: " + copied.error().text());
    if (auto closed = target->close(); !closed) return std::unexpected("Failed to copy file: " + closed.error().text());
    return {};
}

base::Status copy_tree(const fs::path& source, const fs::path& destination, std::vector<fs::path>& skipped_links) {
    std::error_code ec;
    fs::create_directories(destination, ec);
    if (ec) return std::unexpected("Failed to create destination dir: " + base::os_error_text(ec));
    const file::FileDescriptor destination_fd(::open(destination.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (destination_fd.get() < 0)
        return std::unexpected("Failed to create destination dir: " + base::os_error_text(errno));
    fs::directory_iterator it(source, ec);
    if (ec) return std::unexpected("Failed to read source dir: " + base::os_error_text(ec));
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) return std::unexpected("Failed to read entry: " + base::os_error_text(ec));
        const fs::path from = it->path();
        const fs::file_type type = it->symlink_status(ec).type();
        if (ec) return std::unexpected("Failed to read entry: " + base::os_error_text(ec));
        if (type == fs::file_type::symlink) {
            skipped_links.push_back(from);
            continue;
        }
        if (type == fs::file_type::directory) {
            RETURN_IF_ERROR(copy_tree(from, destination / from.filename(), skipped_links));
            continue;
        }
        RETURN_IF_ERROR(copy_file_into(from, destination_fd.get(), from.filename().native()));
    }
    if (ec) return std::unexpected("Failed to read entry: " + base::os_error_text(ec));
    return {};
}

// Counts regular files, a link to one included; a link to a folder is not
// entered.
base::Result<std::uint64_t> count_tree(const fs::path& path) {
    std::error_code ec;
    if (is_link(path) || !fs::is_directory(path, ec)) return fs::is_regular_file(path, ec) ? 1 : 0;
    fs::directory_iterator it(path, ec);
    if (ec) return std::unexpected("Failed to read directory: " + base::os_error_text(ec));
    std::uint64_t count = 0;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) return std::unexpected("Failed to read directory entry: " + base::os_error_text(ec));
        auto inner = count_tree(it->path());
        if (!inner) return inner;
        count += *inner;
    }
    if (ec) return std::unexpected("Failed to read directory entry: " + base::os_error_text(ec));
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

base::Status copy_storage_tree(const fs::path& source, const fs::path& destination,
                               std::vector<fs::path>& skipped_links) {
    if (is_link(source)) {
        skipped_links.push_back(source);
        return {};
    }
    if (!file::metadata_readable(source)) return {};
    return copy_tree(source, destination, skipped_links);
}

std::vector<std::string> skipped_link_warnings(const std::vector<fs::path>& skipped_links) {
    constexpr std::size_t kNamed = 20;
    std::vector<std::string> warnings;
    for (std::size_t i = 0; i < skipped_links.size() && i < kNamed; ++i) {
        std::error_code ec;
        const fs::path leads_to = fs::read_symlink(skipped_links[i], ec);
        warnings.push_back("Symbolic link " + path_text(skipped_links[i]) + " -> " + path_text(leads_to) +
                           " was not copied: a move copies no links and nothing they lead to");
    }
    if (skipped_links.size() > kNamed)
        warnings.push_back(std::to_string(skipped_links.size() - kNamed) + " more symbolic links were not copied");
    return warnings;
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
    return count_tree(path);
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
