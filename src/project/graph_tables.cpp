/*
 * Keeps a project's graph as rows, one per node, edge and history step, each holding its JSON
 * text. The upserts key a row by the id inside the document and hand the same text to
 * collect_graph_media_refs, so the media references follow the row. The loaders go the other way:
 * they read the rows in order, parse each text and join the results into JSON arrays. Reads of the
 * revision, version and node count columns prefer the project's stamp, since a patch may have
 * written the stamp and left the projects row behind. Functions returning sqlite::DbResult leave
 * the wording of database errors to the caller.
 */
#include "project/graph_tables.hpp"

#include <functional>
#include <unordered_set>

#include "base/result.hpp"
#include "codec/value.hpp"
#include "project/graph_refs.hpp"
#include "project/graph_stamps.hpp"
#include "project/media_fields.hpp"
#include "project/refs.hpp"
#include "sqlite/statements.hpp"

namespace quorvane::project {
namespace {

// The left joins keep an edge whose endpoint has no node row and give it a NULL node_id, which the
// last condition picks out. A NULL source equals nothing, so it counts too. Node ids are unique
// within a project, so the joins never multiply an edge, and one missing both ends counts once.
constexpr std::string_view kOrphanEdgeCountSql =
    "SELECT COUNT(*)\n"
    "FROM project_edges e\n"
    "LEFT JOIN project_nodes s\n"
    "ON s.project_id = e.project_id AND s.node_id = e.source\n"
    "LEFT JOIN project_nodes t\n"
    "ON t.project_id = e.project_id AND t.node_id = e.target\n"
    "WHERE e.project_id = ?1\n"
    "AND (s.node_id IS NULL OR t.node_id IS NULL)";

// The conflict clause needs a unique key on project_id and node_id. A second write with the same
// id updates the row in place, so of two nodes sharing an id the last one wins and the table holds
// one row for both.
constexpr std::string_view kUpsertNodeSql =
    "INSERT INTO project_nodes (\nproject_id,\nnode_id,\nnode_type,\nsort_index,\nnode_json,\nupdated_at\n)\n"
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6)\n"
    "ON CONFLICT(project_id, node_id) DO UPDATE SET\n"
    "node_type = excluded.node_type,\nsort_index = excluded.sort_index,\nnode_json = excluded.node_json,\n"
    "updated_at = excluded.updated_at";

// source and target are copies of members inside edge_json, kept as columns for the orphan counts.
// They must change together with the text, so the conflict branch updates them as well.
constexpr std::string_view kUpsertEdgeSql =
    "INSERT INTO project_edges (\nproject_id,\nedge_id,\nsource,\ntarget,\nsort_index,\nedge_json,\nupdated_at\n)\n"
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)\n"
    "ON CONFLICT(project_id, edge_id) DO UPDATE SET\n"
    "source = excluded.source,\ntarget = excluded.target,\nsort_index = excluded.sort_index,\n"
    "edge_json = excluded.edge_json,\nupdated_at = excluded.updated_at";

// The first row's integer column 0; none when there is no row.
template <class... Texts>
sqlite::DbResult<std::optional<std::int64_t>> optional_integer_row(sqlite::Database& db, std::string_view sql,
                                                                   const Texts&... texts) {
    auto row = first_row(db, sql, texts...);
    if (!row) {
        // A missing row alone becomes none. Other failures stay errors, so a caller can't mistake
        // a failed read for an unknown id.
        if (row.error().is_no_rows()) return std::optional<std::int64_t>();
        return std::unexpected(std::move(row.error()));
    }
    auto value = row->integer(0);
    RETURN_IF_ERROR(value);
    return std::optional<std::int64_t>(*value);
}

