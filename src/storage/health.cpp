/*
 * Looks at the database in two stages, a quick check of the file and then a search for its
 * projects table, and keeps the first problem found as text. The snapshots are listed whatever the
 * checks found.
 */
#include "storage/health.hpp"

#include "base/result.hpp"
#include "file/file_ops.hpp"
#include "storage/config.hpp"
#include "storage/path_text.hpp"
#include "storage/session.hpp"
#include "storage/sqlite_maintenance.hpp"

namespace quorvane::storage {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> inspect_projects_table(const fs::path& database) {
    auto db = open_maintenance_connection(database);
    if (!db) return db.error();
    auto tables =
        sqlite::first_integer(*db, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = 'projects'");
    if (!tables) return "Failed to inspect projects table: " + tables.error().text();
    // The count comes from sqlite_master, so a projects table without rows passes.
    if (*tables == 0) return "Database is readable but the projects table is missing";
    return std::nullopt;
}

}  // namespace

base::Result<DatabaseHealthReport> check_database_file_health(const shell::AppHandle& app) {
    RETURN_IF_ERROR(claim_storage_session(app));
    auto root = resolve_storage_root(app);
    RETURN_IF_ERROR(root);
    const fs::path database = *root / kDatabaseFileName;
    DatabaseHealthReport report;
    report.db_path = path_text(database);
    // When the metadata can't be read, both checks are skipped and the report ends with no error
    // and ok set to true.
    if (file::metadata_readable(database)) {
        if (auto checked = run_database_quick_check(database); !checked) report.error = checked.error();
        if (!report.error) report.error = inspect_projects_table(database);
    }
    auto snapshots = list_rotating_snapshots(app);
    RETURN_IF_ERROR(snapshots);
    report.snapshots = std::move(*snapshots);
    report.ok = !report.error.has_value();
    return report;
}

}  // namespace quorvane::storage
