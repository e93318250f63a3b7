#pragma once
// Moving a project whose graph lives only in its JSON columns onto the graph
// tables, and the alias repair of stored media paths that runs before.
#include <expected>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "project/record.hpp"
#include "sqlite/sqlite.hpp"

namespace quorvane::shell {
class AppHandle;
}

namespace quorvane::project {

// True when the project's graph is in the tables (already, or now), false
// when the project has no row. A version-1 project gets a "pre_persist"
// backup (a failure is only logged), its media aliases repaired and its
// tables replaced in one IMMEDIATE transaction that reads the version again,
// so two upgrades racing on one project replace its tables once.
[[nodiscard]] base::Result<bool> ensure_project_graph_persistence(const shell::AppHandle& app, sqlite::Database& db,
                                                                  std::string_view project_id);

// Re-points media paths of the record that name no existing file; what
// changed is stored in a transaction of its own and put into the record.
[[nodiscard]] base::Result<bool> repair_project_storage_aliases(sqlite::Database& db, const shell::AppHandle& app,
                                                                ProjectRecord& record);

// Writes both JSON columns and rebuilds the project's aggregate references
// from them, in the caller's transaction.
[[nodiscard]] base::Status update_project_payload_json(const sqlite::Writer& db, std::string_view project_id,
                                                       std::string_view nodes_json, std::string_view history_json);

}  // namespace quorvane::project
