#pragma once
// The stamp of a graph patch, kept in a small row beside the project's row.
//
// Every patch raises the project's graph revision and writes its updated_at
// and node count. Stored in the projects row, that makes SQLite rewrite the
// whole row, which also holds the graph backup: megabytes for a large
// project, on every canvas edit. So a patch writes its stamp into
// project_graph_stamps instead, and every reader of those columns takes the
// stamp's value when the project has one (the backup is then dirty). Any
// other write of those columns first folds the stamp into the projects row,
// which it rewrites anyway, so that its own statement works on current
// values. Deleting a project deletes its stamp, and every write that may
// insert a project row folds first, so no stamp outlives its row; a stamped
// project is at persistence version 2, which readers rely on.
#include <cstdint>
#include <optional>
#include <string_view>

#include "sqlite/sqlite.hpp"

namespace quorvane::project {

// A project's graph revision and node count as readers see them: the
// stamp's when it has one. Bound: ?1 the project id.
inline constexpr std::string_view kStampedGraphRevisionSql =
    "SELECT COALESCE(stamp.graph_revision, projects.graph_revision) AS graph_revision FROM projects "
    "LEFT JOIN project_graph_stamps stamp ON stamp.project_id = projects.id WHERE id = ?1";
inline constexpr std::string_view kStampedNodeCountSql =
    "SELECT COALESCE(stamp.node_count, projects.node_count) AS node_count FROM projects "
    "LEFT JOIN project_graph_stamps stamp ON stamp.project_id = projects.id WHERE id = ?1";

// Inside the caller's write transaction: writes the patch's stamp and
// answers the new revision, or none when the project has no row at
// persistence version 2 (the caller then stamps the projects row itself).
sqlite::DbResult<std::optional<std::int64_t>> stamp_project_graph(const sqlite::Writer& db, std::string_view project_id,
                                                                  std::int64_t updated_at, std::int64_t node_count);

// Inside the caller's write transaction: moves the project's stamp, if any,
// into its projects row.
sqlite::DbResult<void> fold_project_graph_stamp(const sqlite::Writer& db, std::string_view project_id);

}  // namespace quorvane::project
