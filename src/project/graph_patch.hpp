#pragma once
// The graph patch: the difference the page sends after a canvas edit, and
// its application to one project in a single transaction that raises the
// graph revision by one.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "codec/record.hpp"
#include "project/graph_patch_records.hpp"

namespace quorvane::shell {
class AppHandle;
}

namespace quorvane::project {

struct ProjectGraphPatch {
    std::string project_id;
    std::vector<ProjectGraphNodePatch> upsert_nodes;
    std::vector<std::string> delete_node_ids;
    std::vector<ProjectGraphEdgePatch> upsert_edges;
    std::vector<std::string> delete_edge_ids;
    std::optional<std::string> viewport_json;
    std::optional<ProjectGraphHistoryPatch> history;
    std::optional<ProjectGraphMetaPatch> meta;
    std::int64_t updated_at = 0;
    friend bool operator==(const ProjectGraphPatch&, const ProjectGraphPatch&) = default;
};

// The answer of a patch and of a whole-graph snapshot.
struct ProjectGraphWriteResult {
    std::string project_id;
    std::int64_t graph_revision = 0;
    std::int64_t node_count = 0;
    friend bool operator==(const ProjectGraphWriteResult&, const ProjectGraphWriteResult&) = default;
};

// Claims the storage session, passes the edit-session gate, opens the
// database, moves a version-1 project onto the tables, then applies the
// patch in one IMMEDIATE transaction: deletions, node and edge upserts (new
// rows numbered after the highest index left), history, viewport, settings,
// the orphan-edge check over the whole project, the roll-up, and the stamp.
[[nodiscard]] base::Result<ProjectGraphWriteResult> apply_graph_patch_transaction(
    const shell::AppHandle& app, const ProjectGraphPatch& patch, const std::optional<std::string>& window_label);

}  // namespace quorvane::project

namespace quorvane::codec {

template <>
struct Declaration<project::ProjectGraphPatch> {
    using R = project::ProjectGraphPatch;
    static constexpr auto value =
        record<R>("ProjectGraphPatch", req("projectId", &R::project_id), dflt("upsertNodes", &R::upsert_nodes),
                  dflt("deleteNodeIds", &R::delete_node_ids), dflt("upsertEdges", &R::upsert_edges),
                  dflt("deleteEdgeIds", &R::delete_edge_ids), dflt("viewportJson", &R::viewport_json),
                  dflt("history", &R::history), dflt("meta", &R::meta), req("updatedAt", &R::updated_at));
};

template <>
struct Declaration<project::ProjectGraphWriteResult> {
    using R = project::ProjectGraphWriteResult;
    static constexpr auto value = record<R>("ProjectGraphWriteResult", req("projectId", &R::project_id),
                                            req("graphRevision", &R::graph_revision), req("nodeCount", &R::node_count));
};

}  // namespace quorvane::codec
