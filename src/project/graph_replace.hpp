#pragma once
// Whole-graph replacement: every graph row of one project rebuilt from the
// JSON texts of a record, inside the caller's transaction.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "project/record.hpp"
#include "sqlite/sqlite.hpp"

namespace quorvane::shell {
class AppHandle;
}

namespace quorvane::project {

class StorageUris;

// Deletes the project's node, edge, history and reference-source rows, then
// writes the record's nodes (image-pool markers expanded), its edges, its
// history steps and the roll-up, and stamps the project row: persistence
// version 2, revision + 1, backup clean. Edges whose two endpoints are not
// nodes of this graph are left out with a warning: stored, such an edge would
// make every later graph patch of the project fail.
[[nodiscard]] base::Status replace_project_graph_tables(const StorageUris& uris, const sqlite::Writer& db,
                                                        const ProjectRecord& record, std::int64_t time);

// The same from texts alone; without an edges text the stored edges_json is
// used. Error: "Failed to read project edges for graph sync: " + the cause.
[[nodiscard]] base::Status sync_project_graph_from_json(const StorageUris& uris, const sqlite::Writer& db,
                                                        std::string_view project_id, std::string_view nodes_json,
                                                        const std::optional<std::string>& edges_json,
                                                        std::string_view history_json, std::int64_t time);

// The same with the storage root looked up from the application.
[[nodiscard]] base::Status replace_project_graph_tables(const shell::AppHandle& app, const sqlite::Writer& db,
                                                        const ProjectRecord& record, std::int64_t time);
[[nodiscard]] base::Status sync_project_graph_from_json(const shell::AppHandle& app, const sqlite::Writer& db,
                                                        std::string_view project_id, std::string_view nodes_json,
                                                        const std::optional<std::string>& edges_json,
                                                        std::string_view history_json, std::int64_t time);

}  // namespace quorvane::project
