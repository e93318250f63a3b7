/*
 * Rebuilds all graph rows of one project from the JSON texts in a ProjectRecord. Old rows are
 * cleared, nodes are written, and the node ids written decide which edges are kept. History steps
 * follow, then the reference roll-up, which needs the source rows of everything before it. Marking
 * the project as version 2 comes last. Nothing here opens a transaction, so the caller must supply
 * one, or a failure midway would leave the project with its old rows gone.
 */
#include "project/graph_replace.hpp"

#include <unordered_set>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/result.hpp"
#include "codec/codec.hpp"
#include "log/log.hpp"
#include "project/database.hpp"
#include "project/graph_history.hpp"
#include "project/graph_refs.hpp"
#include "project/graph_stamps.hpp"
#include "project/graph_tables.hpp"
#include "project/media_fields.hpp"
#include "project/refs.hpp"
#include "sqlite/statements.hpp"

namespace quorvane::project {
namespace {

struct ClearStep {
    std::string_view sql;
    std::string_view prefix;
};

// The per-project tables project_image_refs and project_asset_refs are not listed, because
// rebuild_project_ref_tables removes their stale rows later.
constexpr ClearStep kClearSteps[] = {
    {"DELETE FROM project_nodes WHERE project_id = ?1", "Failed to clear project graph nodes: "},
    {"DELETE FROM project_edges WHERE project_id = ?1", "Failed to clear project graph edges: "},
    {"DELETE FROM project_history_steps WHERE project_id = ?1", "Failed to clear project graph history: "},
    {"DELETE FROM project_image_ref_sources WHERE project_id = ?1", "Failed to clear project graph image refs: "},
    {"DELETE FROM project_asset_ref_sources WHERE project_id = ?1", "Failed to clear project graph asset refs: "},
};

// Answers null for a non-object, a missing key or a value that is not a string. The pointer leads
// into the given value and is valid only as long as that value is.
const codec::Json* string_member(const codec::Json& value, std::string_view key) {
    if (!value.is_object()) return nullptr;
    auto found = value.find(key);
    return found != value.end() && found->is_string() ? &*found : nullptr;
}

// Writes the node rows and answers the ids written.
base::Result<std::unordered_set<std::string>> write_nodes(const StorageUris& uris, const sqlite::Writer& db,
                                                          const ProjectRecord& record, std::int64_t time) {
    auto document = codec::parse_json(record.nodes_json);
    if (!document)
        return std::unexpected("Failed to parse project nodes json for graph storage: " + document.error().text());
    // Two shapes are accepted: a bare array of nodes, or an object with a "nodes" array and
    // possibly an image pool. Any other valid JSON counts as having no nodes, so the project ends
    // up without node rows.
    std::vector<std::string> pool;
    codec::Json* nodes = nullptr;
    if (document->is_array()) {
        nodes = &*document;
    } else if (document->is_object()) {
        pool = image_pool_of(*document);
        auto found = document->find("nodes");
        if (found != document->end() && found->is_array()) nodes = &*found;
    }
    std::unordered_set<std::string> ids;
    if (!nodes) return ids;
    std::int64_t index = 0;
    for (auto& node : *nodes) {
        // Markers are expanded before the row is written, because collect_graph_media_refs does
        // not resolve them. Only "data" is expanded.
        if (!pool.empty() && node.is_object()) {
            auto data = node.find("data");
            if (data != node.end() && data->is_object()) expand_image_ref_markers(*data, pool);
        }
        RETURN_IF_ERROR(upsert_project_graph_node_row(uris, db, record.id, node, index++, time));
        // The id is dereferenced without a check, which relies on the row writer above having
        // refused a node that has no text id. Repeated ids collapse into one entry of the set.
        ids.insert(string_member(node, "id")->get<std::string>());
    }
    return ids;
}

base::Status write_edges(const StorageUris& uris, const sqlite::Writer& db, const ProjectRecord& record,
                         const std::unordered_set<std::string>& node_ids, std::int64_t time) {
    auto edges = codec::from_text<std::vector<codec::Json>>(record.edges_json);
    if (!edges) return std::unexpected("Failed to parse project edges for graph migration: " + edges.error().text());
    std::vector<std::string> dropped;
    // The index counts dropped edges too. If the second of three edges is dangling, the others are
    // stored at 0 and 2: their order is kept, with a gap.
    std::int64_t index = -1;
    for (const auto& edge : *edges) {
        ++index;
        const codec::Json* source = string_member(edge, "source");
        const codec::Json* target = string_member(edge, "target");
        // Both ends must be among the node ids just written. Storing an edge that fails this would
        // make the consistency check report an orphan and refuse the graph.
        const bool attached = source && target && node_ids.contains(source->get_ref<const std::string&>()) &&
                              node_ids.contains(target->get_ref<const std::string&>());
        if (!attached && string_member(edge, "id")) {
            dropped.push_back(string_member(edge, "id")->get<std::string>());
            continue;
        }
        // An edge without an id fails in the row writer, as before.
        RETURN_IF_ERROR(upsert_project_graph_edge_row(uris, db, record.id, edge, index, time));
    }
    if (!dropped.empty())
        log::warn(kProjectLogTarget, "dropped {} dangling edge(s) of project {}: {}", dropped.size(), record.id,
                  fmt::join(dropped, ", "));
    return {};
}

}  // namespace

base::Status replace_project_graph_tables(const StorageUris& uris, const sqlite::Writer& db,
                                          const ProjectRecord& record, std::int64_t time) {
    for (const ClearStep& step : kClearSteps) {
        RETURN_IF_ERROR(run_statement(db, step.sql, step.prefix, record.id));
    }
    // Nodes go before edges because write_edges needs the ids that were really written.
    auto node_ids = write_nodes(uris, db, record, time);
    RETURN_IF_ERROR(node_ids);
    RETURN_IF_ERROR(write_edges(uris, db, record, *node_ids, time));
    RETURN_IF_ERROR(replace_project_history_steps(uris, db, record.id, record.history_json, time));
    RETURN_IF_ERROR(rebuild_project_ref_tables(db, record.id));
    // The count of stored rows: two elements with one id are one row, and a
    // count of elements would fail the next consistency check.
    auto node_count = count_project_graph_nodes(db, record.id);
    RETURN_IF_ERROR(node_count);
    constexpr std::string_view prefix = "Failed to mark project graph migration complete: ";
    if (auto folded = fold_project_graph_stamp(db, record.id); !folded)
        return sqlite::fail_with(prefix, folded.error());
    // Set only after all rows are in place, since version 2 is what lets read_project_graph_record
    // use the tables. A revision of 7 becomes 8. ?2 fills both time columns, so graph and backup
    // carry the same time and the dirty flag is cleared.
    return run_statement(
        db,
        "UPDATE projects SET persistence_version = 2, graph_revision = graph_revision + 1, graph_updated_at = ?2, "
        "graph_backup_updated_at = ?2, graph_backup_dirty = 0, node_count = ?3 WHERE id = ?1",
        prefix, record.id, time, *node_count);
}

base::Status sync_project_graph_from_json(const StorageUris& uris, const sqlite::Writer& db,
                                          std::string_view project_id, std::string_view nodes_json,
                                          const std::optional<std::string>& edges_json, std::string_view history_json,
                                          std::int64_t time) {
    // Only the id and the nodes, edges and history texts are used by the replacement below. The
    // remaining fields just complete the record and are not written to the project row.
    ProjectRecord record;
    record.id = std::string(project_id);
    record.project_type = "storyboard";
    record.cover_mode = "auto";
    record.cover_topology_json = R"({"edges":[],"nodes":[]})";
    record.nodes_json = std::string(nodes_json);
    record.history_json = std::string(history_json);
    record.viewport_json = "{}";
    record.color_labels_json = "{}";
    record.quorvane_state_json = "{}";
    record.updated_at = time;
    // Without edges from the caller the stored ones are used, read before the replacement clears
    // the edge rows. Those whose nodes are absent from nodes_json are then dropped by write_edges.
    if (edges_json) {
        record.edges_json = *edges_json;
    } else {
        auto stored = read_project_edges_json_for_sync(db, project_id);
        if (!stored) return fail_with("Failed to read project edges for graph sync: ", stored.error());
        record.edges_json = std::move(*stored);
    }
    return replace_project_graph_tables(uris, db, record, time);
}

base::Status replace_project_graph_tables(const shell::AppHandle& app, const sqlite::Writer& db,
                                          const ProjectRecord& record, std::int64_t time) {
    return replace_project_graph_tables(StorageUris(app), db, record, time);
}

base::Status sync_project_graph_from_json(const shell::AppHandle& app, const sqlite::Writer& db,
                                          std::string_view project_id, std::string_view nodes_json,
                                          const std::optional<std::string>& edges_json, std::string_view history_json,
                                          std::int64_t time) {
    return sync_project_graph_from_json(StorageUris(app), db, project_id, nodes_json, edges_json, history_json, time);
}

}  // namespace quorvane::project
