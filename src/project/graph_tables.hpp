#pragma once
// Reads and writes of the graph tables (project_nodes, project_edges,
// project_history_steps) and the graph columns of `projects`, on the
// caller's connection or transaction. Nothing here begins, commits or
// retries.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "codec/json.hpp"
#include "sqlite/sqlite.hpp"

namespace quorvane::project {

class StorageUris;

struct ProjectGraphMeta {
    std::int64_t persistence_version = 0;
    std::int64_t graph_revision = 0;
    friend bool operator==(const ProjectGraphMeta&, const ProjectGraphMeta&) = default;
};

// The two tables whose rows carry a sort index; the name goes into the SQL
// text, so it comes from this fixed list only.
enum class GraphTable { Nodes, Edges };

// None when the project has no row.
// Error: "Failed to load project graph metadata: " + the cause.
[[nodiscard]] base::Result<std::optional<ProjectGraphMeta>> load_project_graph_meta(sqlite::Database& db,
                                                                                    std::string_view project_id);
// Error: "Failed to count project graph nodes: " + the cause.
[[nodiscard]] base::Result<std::int64_t> count_project_graph_nodes(sqlite::Database& db, std::string_view project_id);
// The highest sort index of the project's rows in the table, -1 without rows.
// Error: "Failed to read project graph sort index: " + the cause.
[[nodiscard]] base::Result<std::int64_t> next_graph_sort_index(sqlite::Database& db, GraphTable table,
                                                               std::string_view project_id);

// Single-row reads; the database's own error comes back unchanged and the
// caller words it. None where "no row" is an answer of its own.
sqlite::DbResult<std::optional<std::int64_t>> query_project_node_sort_index(sqlite::Database& db,
                                                                            std::string_view project_id,
                                                                            std::string_view node_id);
sqlite::DbResult<std::optional<std::int64_t>> query_project_edge_sort_index(sqlite::Database& db,
                                                                            std::string_view project_id,
                                                                            std::string_view edge_id);
// Edges of which an endpoint finds no node row of the project; a NULL
// endpoint counts.
sqlite::DbResult<std::int64_t> count_orphan_project_edges(sqlite::Database& db, std::string_view project_id);
sqlite::DbResult<std::int64_t> count_orphan_edges_for_consistency(sqlite::Database& db, std::string_view project_id);
// The same count as one statement joining the node rows twice; slower on
// large graphs, kept as the statement of record.
sqlite::DbResult<std::int64_t> count_orphan_project_edges_by_join(sqlite::Database& db, std::string_view project_id);
sqlite::DbResult<std::int64_t> read_graph_revision_for_patch(sqlite::Database& db, std::string_view project_id);
sqlite::DbResult<std::int64_t> read_graph_revision_for_snapshot(sqlite::Database& db, std::string_view project_id);
sqlite::DbResult<std::optional<std::int64_t>> read_stored_node_count_for_consistency(sqlite::Database& db,
                                                                                     std::string_view project_id);
sqlite::DbResult<std::int64_t> count_graph_nodes_for_consistency(sqlite::Database& db, std::string_view project_id);
sqlite::DbResult<std::optional<std::string>> read_project_index_state_value(sqlite::Database& db, std::string_view key);
sqlite::DbResult<std::string> read_project_edges_json_for_sync(sqlite::Database& db, std::string_view project_id);

struct ProjectMediaSnapshotRow {
    std::int64_t node_count = 0;
    std::string nodes_json;
    std::string history_json;
};
sqlite::DbResult<std::optional<ProjectMediaSnapshotRow>> query_project_media_snapshot_row(sqlite::Database& db,
                                                                                          std::string_view project_id);

// One node (edge) row keyed by the "id" string of its JSON, then its
// reference sources replaced. Errors: "Project graph node is missing id",
// "Failed to serialize project graph node: ", "Failed to upsert project
// graph node: " (edges alike) and those of the reference collection.
[[nodiscard]] base::Status upsert_project_graph_node_row(const StorageUris& uris, const sqlite::Writer& db,
                                                         std::string_view project_id, const codec::Json& node,
                                                         std::int64_t sort_index, std::int64_t updated_at);
[[nodiscard]] base::Status upsert_project_graph_edge_row(const StorageUris& uris, const sqlite::Writer& db,
                                                         std::string_view project_id, const codec::Json& edge,
                                                         std::int64_t sort_index, std::int64_t updated_at);

// The history document rebuilt from the step rows: {"future":[...],"past":[...]}.
[[nodiscard]] base::Result<std::string> load_project_history_from_steps(sqlite::Database& db,
                                                                        std::string_view project_id);
[[nodiscard]] inline base::Result<std::string> load_project_graph_history(sqlite::Database& db,
                                                                          std::string_view project_id) {
    return load_project_history_from_steps(db, project_id);
}

struct ProjectGraphTexts {
    std::string nodes_json;
    std::string edges_json;
};
// The stored node and edge documents as two compact arrays, rows ordered by
// sort index then id.
[[nodiscard]] base::Result<ProjectGraphTexts> load_project_graph_tables(sqlite::Database& db,
                                                                        std::string_view project_id);

struct ProjectGraphAndHistory {
    std::string nodes_json;
    std::string edges_json;
    std::string history_json;
};
[[nodiscard]] base::Result<ProjectGraphAndHistory> load_project_graph_and_history(sqlite::Database& db,
                                                                                  std::string_view project_id);

// The nodes document's pool when it has strings, else the history's.
[[nodiscard]] base::Result<std::vector<std::string>> parse_project_image_pools(std::string_view nodes_json,
                                                                               std::string_view history_json);

}  // namespace quorvane::project
