/*
 * Applies a page's partial change to a project graph as one transaction and answers with the new
 * revision and node count. apply_graph_patch_transaction passes the session and ownership checks,
 * acquires a connection and prepares the node texts before it takes the write lock. PatchWriter
 * then deletes, upserts, writes history and project columns, checks edge endpoints and stamps the
 * project row, sharing one connection and writer throughout. The first step that fails returns its
 * error before the commit. When the connection still remembers the project, the endpoint check,
 * roll-up and node count work from the changes instead of the whole graph.
 */
#include "project/graph_patch.hpp"

#include "base/result.hpp"
#include "codec/value.hpp"
#include "project/database.hpp"
#include "project/edit_sessions.hpp"
#include "project/graph_history.hpp"
#include "project/graph_refs.hpp"
#include "project/graph_stamps.hpp"
#include "project/graph_tables.hpp"
#include "project/graph_upgrade.hpp"
#include "project/media_fields.hpp"
#include "project/patch_database.hpp"
#include "project/refs.hpp"
#include "project/writer_gate.hpp"
#include "sqlite/statements.hpp"
#include "storage/session.hpp"

namespace quorvane::project {
namespace {

// The patch inside its transaction, on one connection.
class PatchWriter {
public:
    // `changed_only`: the connection vouches for the project's state before
    // the patch, so the endpoint check and the roll-up look at changed rows.
    PatchWriter(const shell::AppHandle& app, PatchDatabase& connection, const sqlite::Writer& writer,
                const ProjectGraphPatch& patch, bool changed_only,
                std::vector<std::optional<std::string>> relocated_nodes)
        : app_(app),
          uris_(app),
          connection_(connection),
          db_(writer),
          patch_(patch),
          id_(patch.project_id),
          changed_only_(changed_only),
          relocated_nodes_(std::move(relocated_nodes)) {}

    // These steps are called in the order declared here, with stamp() last; each relies on the
    // rows left by those before it.
    base::Status delete_nodes();
    base::Status delete_edges();
    base::Status upsert_nodes();
    base::Status upsert_edges();
    base::Status write_history();
    base::Status write_viewport_and_meta();
    base::Status check_edge_endpoints();
    base::Result<ProjectGraphWriteResult> stamp();

private:
    base::Result<std::vector<std::string>> edges_touching(const std::string& node_id);
    base::Result<std::string> relocate_node(std::string node_json);
    base::Result<std::string> stored_node(std::size_t index);
    base::Status set_column(std::string_view sql, std::string_view prefix, const std::optional<std::string>& value);
    base::Result<std::int64_t> counted_nodes();

