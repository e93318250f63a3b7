#include "project/graph_stamps.hpp"

#include "sqlite/statements.hpp"

namespace quorvane::project {
namespace {

// A project with a stamp is at version 2 (only such a project is stamped,
// and nothing lowers the version), so its version is read only when it has
// none: the version lies behind the graph backup in the row.
constexpr std::string_view kStampSql =
    "INSERT INTO project_graph_stamps (project_id, updated_at, node_count, graph_revision, graph_updated_at) "
    "SELECT projects.id, ?2, ?3, COALESCE(stamp.graph_revision, projects.graph_revision) + 1, ?2 FROM projects "
    "LEFT JOIN project_graph_stamps stamp ON stamp.project_id = projects.id "
    "WHERE projects.id = ?1 AND (stamp.project_id IS NOT NULL OR projects.persistence_version = 2) "
    "ON CONFLICT(project_id) DO UPDATE SET updated_at = excluded.updated_at, node_count = excluded.node_count, "
    "graph_revision = excluded.graph_revision, graph_updated_at = excluded.graph_updated_at "
    "RETURNING graph_revision";

// What the patch's own update of the row would have written.
constexpr std::string_view kFoldSql =
    "UPDATE projects SET updated_at = stamp.updated_at, node_count = stamp.node_count, persistence_version = 2, "
    "graph_revision = stamp.graph_revision, graph_updated_at = stamp.graph_updated_at, graph_backup_dirty = 1 "
    "FROM project_graph_stamps stamp WHERE stamp.project_id = projects.id AND projects.id = ?1";

}  // namespace

sqlite::DbResult<std::optional<std::int64_t>> stamp_project_graph(const sqlite::Writer& db, std::string_view project_id,
                                                                  std::int64_t updated_at, std::int64_t node_count) {
    ASSIGN_OR_RETURN(auto statement, sqlite::prepare_write(db, kStampSql, project_id, updated_at, node_count));
    ASSIGN_OR_RETURN(const bool stamped, statement.step());
    if (!stamped) return std::optional<std::int64_t>();
    ASSIGN_OR_RETURN(const std::int64_t revision, statement.integer(0));
    return revision;
}

sqlite::DbResult<void> fold_project_graph_stamp(const sqlite::Writer& db, std::string_view project_id) {
    ASSIGN_OR_RETURN(
        const std::int64_t stamped,
        sqlite::first_integer(db, "SELECT COUNT(*) FROM project_graph_stamps WHERE project_id = ?1", project_id));
    if (stamped == 0) return {};
    ASSIGN_OR_RETURN(auto fold, sqlite::prepare_write(db, kFoldSql, project_id));
    RETURN_IF_ERROR(fold.run());
    ASSIGN_OR_RETURN(auto drop,
                     sqlite::prepare_write(db, "DELETE FROM project_graph_stamps WHERE project_id = ?1", project_id));
    return drop.run();
}

}  // namespace quorvane::project