// A non-object, a missing key and a non-string value all give none: {"id": 7} has no string id and
// isn't converted to "7". An empty string is returned as it is.
std::optional<std::string> string_member(const codec::Json& value, std::string_view key) {
    if (!value.is_object()) return std::nullopt;
    auto found = value.find(key);
    if (found == value.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

// Pairs a statement with the error prefixes for each stage of its read. The SQL must put the JSON
// text in column 0 and take the project id as ?1. The members are views, so they must refer to
// text that outlives the query, as the literals below do.
struct DocumentQuery {
    std::string_view sql;
    std::string_view prepare_error;
    std::string_view query_error;
    std::string_view row_error;
    std::string_view parse_error;
};

// Column 0 of every row parsed and written back compactly (members sorted),
// joined into one JSON array in row order. The first failure ends the read.
base::Result<std::string> read_document_array(sqlite::Database& db, const DocumentQuery& query,
                                              std::string_view project_id) {
    const sqlite::QueryTexts texts{query.prepare_error, query.query_error, query.row_error};
    ASSIGN_OR_RETURN(auto statement, sqlite::query(db, query.sql, texts, project_id));
    std::string array = "[";
    RETURN_IF_ERROR(sqlite::for_each_row(statement, texts, [&](const sqlite::Statement& row) -> base::Status {
        auto text = row.text(0);
        if (!text) return fail_with(query.row_error, text.error());
        // Parsing each text, rather than splicing it in raw, stops at a malformed row here instead
        // of passing on an array that nobody can parse.
        auto document = codec::parse_json(*text);
        if (!document) return std::unexpected(std::string(query.parse_error) + document.error().text());
        // The size is 1 while the array holds just the opening bracket, so the first document gets
        // no comma. Rows {"a":1} and {"b":2} give [{"a":1},{"b":2}], and no rows give [].
        if (array.size() > 1) array += ',';
        array += codec::write_json(*document);
        return {};
    }));
    array += ']';
    return array;
}

// Sort indexes may repeat, so the id breaks ties: two nodes at index 4 come out in id order, and
// the same rows give the same text on each load.
constexpr DocumentQuery kNodeDocuments = {
    "SELECT node_json FROM project_nodes WHERE project_id = ?1 ORDER BY sort_index, node_id",
    "Failed to prepare project graph node query: ", "Failed to query project graph nodes: ",
    "Failed to read project graph node row: ", "Failed to parse project graph node json: "};
constexpr DocumentQuery kEdgeDocuments = {
    "SELECT edge_json FROM project_edges WHERE project_id = ?1 ORDER BY sort_index, edge_id",
    "Failed to prepare project graph edge query: ", "Failed to query project graph edges: ",
    "Failed to read project graph edge row: ", "Failed to parse project graph edge json: "};

}  // namespace

base::Result<std::optional<ProjectGraphMeta>> load_project_graph_meta(sqlite::Database& db,
                                                                      std::string_view project_id) {
    auto row =
        first_row(db,
                  // A stamped project is at version 2; the row's own version
                  // lies behind the graph backup.
                  "SELECT CASE WHEN stamp.project_id IS NULL THEN persistence_version ELSE 2 END AS "
                  "persistence_version, COALESCE(stamp.graph_revision, projects.graph_revision) AS graph_revision "
                  "FROM projects LEFT JOIN project_graph_stamps stamp ON stamp.project_id = projects.id "
                  "WHERE id = ?1 LIMIT 1",
                  project_id);
    if (!row) {
        if (row.error().is_no_rows()) return std::optional<ProjectGraphMeta>();
        return fail_with("Failed to load project graph metadata: ", row.error());
    }
    ProjectGraphMeta meta;
    // The column numbers follow the order of the SELECT list above, so reordering one means
    // reordering the other.
    auto read = sqlite::RowReader(*row).integer(0, meta.persistence_version).integer(1, meta.graph_revision).finish();
    if (!read) return fail_with("Failed to load project graph metadata: ", read.error());
    return std::optional<ProjectGraphMeta>(meta);
}

// Counts the rows themselves instead of reading the stored node_count, so within an open
// transaction it includes rows that were just written.
base::Result<std::int64_t> count_project_graph_nodes(sqlite::Database& db, std::string_view project_id) {
    auto count = first_integer(db, "SELECT COUNT(*) FROM project_nodes WHERE project_id = ?1", project_id);
    if (!count) return fail_with("Failed to count project graph nodes: ", count.error());
    return *count;
}

// Gives the last index in use, not a free one. Rows at 0, 1 and 5 answer 5, so a row appended
// after them goes to 6. No rows answer -1, which puts the first row at 0. Gaps are not reported.
base::Result<std::int64_t> next_graph_sort_index(sqlite::Database& db, GraphTable table, std::string_view project_id) {
    const std::string_view sql =
        table == GraphTable::Nodes
            ? std::string_view("SELECT COALESCE(MAX(sort_index), -1) FROM project_nodes WHERE project_id = ?1")
            : std::string_view("SELECT COALESCE(MAX(sort_index), -1) FROM project_edges WHERE project_id = ?1");
    auto index = first_integer(db, sql, project_id);
    if (!index) return fail_with("Failed to read project graph sort index: ", index.error());
    return *index;
}

sqlite::DbResult<std::optional<std::int64_t>> query_project_node_sort_index(sqlite::Database& db,
                                                                            std::string_view project_id,
                                                                            std::string_view node_id) {
    return optional_integer_row(db, "SELECT sort_index FROM project_nodes WHERE project_id = ?1 AND node_id = ?2",
                                project_id, node_id);
}

sqlite::DbResult<std::optional<std::int64_t>> query_project_edge_sort_index(sqlite::Database& db,
                                                                            std::string_view project_id,
                                                                            std::string_view edge_id) {
    return optional_integer_row(db, "SELECT sort_index FROM project_edges WHERE project_id = ?1 AND edge_id = ?2",
                                project_id, edge_id);
}

// The count of kOrphanEdgeCountSql, computed from three covering-index
// scans and a hash set: the join's 2 index searches per edge cost about
// 15 ms on a graph of 15,000 edges, which every patch pays.
sqlite::DbResult<std::int64_t> count_orphan_project_edges(sqlite::Database& db, std::string_view project_id) {
    // Hashes stored strings and looked-up views alike. Together with std::equal_to<>, this lets
    // contains take a string view without building a std::string key.
    struct Hash : std::hash<std::string_view> {
        using is_transparent = void;
    };
    std::unordered_set<std::string, Hash, std::equal_to<>> node_ids;
    // A starting size that saves early rehashing, not a limit; the set grows past it.
    node_ids.reserve(1024);
    {
        // The enclosing block ends this statement's life before the edge scans begin.
        ASSIGN_OR_RETURN(auto nodes, sqlite::prepare_bound(
                                         db, "SELECT node_id FROM project_nodes WHERE project_id = ?1", project_id));
        RETURN_IF_ERROR(sqlite::for_each_row(nodes, [&](const sqlite::Statement& row) -> sqlite::DbResult<void> {
            ASSIGN_OR_RETURN(auto id, row.text(0));
            node_ids.insert(std::move(id));
            return {};
        }));
    }
    // Edges by rowid, so an edge missing both endpoints counts once; a NULL
    // or non-text endpoint never names a node.
    std::unordered_set<std::int64_t> orphans;
    // With nodes a and b and edges 1: a to b, 2: a to x, 3: y to z, the source scan marks 3 and
    // the target scan marks 2 and 3, so the answer is 2. Adding up two counters would give 3. The
    // rowid serves as the edge's identity, so project_edges has to remain a rowid table.
    for (std::string_view sql : {"SELECT rowid, source FROM project_edges WHERE project_id = ?1",
                                 "SELECT rowid, target FROM project_edges WHERE project_id = ?1"}) {
        ASSIGN_OR_RETURN(auto edges, sqlite::prepare_bound(db, sql, project_id));
        RETURN_IF_ERROR(sqlite::for_each_row(edges, [&](const sqlite::Statement& row) -> sqlite::DbResult<void> {
            ASSIGN_OR_RETURN(auto rowid, row.integer(0));
            auto endpoint = row.text(1);
            if (!endpoint || !node_ids.contains(*endpoint)) orphans.insert(rowid);
            return {};
        }));
    }
    return static_cast<std::int64_t>(orphans.size());
}

// Shares the hash-set count, so a change to what counts as an orphan there applies here too.
sqlite::DbResult<std::int64_t> count_orphan_edges_for_consistency(sqlite::Database& db, std::string_view project_id) {
    return count_orphan_project_edges(db, project_id);
}

// Must give the same number as count_orphan_project_edges for every graph; a change to the rule in
// one belongs in the other.
sqlite::DbResult<std::int64_t> count_orphan_project_edges_by_join(sqlite::Database& db, std::string_view project_id) {
    return first_integer(db, kOrphanEdgeCountSql, project_id);
}

// Takes the stamp's revision first. A row at revision 9 followed by three stamped patches has a
// stamp at 12, and the answer is 12, while the projects row alone would still say 9.
sqlite::DbResult<std::int64_t> read_graph_revision_for_patch(sqlite::Database& db, std::string_view project_id) {
    return first_integer(db, kStampedGraphRevisionSql, project_id);
}

// Folding copies the stamp's revision into the projects row and drops the stamp, so this gives the
// same value before and after a fold.
sqlite::DbResult<std::int64_t> read_graph_revision_for_snapshot(sqlite::Database& db, std::string_view project_id) {
    return first_integer(db, kStampedGraphRevisionSql, project_id);
}

// The recorded count, as opposed to the counted rows of count_graph_nodes_for_consistency. None
// means the project has no row, which differs from a recorded 0.
sqlite::DbResult<std::optional<std::int64_t>> read_stored_node_count_for_consistency(sqlite::Database& db,
                                                                                     std::string_view project_id) {
    return optional_integer_row(db, kStampedNodeCountSql, project_id);
}

// COUNT(*) yields a row even when nothing matches, so an unknown project answers 0 rather than
// none or an error.
sqlite::DbResult<std::int64_t> count_graph_nodes_for_consistency(sqlite::Database& db, std::string_view project_id) {
    return first_integer(db, "SELECT COUNT(*) FROM project_nodes WHERE project_id = ?1", project_id);
}

sqlite::DbResult<std::optional<std::string>> read_project_index_state_value(sqlite::Database& db,
                                                                            std::string_view key) {
    auto row = first_row(db, "SELECT value FROM project_index_state WHERE key = ?1 LIMIT 1", key);
    if (!row) {
        // A key that was never written is an ordinary answer here, kept apart from a failed read.
        if (row.error().is_no_rows()) return std::optional<std::string>();
        return std::unexpected(std::move(row.error()));
    }
    auto value = row->text(0);
    RETURN_IF_ERROR(value);
    return std::optional<std::string>(std::move(*value));
}

// Reads the edges_json column of the projects row, not the project_edges rows. A graph replacement
// deletes those rows, so it takes this text when the caller sends no edges.
sqlite::DbResult<std::string> read_project_edges_json_for_sync(sqlite::Database& db, std::string_view project_id) {
    return first_text(db, "SELECT edges_json FROM projects WHERE id = ?1 LIMIT 1", project_id);
}

// node_count can be newer than the two texts: the stamp overrides the count, while nodes_json and
// history_json come from the projects row. Don't assume that the count equals the number of nodes
// in nodes_json.
sqlite::DbResult<std::optional<ProjectMediaSnapshotRow>> query_project_media_snapshot_row(sqlite::Database& db,
                                                                                          std::string_view project_id) {
    auto row =
        first_row(db,
                  "SELECT COALESCE(stamp.node_count, projects.node_count) AS node_count, nodes_json, history_json "
                  "FROM projects LEFT JOIN project_graph_stamps stamp ON stamp.project_id = projects.id "
                  "WHERE id = ?1 LIMIT 1",
                  project_id);
    if (!row) {
        if (row.error().is_no_rows()) return std::optional<ProjectMediaSnapshotRow>();
        return std::unexpected(std::move(row.error()));
    }
    ProjectMediaSnapshotRow snapshot;
    auto read = sqlite::RowReader(*row)
                    .integer(0, snapshot.node_count)
                    .text(1, snapshot.nodes_json)
                    .text(2, snapshot.history_json)
                    .finish();
    RETURN_IF_ERROR(read);
    return std::optional<ProjectMediaSnapshotRow>(std::move(snapshot));
}

base::Status upsert_project_graph_node_row(const StorageUris& uris, const sqlite::Writer& db,
                                           std::string_view project_id, const codec::Json& node,
                                           std::int64_t sort_index, std::int64_t updated_at) {
    auto node_id = string_member(node, "id");
    // Checked before anything is written, so a node without a string id leaves both its row and
    // its references untouched.
    if (!node_id) return std::unexpected(std::string("Project graph node is missing id"));
    // Unlike the id, the type may be missing or not a string; the node is stored all the same.
    const auto node_type = string_member(node, "type");
    const std::string node_json = codec::write_json(node);
    constexpr std::string_view prefix = "Failed to upsert project graph node: ";
    RETURN_IF_ERROR(
        run_statement(db, kUpsertNodeSql, prefix, project_id, *node_id, node_type, sort_index, node_json, updated_at));
    // Runs after the row has been written, so an error here leaves the new row in the caller's
    // transaction. The caller must not commit after a failure, or the row and its references may
    // disagree.
    return collect_graph_media_refs(uris, db, project_id, "node", *node_id, node_json);
}

// Endpoints are not checked against the node rows. An edge such as {"id":"e1","source":"a"} is
// stored without a target and then shows up in the orphan counts, so filtering such edges is up to
// the caller.
base::Status upsert_project_graph_edge_row(const StorageUris& uris, const sqlite::Writer& db,
                                           std::string_view project_id, const codec::Json& edge,
                                           std::int64_t sort_index, std::int64_t updated_at) {
    auto edge_id = string_member(edge, "id");
    if (!edge_id) return std::unexpected(std::string("Project graph edge is missing id"));
    const auto source = string_member(edge, "source");
    const auto target = string_member(edge, "target");
    const std::string edge_json = codec::write_json(edge);
    constexpr std::string_view prefix = "Failed to upsert project graph edge: ";
    RETURN_IF_ERROR(run_statement(db, kUpsertEdgeSql, prefix, project_id, *edge_id, source, target, sort_index,
                                  edge_json, updated_at));
    // The kind is passed along with the id because nodes and edges have separate id spaces: a node
    // and an edge may both be called "7".
    return collect_graph_media_refs(uris, db, project_id, "edge", *edge_id, edge_json);
}

base::Result<std::string> load_project_history_from_steps(sqlite::Database& db, std::string_view project_id) {
    constexpr std::string_view row_error = "Failed to read project history row: ";
    ASSIGN_OR_RETURN(
        auto statement,
        sqlite::query(
            db,
            "SELECT timeline, step_index, snapshot_json\nFROM project_history_steps\n"
            "WHERE project_id = ?1\nORDER BY timeline, step_index",
            {"Failed to prepare project graph history query: ", "Failed to query project graph history: ", row_error},
            project_id));
    // Both start as arrays, so a project without history steps gives {"future":[],"past":[]} and
    // not null members.
    codec::Json past = codec::Json::array();
    codec::Json future = codec::Json::array();
    // Every failed step, the first included, is worded as the row's failure.
    RETURN_IF_ERROR(
        sqlite::for_each_row(statement, {{}, row_error, row_error}, [&](const sqlite::Statement& row) -> base::Status {
            std::string timeline;
            std::int64_t step_index = 0;
            std::string snapshot;
            // step_index is read but not used further, because an element's place comes from the
            // row order: past steps 0, 2 and 5 become elements 0, 1 and 2. The timeline decides
            // the array, and a value other than "future" goes to past.
            auto read = sqlite::RowReader(row).text(0, timeline).integer(1, step_index).text(2, snapshot).finish();
            if (!read) return fail_with(row_error, read.error());
            auto parsed = codec::parse_json(snapshot);
            if (!parsed) return std::unexpected("Failed to parse project history snapshot: " + parsed.error().text());
            (timeline == "future" ? future : past).push_back(std::move(*parsed));
            return {};
        }));
    codec::Json history = codec::Json::object();
    history["past"] = std::move(past);
    history["future"] = std::move(future);
    return codec::write_json(history);
}

// Nodes and edges come from two separate statements. Unless the caller holds a transaction open,
// another connection may commit between them, and the edges could then name a node that the nodes
// array lacks.
base::Result<ProjectGraphTexts> load_project_graph_tables(sqlite::Database& db, std::string_view project_id) {
    auto nodes = read_document_array(db, kNodeDocuments, project_id);
    RETURN_IF_ERROR(nodes);
    auto edges = read_document_array(db, kEdgeDocuments, project_id);
    RETURN_IF_ERROR(edges);
    return ProjectGraphTexts{std::move(*nodes), std::move(*edges)};
}

// Adds a third statement to the two of load_project_graph_tables, so the same need for one open
// transaction covers the history as well. A failure in any part gives an error, never a partial
// result.
base::Result<ProjectGraphAndHistory> load_project_graph_and_history(sqlite::Database& db, std::string_view project_id) {
    auto graph = load_project_graph_tables(db, project_id);
    RETURN_IF_ERROR(graph);
    auto history = load_project_history_from_steps(db, project_id);
    RETURN_IF_ERROR(history);
    return ProjectGraphAndHistory{std::move(graph->nodes_json), std::move(graph->edges_json), std::move(*history)};
}

base::Result<std::vector<std::string>> parse_project_image_pools(std::string_view nodes_json,
                                                                 std::string_view history_json) {
    auto nodes = codec::parse_json(nodes_json);
    if (!nodes) return std::unexpected("Failed to parse project nodes image pool: " + nodes.error().text());
    auto pool = image_pool_of(*nodes);
    // A pool found in the nodes ends the search before the history is parsed. A malformed history
    // therefore goes unreported when the nodes have a pool, and is an error when they have none.
    if (!pool.empty()) return pool;
    auto history = codec::parse_json(history_json);
    if (!history) return std::unexpected("Failed to parse project history image pool: " + history.error().text());
    // When neither document has a pool, the result is an empty list, not an error.
    return image_pool_of(*history);
}

}  // namespace quorvane::project
