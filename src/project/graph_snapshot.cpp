/*
 * Stores a project record and its graph rows in one write transaction, then answers the resulting
 * revision and node count. Preparing the record and handling its media come before begin_write, so
 * neither runs inside the transaction.
 */
#include "project/graph_snapshot.hpp"

#include "base/result.hpp"
#include "project/database.hpp"
#include "project/edit_sessions.hpp"
#include "project/graph_replace.hpp"
#include "project/graph_tables.hpp"
#include "project/media_fields.hpp"
#include "project/media_guard.hpp"
#include "project/record_media.hpp"
#include "project/writer_gate.hpp"
#include "sqlite/statements.hpp"

namespace quorvane::project {

base::Result<ProjectGraphWriteResult> upsert_graph_snapshot_transaction(
    const shell::AppHandle& app, ProjectRecord record, const std::optional<std::string>& window_label) {
    RETURN_IF_ERROR(prepare_project_record_write(app, record, window_label));
    const StorageUris uris(app);
    // The copy is what gets written. The guard below is given the prepared record as it stood
    // before externalize_project_record_media worked on the copy.
    ProjectRecord stored = record;
    RETURN_IF_ERROR(externalize_project_record_media(uris, stored));

    auto db = open_project_database(app);
    RETURN_IF_ERROR(db);
    RETURN_IF_ERROR(guard_project_media_overwrite(app, *db, record));

    auto transaction = begin_write(*db);
    if (!transaction) return fail_with("Failed to begin graph snapshot transaction: ", transaction.error());
    RETURN_IF_ERROR(upsert_project_row(transaction->writer(), stored));
    RETURN_IF_ERROR(replace_project_graph_tables(uris, transaction->writer(), stored, record.updated_at));
    // Both reads use the connection that holds the open transaction, so they see its uncommitted
    // rows. Read after the commit, they could pick up another writer's later change.
    auto revision = read_graph_revision_for_snapshot(*db, record.id);
    if (!revision) return fail_with("Failed to read graph revision: ", revision.error());
    auto node_count = count_project_graph_nodes(*db, record.id);
    RETURN_IF_ERROR(node_count);
    if (auto committed = transaction->commit(); !committed)
        return fail_with("Failed to commit graph snapshot transaction: ", committed.error());
    return ProjectGraphWriteResult{record.id, *revision, *node_count};
}

}  // namespace quorvane::project
