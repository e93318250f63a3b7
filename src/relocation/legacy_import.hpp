#pragma once
// Projects of the older layout, one folder per project under the
// application data folder's "projects" with a small project.db each, brought
// into projects.db once. The legacy files are only read.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "base/result.hpp"
#include "sqlite/sqlite.hpp"

namespace quorvane::shell {
class AppHandle;
}

namespace quorvane::relocation {

struct LegacyProjectPayload {
    std::string legacy_id;
    std::filesystem::path source_dir;
    std::string nodes_json;
    std::string edges_json;
    std::string viewport_json;
    std::string history_json;
    std::int64_t node_count = 0;
};

// True when at least one project was imported by this run.
[[nodiscard]] base::Result<bool> import_legacy_projects(sqlite::Database& db, const shell::AppHandle& app);

[[nodiscard]] base::Result<bool> project_id_exists(sqlite::Database& db, std::string_view project_id);

// The first 8 Unicode scalar values of the id (all of it when shorter).
std::string legacy_id_short_form(std::string_view legacy_id);

}  // namespace quorvane::relocation
