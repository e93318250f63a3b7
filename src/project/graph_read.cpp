/*
 * Loads graph and history records from the project database and turns their media references into
 * local paths. The graph loads first compare the stored node count and the edges with the rows,
 * and only a consistent graph goes on to load_project_graph_record. Checks and loads that belong
 * together share one read transaction. Where a version-1 project may have to be moved, that
 * happens before the transaction opens. An empty answer means there is no record to give, while an
 * error means that a step failed.
 */
#include "project/graph_read.hpp"

#include "base/result.hpp"
#include "log/log.hpp"
#include "project/database.hpp"
#include "project/graph_history.hpp"
#include "project/graph_tables.hpp"
#include "project/graph_upgrade.hpp"
#include "project/media_fields.hpp"
#include "project/record_media.hpp"
#include "sqlite/read_transaction.hpp"
#include "sqlite/statements.hpp"

namespace quorvane::project {

// Three outcomes must be kept apart: an error when a query fails, a text when the graph is
// inconsistent, and an empty verdict when it is consistent. The first finding ends the check, so
// orphan edges are counted only when the node counts agree.
base::Result<std::optional<std::string>> check_project_graph_consistency(sqlite::Database& db,
                                                                         std::string_view project_id) {
    using Verdict = std::optional<std::string>;
    auto stored = read_stored_node_count_for_consistency(db, project_id);
    if (!stored) return fail_with("Failed to read project node count: ", stored.error());
    // A missing project is a verdict here, not an error, so callers treat it like any other
    // inconsistency.
    if (!*stored) return Verdict("Project " + std::string(project_id) + " was not found");
    auto rows = count_graph_nodes_for_consistency(db, project_id);
    if (!rows) return fail_with("Failed to count graph nodes: ", rows.error());
    // With node_count 3 in the project row and 2 rows in graph_nodes, for example, the verdict
    // names both numbers.
    if (**stored != *rows)
        return Verdict("Project graph node_count mismatch: projects.node_count=" + std::to_string(**stored) +
                       " graph_nodes=" + std::to_string(*rows));
    auto orphans = count_orphan_edges_for_consistency(db, project_id);
    if (!orphans) return fail_with("Failed to count orphan graph edges: ", orphans.error());
    if (*orphans > 0) return Verdict("Project graph has " + std::to_string(*orphans) + " orphan edge(s)");
    return Verdict();
}

// Opens no transaction of its own and does several separate reads, so the caller must hold one for
// the row, the revision and the tables to belong to the same save.
base::Result<std::optional<ProjectGraphRecord>> load_project_graph_record(const StorageUris& uris, sqlite::Database& db,
                                                                          std::string_view project_id) {
    using Answer = std::optional<ProjectGraphRecord>;
    ASSIGN_OR_RETURN(auto record, sqlite::read_first_row<ProjectRecord>(
                                      db, kProjectGraphMetaSql,
                                      {"Failed to prepare get project meta query: ", "Failed to load project meta: ",
                                       "Failed to load project meta: "},
                                      read_project_record_row_without_history, project_id));
    if (!record) return Answer();

    auto meta = load_project_graph_meta(db, project_id);
    RETURN_IF_ERROR(meta);
    if (!*meta) return Answer();
    auto graph = load_project_graph_tables(db, project_id);
    RETURN_IF_ERROR(graph);
    auto nodes = localize_graph_media_refs_json(uris, graph->nodes_json);
    RETURN_IF_ERROR(nodes);
    auto edges = localize_graph_media_refs_json(uris, graph->edges_json);
    RETURN_IF_ERROR(edges);
    record->nodes_json = std::move(*nodes);
    record->edges_json = std::move(*edges);
    // The history is left empty on purpose here; read_project_graph_history loads it separately.
    record->history_json = std::string(kEmptyHistoryJson);
    // Takes the whole record, so nodes_json from the tables must already be in place.
    RETURN_IF_ERROR(localize_record_nodes_media(uris, *record));
    return Answer(ProjectGraphRecord{std::move(*record), (*meta)->graph_revision, (*meta)->persistence_version});
}

base::Result<std::optional<ProjectGraphRecord>> read_project_graph_record(const shell::AppHandle& app,
                                                                          std::string_view project_id) {
    using Answer = std::optional<ProjectGraphRecord>;
    auto db = open_project_database(app);
    RETURN_IF_ERROR(db);
    // One snapshot: a patch committing between the check and the loads would
    // otherwise mix two saves, or fail the check half-way and answer null.
    return sqlite::in_read_transaction(*db, [&]() -> base::Result<Answer> {
        auto meta = load_project_graph_meta(*db, project_id);
        RETURN_IF_ERROR(meta);
        // A missing project and one still below version 2 get the same empty answer, so the caller
        // cannot tell them apart from this result.
        if (!*meta || (*meta)->persistence_version < 2) return Answer();
        auto verdict = check_project_graph_consistency(*db, project_id);
        RETURN_IF_ERROR(verdict);
        if (*verdict) {
            log::warn(kProjectLogTarget,
                      "project graph is inconsistent; falling back to legacy record: {} project_id={}", **verdict,
                      project_id);
            return Answer();
        }
        return load_project_graph_record(StorageUris(app), *db, project_id);
    });
}

base::Result<std::optional<ProjectGraphRecord>> read_project_graph_record_if_ready(const shell::AppHandle& app,
                                                                                   std::string_view project_id) {
    using Answer = std::optional<ProjectGraphRecord>;
    auto db = open_project_database(app);
    RETURN_IF_ERROR(db);
    // May write while moving a project, so it runs before the read transaction is opened.
    auto exists = ensure_project_graph_persistence(app, *db, project_id);
    RETURN_IF_ERROR(exists);
    if (!*exists) return Answer();
    return sqlite::in_read_transaction(*db, [&]() -> base::Result<Answer> {
        auto verdict = check_project_graph_consistency(*db, project_id);
        RETURN_IF_ERROR(verdict);
        // The verdict text becomes the error. That includes "was not found", should the project be
        // deleted between the call above and this snapshot.
        if (*verdict) return std::unexpected(std::move(**verdict));
        return load_project_graph_record(StorageUris(app), *db, project_id);
    });
}

base::Result<std::optional<ProjectGraphHistoryRecord>> read_project_graph_history(const shell::AppHandle& app,
                                                                                  std::string_view project_id) {
    using Answer = std::optional<ProjectGraphHistoryRecord>;
    auto db = open_project_database(app);
    RETURN_IF_ERROR(db);
    auto exists = ensure_project_graph_persistence(app, *db, project_id);
    RETURN_IF_ERROR(exists);
    if (!*exists) return Answer();
    return sqlite::in_read_transaction(*db, [&]() -> base::Result<Answer> {
        // Read in the same snapshot as the steps, so the graph_revision handed back is the one
        // that this history belongs to.
        auto meta = load_project_graph_meta(*db, project_id);
        RETURN_IF_ERROR(meta);
        if (!*meta) return Answer();
        auto record = query_project_record(*db, project_id, true);
        RETURN_IF_ERROR(record);
        std::vector<std::string> pool;
        // The pool is parsed from the project record's nodes and history JSON, not from the step
        // rows. Without a record it stays empty and the history is still answered.
        if (*record) {
            auto pools = parse_project_image_pools((*record)->nodes_json, (*record)->history_json);
            RETURN_IF_ERROR(pools);
            pool = std::move(*pools);
        }
        auto history = load_project_graph_history(*db, project_id);
        RETURN_IF_ERROR(history);
        auto attached = attach_history_image_pool(*history, pool);
        RETURN_IF_ERROR(attached);
        // Runs after the pool is attached, so that paths inside the pool are made local too.
        auto localized = localize_graph_media_refs_json(StorageUris(app), *attached);
        RETURN_IF_ERROR(localized);
        return Answer(
            ProjectGraphHistoryRecord{std::string(project_id), std::move(*localized), (*meta)->graph_revision});
    });
}

// Neither moves the project nor checks the graph. A single SELECT fetches all it needs, so it
// opens no explicit read transaction.
base::Result<std::optional<ProjectHistoryRecord>> read_project_history_record(const shell::AppHandle& app,
                                                                              std::string_view project_id) {
    using Answer = std::optional<ProjectHistoryRecord>;
    auto db = open_project_database(app);
    RETURN_IF_ERROR(db);
    auto row = first_row(*db, "SELECT history_json FROM projects WHERE id = ?1 LIMIT 1", project_id);
    if (!row) {
        // No row means no such project and gives an empty answer; any other failure is reported.
        if (row.error().is_no_rows()) return Answer();
        return fail_with("Failed to load project history: ", row.error());
    }
    auto history = row->text(0);
    if (!history) return fail_with("Failed to load project history: ", history.error());
    // The text has been taken out by now. A SELECT that is not reset would keep SQLite's read
    // transaction open during the media rewrite.
    row->reset();
    RETURN_IF_ERROR(rewrite_history_media_to_local_paths(StorageUris(app), *history));
    return Answer(ProjectHistoryRecord{std::string(project_id), std::move(*history)});
}

}  // namespace quorvane::project