    const shell::AppHandle& app_;
    StorageUris uris_;
    PatchDatabase& connection_;
    const sqlite::Writer& db_;
    const ProjectGraphPatch& patch_;
    // Refers into the patch, which therefore has to outlive the writer, as do the connection and
    // the sqlite writer held by reference above.
    const std::string& id_;
    bool changed_only_;
    // Per upserted node, its text already converted and relocated before
    // the transaction; none where that is left to the transaction.
    std::vector<std::optional<std::string>> relocated_nodes_;
};

// Matches either end of an edge, so a node's incoming and outgoing edges are both found, and an
// edge from the node to itself comes back once.
base::Result<std::vector<std::string>> PatchWriter::edges_touching(const std::string& node_id) {
    return sqlite::read_all_rows<std::string>(
        db_, "SELECT edge_id FROM project_edges WHERE project_id = ?1 AND (source = ?2 OR target = ?2)",
        {"Failed to prepare deleted node edge ref query: ", "Failed to query deleted node edge refs: ",
         "Failed to read deleted edge ref row: "},
        [](const sqlite::Statement& row) { return row.text(0); }, id_, node_id);
}

base::Status PatchWriter::delete_nodes() {
    for (const std::string& node_id : patch_.delete_node_ids) {
        // The edge ids are read while the rows still exist. After the DELETE below nothing would
        // tell which edges went with the node, and their reference sources would stay behind.
        auto edge_ids = edges_touching(node_id);
        RETURN_IF_ERROR(edge_ids);
        RETURN_IF_ERROR(run_statement(db_, "DELETE FROM project_nodes WHERE project_id = ?1 AND node_id = ?2",
                                      "Failed to delete project graph node: ", id_, node_id));
        if (auto deleted =
                run_statement(db_, "DELETE FROM project_edges WHERE project_id = ?1 AND (source = ?2 OR target = ?2)",
                              "Failed to delete project graph node edges: ", id_, node_id);
            !deleted)
            return deleted;
        RETURN_IF_ERROR(clear_project_ref_sources(db_, id_, "node", node_id));
        for (const std::string& edge_id : *edge_ids) {
            RETURN_IF_ERROR(clear_project_ref_sources(db_, id_, "edge", edge_id));
        }
    }
    return {};
}

base::Status PatchWriter::delete_edges() {
    // Runs after delete_nodes, so an edge listed here may already have gone with one of its nodes;
    // the statements then find no row of it.
    for (const std::string& edge_id : patch_.delete_edge_ids) {
        RETURN_IF_ERROR(run_statement(db_, "DELETE FROM project_edges WHERE project_id = ?1 AND edge_id = ?2",
                                      "Failed to delete project graph edge: ", id_, edge_id));
        RETURN_IF_ERROR(clear_project_ref_sources(db_, id_, "edge", edge_id));
    }
    return {};
}

// Points media paths of the node that name no existing file at the file
// found under one of the known storage roots.
base::Result<std::string> PatchWriter::relocate_node(std::string node_json) {
    // The rewrite works on a whole project payload, so the single node is wrapped as a one-element
    // array and paired with an empty history.
    auto relocated = rewrite_project_payload_media(app_, "[" + node_json + "]", kEmptyHistoryJson);
    RETURN_IF_ERROR(relocated);
    // An empty result means no path was changed, and the node keeps its text.
    if (!*relocated) return node_json;
    auto nodes = codec::parse_json((*relocated)->first);
    // A rewritten text that cannot be read back as a non-empty array is dropped in favour of the
    // node as it came in, so relocation alone does not fail the patch here.
    if (!nodes || !nodes->is_array() || nodes->empty()) return node_json;
    return codec::write_json((*nodes)[0]);
}

// The node in stored form with its media relocated: made before the
// transaction, or here when that was left to it.
base::Result<std::string> PatchWriter::stored_node(std::size_t i) {
    // The prepared text is moved out, so each index may be asked for once. The bound check covers
    // a list shorter than the upserts; such nodes are converted below.
    if (i < relocated_nodes_.size() && relocated_nodes_[i]) return std::move(*relocated_nodes_[i]);
    auto external = externalize_graph_media_refs_json(uris_, patch_.upsert_nodes[i].node_json);
    RETURN_IF_ERROR(external);
    return relocate_node(std::move(*external));
}

base::Status PatchWriter::upsert_nodes() {
    auto highest = next_graph_sort_index(db_, GraphTable::Nodes, id_);
    RETURN_IF_ERROR(highest);
    // The number read is taken as the highest index in use. With 7 there, new nodes get 8, 9 and
    // so on in patch order.
    std::int64_t next = *highest + 1;
    for (std::size_t i = 0; i < patch_.upsert_nodes.size(); ++i) {
        const ProjectGraphNodePatch& entry = patch_.upsert_nodes[i];
        auto relocated = stored_node(i);
        RETURN_IF_ERROR(relocated);
        auto node = codec::parse_json(*relocated);
        if (!node) return std::unexpected("Failed to parse graph node patch: " + node.error().text());
        // A node already stored keeps its place. With a highest index of 7, a patch of a known
        // node at 3 and two new ones writes 3, 8 and 9, because next moves on for new nodes only.
        // The look-up goes by entry.node_id while the row is written from the JSON, so both must
        // name the same node.
        auto existing = query_project_node_sort_index(db_, id_, entry.node_id);
        if (!existing) return fail_with("Failed to read existing node sort index: ", existing.error());
        const std::int64_t index = existing->has_value() ? **existing : next++;
        RETURN_IF_ERROR(upsert_project_graph_node_row(uris_, db_, id_, *node, index, patch_.updated_at));
    }
    return {};
}

// Indexes are given as for nodes, from a separate count over the edge table. Edge texts are
// converted to stored form but not relocated.
base::Status PatchWriter::upsert_edges() {
    auto highest = next_graph_sort_index(db_, GraphTable::Edges, id_);
    RETURN_IF_ERROR(highest);
    std::int64_t next = *highest + 1;
    for (const ProjectGraphEdgePatch& entry : patch_.upsert_edges) {
        auto external = externalize_graph_media_refs_json(uris_, entry.edge_json);
        RETURN_IF_ERROR(external);
        auto edge = codec::parse_json(*external);
        if (!edge) return std::unexpected("Failed to parse graph edge patch: " + edge.error().text());
        auto existing = query_project_edge_sort_index(db_, id_, entry.edge_id);
        if (!existing) return fail_with("Failed to read existing edge sort index: ", existing.error());
        const std::int64_t index = existing->has_value() ? **existing : next++;
        RETURN_IF_ERROR(upsert_project_graph_edge_row(uris_, db_, id_, *edge, index, patch_.updated_at));
    }
    return {};
}

base::Status PatchWriter::write_history() {
    // A patch without history leaves the stored steps alone; one that carries a history replaces
    // them as a whole.
    if (!patch_.history) return {};
    auto external = externalize_graph_media_refs_json(uris_, patch_.history->history_json);
    RETURN_IF_ERROR(external);
    // Pool entries are copied into the steps when they are expanded; as
    // storage references they are stored in the same form as every other
    // media path under the storage root.
    if (auto document = codec::parse_json(*external); document && document->is_object()) {
        auto pool = document->find("imagePool");
        bool changed = false;
        if (pool != document->end() && pool->is_array()) {
            for (auto& entry : *pool) {
                if (!entry.is_string()) continue;
                // The converted text is built apart from the entry, since the reference it is
                // compared with points into that entry.
                std::string stored = uris_.to_storage(entry.get_ref<const std::string&>());
                if (stored == entry.get_ref<const std::string&>()) continue;
                entry = std::move(stored);
                changed = true;
            }
        }
        // Written out again only if an entry changed. A text that did not parse goes on as it is,
        // and the expansion in replace_project_history_steps returns the parse error.
        if (changed) *external = codec::write_json(*document);
    }
    return replace_project_history_steps(uris_, db_, id_, *external, patch_.updated_at);
}

// The SQL has to use ?1 for the project id and ?2 for the value; an empty value clears the column.
base::Status PatchWriter::set_column(std::string_view sql, std::string_view prefix,
                                     const std::optional<std::string>& value) {
    return run_statement(db_, sql, prefix, id_, value);
}

base::Status PatchWriter::write_viewport_and_meta() {
    // The viewport stands apart from the meta part, so a patch that only moved the view updates
    // this column and returns just below.
    if (patch_.viewport_json) {
        RETURN_IF_ERROR(set_column("UPDATE projects SET viewport_json = ?2 WHERE id = ?1",
                                   "Failed to update graph project viewport: ", patch_.viewport_json));
    }
    if (!patch_.meta) return {};
    const ProjectGraphMetaPatch& meta = *patch_.meta;
    // The outer optional says whether the column is touched, the inner one what goes in. No path
    // given leaves the column alone, a given null clears it, and a given path is stored in storage
    // form.
    std::optional<std::optional<std::string>> cover_preview;
    if (meta.cover_preview_path) {
        cover_preview.emplace();
        if (*meta.cover_preview_path) *cover_preview = uris_.to_storage(**meta.cover_preview_path);
    }
    std::optional<std::optional<std::string>> welcome_skipped;
    // Carried as text because the table below holds text values; its statement casts "1" or "0"
    // back to an integer.
    if (meta.script_welcome_skipped) welcome_skipped = std::string(*meta.script_welcome_skipped ? "1" : "0");
    // A given value as text; the nested optional is the NULL of the two
    // clearable columns.
    auto given = [](const std::optional<std::string>& value) -> std::optional<std::optional<std::string>> {
        if (!value) return std::nullopt;
        return std::optional<std::string>(*value);
    };
    struct Update {
        std::string_view sql;
        std::string_view prefix;
        std::optional<std::optional<std::string>> value;
    };
    // One row per column. A new column needs its statement, its error prefix and a value in the
    // nested form: given() for a plain optional, which can set but not clear, or the nested
    // optional itself where clearing is allowed.
    const Update updates[] = {
        {"UPDATE projects SET name = ?2 WHERE id = ?1", "Failed to update graph project name: ", given(meta.name)},
        {"UPDATE projects SET project_type = ?2 WHERE id = ?1",
         "Failed to update graph project type: ", given(meta.project_type)},
        {"UPDATE projects SET asset_library_id = ?2 WHERE id = ?1",
         "Failed to update graph project asset library: ", given(meta.asset_library_id)},
        {"UPDATE projects SET clip_library_id = ?2 WHERE id = ?1",
         "Failed to update graph project clip library: ", given(meta.clip_library_id)},
        {"UPDATE projects SET clip_last_folder_id = ?2 WHERE id = ?1",
         "Failed to update graph project clip folder: ", given(meta.clip_last_folder_id)},
        {"UPDATE projects SET linked_script_project_id = ?2 WHERE id = ?1",
         "Failed to update graph linked script project: ", given(meta.linked_script_project_id)},
        {"UPDATE projects SET linked_ad_project_id = ?2 WHERE id = ?1",
         "Failed to update graph linked ad project: ", given(meta.linked_ad_project_id)},
        {"UPDATE projects SET cover_mode = ?2 WHERE id = ?1",
         "Failed to update project cover mode: ", given(meta.cover_mode)},
        {"UPDATE projects SET cover_source_node_id = ?2 WHERE id = ?1",
         "Failed to update project cover source: ", meta.cover_source_node_id},
        {"UPDATE projects SET cover_preview_path = ?2 WHERE id = ?1",
         "Failed to update project cover preview: ", cover_preview},
        {"UPDATE projects SET cover_topology_json = ?2 WHERE id = ?1",
         "Failed to update project cover topology: ", given(meta.cover_topology_json)},
        {"UPDATE projects SET color_labels_json = ?2 WHERE id = ?1",
         "Failed to update graph color labels: ", given(meta.color_labels_json)},
        {"UPDATE projects SET script_welcome_skipped = CAST(?2 AS INTEGER) WHERE id = ?1",
         "Failed to update graph script welcome state: ", welcome_skipped},
        {"UPDATE projects SET quorvane_state_json = ?2 WHERE id = ?1",
         "Failed to update graph Quorvane state: ", given(meta.quorvane_state_json)},
    };
    for (const Update& update : updates) {
        // Skips on the outer optional alone. A value that is present but holds null goes on and
        // clears the column.
        if (!update.value) continue;
        RETURN_IF_ERROR(set_column(update.sql, update.prefix, *update.value));
    }
    return {};
}

base::Status PatchWriter::check_edge_endpoints() {
    // Checked after the deletes and upserts, so a patch may bring an edge together with the node
    // it points to. Looking at changed edges alone is enough only if the graph had no orphans
    // before the patch, which is what changed_only_ stands for; otherwise the project's edges are
    // counted in full.
    auto orphans =
        changed_only_ ? connection_.count_orphans_among_changed_edges(id_) : count_orphan_project_edges(db_, id_);
    if (!orphans) return fail_with("Failed to validate graph edge endpoints: ", orphans.error());
    if (*orphans > 0)
        return std::unexpected("Refusing to commit project graph patch with " + std::to_string(*orphans) +
                               " orphan edge(s)");
    return {};
}

// Asked for only when changed_only_ is set; without that, stamp() counts the stored nodes.
base::Result<std::int64_t> PatchWriter::counted_nodes() {
    auto count = connection_.count_nodes_after_changes(id_);
    if (!count) return fail_with("Failed to count project graph nodes: ", count.error());
    return *count;
}

base::Result<ProjectGraphWriteResult> PatchWriter::stamp() {
    // The steps before this wrote references per source; the roll-up brings the project's combined
    // tables in line with them, so it has to follow the last of those writes.
    auto rolled =
        changed_only_ ? connection_.roll_up_changed_references(db_, id_) : rebuild_project_ref_tables(db_, id_);
    RETURN_IF_ERROR(rolled);
    auto node_count = changed_only_ ? counted_nodes() : count_project_graph_nodes(db_, id_);
    RETURN_IF_ERROR(node_count);
    constexpr std::string_view prefix = "Failed to update graph project revision: ";
    auto stamped = stamp_project_graph(db_, id_, patch_.updated_at, *node_count);
    if (!stamped) return fail_with(prefix, stamped.error());
    // A revision here means the stamp took, and the row needs nothing more. An empty answer is not
    // an error and leads to the update below.
    if (*stamped) return ProjectGraphWriteResult{id_, **stamped, *node_count};
    // A row below version 2 (moved back meanwhile) or none: the row itself.
    RETURN_IF_ERROR(run_statement(db_,
                                  "UPDATE projects SET updated_at = ?2, node_count = ?3, persistence_version = 2, "
                                  "graph_revision = graph_revision + 1, graph_updated_at = ?2, graph_backup_dirty = 1 "
                                  "WHERE id = ?1",
                                  prefix, id_, patch_.updated_at, *node_count));
    // Read back inside the same transaction, so it is the number the update just made: a stored
    // revision of 7 is answered as 8.
    auto revision = read_graph_revision_for_patch(db_, id_);
    if (!revision) return fail_with("Failed to read graph revision: ", revision.error());
    return ProjectGraphWriteResult{id_, *revision, *node_count};
}

// The upserted nodes converted to stored form and relocated before the
// write transaction, all in one pass: the look-ups of their media paths may
// wait their bound, and no writer should wait with them. A node whose text
// does not convert, or a pass that fails, is left to the transaction, which
// answers its error in turn.
std::vector<std::optional<std::string>> relocate_patch_nodes(const shell::AppHandle& app,
                                                             const ProjectGraphPatch& patch) {
    std::vector<std::optional<std::string>> relocated(patch.upsert_nodes.size());
    const StorageUris uris(app);
    // Maps positions in the joined array back to the patch. If the second of three nodes fails to
    // convert, this holds 0 and 2, so element 1 of the rewritten list belongs to node 2, and slot
    // 1 stays empty.
    std::vector<std::size_t> converted;
    std::string nodes = "[";
    for (std::size_t i = 0; i < patch.upsert_nodes.size(); ++i) {
        auto external = externalize_graph_media_refs_json(uris, patch.upsert_nodes[i].node_json);
        if (!external) continue;
        // Depends on the nodes joined so far, not on i, so a skipped first node leaves no leading
        // comma.
        if (!converted.empty()) nodes += ',';
        nodes += *external;
        converted.push_back(i);
        // Moved last, after the text has been copied into the array. The slot now holds the
        // converted node, which stands if the pass finds nothing to relocate.
        relocated[i] = std::move(*external);
    }
    nodes += ']';
    if (converted.empty()) return relocated;
    auto rewritten = rewrite_project_payload_media(app, nodes, kEmptyHistoryJson);
    // The converted texts are given up too: a filled slot would make stored_node skip the
    // relocation, and its error would be lost.
    if (!rewritten) return std::vector<std::optional<std::string>>(patch.upsert_nodes.size());
    if (!*rewritten) return relocated;
    auto list = codec::parse_json((*rewritten)->first);
    // Results are matched by position, so a list of another length cannot be assigned to its
    // nodes; the converted texts are kept unrelocated.
    if (!list || !list->is_array() || list->size() != converted.size()) return relocated;
    for (std::size_t k = 0; k < converted.size(); ++k) relocated[converted[k]] = codec::write_json((*list)[k]);
    return relocated;
}

}  // namespace

base::Result<ProjectGraphWriteResult> apply_graph_patch_transaction(const shell::AppHandle& app,
                                                                    const ProjectGraphPatch& patch,
                                                                    const std::optional<std::string>& window_label) {
    const std::string& id = patch.project_id;
    // The session and ownership checks come before a connection is acquired, so a window that may
    // not write the project is turned away before its database is touched.
    RETURN_IF_ERROR(storage::claim_storage_session(app));
    RETURN_IF_ERROR(ensure_project_write_owner(app, id, window_label));
    auto connection = PatchDatabase::acquire(app);
    RETURN_IF_ERROR(connection);
    sqlite::Database& db = connection->db();
    // Readies the project's graph storage before the patch's own transaction begins, and tells a
    // missing project apart from a failure.
    auto exists = ensure_project_graph_persistence(app, db, id);
    RETURN_IF_ERROR(exists);
    if (!*exists) return std::unexpected("Project " + id + " was not found");
    auto relocated_nodes = relocate_patch_nodes(app, patch);

    // IMMEDIATE: the write lock is awaited up front, not lost half-way.
    auto transaction = begin_write(db);
    if (!transaction) return fail_with("Failed to begin graph patch transaction: ", transaction.error());
    // Asked once the write lock is held. Asked earlier, the answer could be outdated by another
    // writer before the patch began, and the shortened checks would rest on a state that had
    // changed.
    auto changed_only = connection->remembers(id);
    if (!changed_only) return fail_with("Failed to begin graph patch transaction: ", changed_only.error());
    PatchWriter writer(app, *connection, transaction->writer(), patch, *changed_only, std::move(relocated_nodes));
    // Deletes go first so that upserts win: a node both deleted and upserted is stored anew, with
    // an index at the end because its old row is gone, and an edge sent along with it survives.
    // The endpoint check goes last because it judges the final rows.
    for (auto step : {&PatchWriter::delete_nodes, &PatchWriter::delete_edges, &PatchWriter::upsert_nodes,
                      &PatchWriter::upsert_edges, &PatchWriter::write_history, &PatchWriter::write_viewport_and_meta,
                      &PatchWriter::check_edge_endpoints}) {
        RETURN_IF_ERROR((writer.*step)());
    }
    auto result = writer.stamp();
    if (!result) return result;
    if (auto committed = transaction->commit(); !committed)
        return fail_with("Failed to commit graph patch transaction: ", committed.error());
    // Told only after the commit succeeded, so the connection does not remember a node count that
    // was never stored.
    connection->committed(id, result->node_count);
    return result;
}

}  // namespace quorvane::project
