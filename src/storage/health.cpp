#include "storage/health.hpp"

#include "base/result.hpp"
#include "storage/config.hpp"
#include "storage/file_ops.hpp"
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
    if (*tables == 0) return "Database is readable but the projects table is missing";
    return std::nullopt;
}

}  // namespace

base::Result<DatabaseHealthReport> check_database_file_health(const shell::AppHandle& app) {
    if (auto claimed = claim_storage_session(app); !claimed) return std::unexpected(claimed.error());
    auto root = resolve_storage_root(app);
    if (!root) return std::unexpected(root.error());
    const fs::path database = *root / kDatabaseFileName;
    DatabaseHealthReport report;
    report.db_path = path_text(database);
    if (metadata_readable(database)) {
        if (auto checked = run_database_quick_check(database); !checked) report.error = checked.error();
        if (!report.error) report.error = inspect_projects_table(database);
    }
    auto snapshots = list_rotating_snapshots(app);
    if (!snapshots) return std::unexpected(snapshots.error());
    report.snapshots = std::move(*snapshots);
    report.ok = !report.error.has_value();
    return report;
}

}  // namespace quorvane::storage
