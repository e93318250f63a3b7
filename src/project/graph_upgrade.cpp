/*
 * Moves a project's graph from its JSON columns into the graph tables, repairing stale media paths
 * on the way. The upgrade reads the version, tries a backup, loads the record, lets the repair
 * change that record in place, then fills the tables from it. Repair and table replacement each
 * commit a transaction of their own, so a repair stays stored even when the replacement after it
 * fails. Both read the row again under the write lock before they change anything.
 */
#include "project/graph_upgrade.hpp"

#include <tuple>
#include <utility>

#include "base/result.hpp"
#include "log/log.hpp"
#include "project/database.hpp"
#include "project/graph_replace.hpp"
#include "project/graph_tables.hpp"
#include "project/media_fields.hpp"
#include "project/record_media.hpp"
#include "project/refs.hpp"
#include "project/writer_gate.hpp"
#include "sqlite/statements.hpp"
#include "storage/backups.hpp"
#include "storage/session.hpp"

namespace quorvane::project {

base::Status update_project_payload_json(const sqlite::Writer& db, std::string_view project_id,
                                         std::string_view nodes_json, std::string_view history_json) {
    // Both statements run through the caller's writer, so when the rebuild fails after this UPDATE
    // the caller must leave the transaction uncommitted.
    RETURN_IF_ERROR(run_statement(db, "UPDATE projects SET nodes_json = ?1, history_json = ?2 WHERE id = ?3",
                                  "Failed to update rewritten project payload: ", nodes_json, history_json,
                                  project_id));
    return rebuild_project_refs_from_json(db, project_id, nodes_json, history_json);
}

base::Result<bool> repair_project_storage_aliases(sqlite::Database& db, const shell::AppHandle& app,
                                                  ProjectRecord& record) {
    auto rewritten = rewrite_project_payload_media(app, record.nodes_json, record.history_json);
    RETURN_IF_ERROR(rewritten);
    // The outer result carries a failure, the inner optional says whether a path moved; without a
    // move no transaction is opened.
    if (!*rewritten) return false;
    // The repaired paths are absolute; the row keeps them as storage
    // references like the rest of it, and the reference rows hold local keys.
    auto& [nodes_json, history_json] = **rewritten;
    const StorageUris uris(app);
    // Both conversions must read the repaired texts before the std::tie assignment below
    // overwrites them, since nodes_json and history_json are references into rewritten. An empty
    // result means that form needs no change, and the repaired texts serve as they are.
    ASSIGN_OR_RETURN(auto as_local, rewrite_record_media_to_local_paths(uris, nodes_json, history_json));
    ASSIGN_OR_RETURN(auto as_stored, rewrite_record_media_to_storage_uris(uris, nodes_json, history_json));
    const auto [local_nodes, local_history] = as_local ? std::move(*as_local) : std::pair(nodes_json, history_json);
    if (as_stored) std::tie(nodes_json, history_json) = std::move(*as_stored);
    RETURN_IF_ERROR(storage::claim_storage_session(app));
    auto transaction = begin_write(db);
    if (!transaction)
        return fail_with("Failed to begin project storage alias repair transaction: ", transaction.error());
    // Written only over the texts the repair started from: a save that
    // landed since then is newer than the repaired copy and must not be lost.
    auto stored = first_row(db, "SELECT nodes_json, history_json FROM projects WHERE id = ?1", record.id);
    // A missing row is no failure: it falls through to the comparison below and ends as false.
    if (!stored && !stored.error().is_no_rows())
        return fail_with("Failed to update rewritten project payload: ", stored.error());
    if (!stored || stored->text(0).value_or("") != record.nodes_json ||
        stored->text(1).value_or("") != record.history_json)
        return false;
    // Ends the SELECT, whose texts have been compared, before the same row is written.
    stored->reset();
    RETURN_IF_ERROR(update_project_payload_json(transaction->writer(), record.id, nodes_json, history_json));
    // The call above has just rebuilt the references from the storage form, so this second rebuild
    // from the local texts has to come after it; swapped, the rows would end up with storage
    // references as keys.
    RETURN_IF_ERROR(rebuild_project_refs_from_json(transaction->writer(), record.id, local_nodes, local_history));
    if (auto committed = transaction->commit(); !committed)
        return fail_with("Failed to commit project storage alias repair: ", committed.error());
    // The record changes only after the commit, so on an error the caller still holds the texts it
    // passed in.
    record.nodes_json = std::move(nodes_json);
    record.history_json = std::move(history_json);
    return true;
}

base::Result<bool> ensure_project_graph_persistence(const shell::AppHandle& app, sqlite::Database& db,
                                                    std::string_view project_id) {
    auto meta = load_project_graph_meta(db, project_id);
    RETURN_IF_ERROR(meta);
    if (!*meta) return false;
    if ((*meta)->persistence_version >= 2) return true;

    // The backup is tried only once the session is claimed. Either failure is logged and the
    // upgrade goes on.
    if (auto claimed = storage::claim_storage_session(app); !claimed) {
        log::warn(kProjectLogTarget, "failed to create pre-migration database backup: {}", claimed.error());
    } else if (auto backup = storage::backup_database_file(app, storage::kBackupKindPrePersist); !backup) {
        log::warn(kProjectLogTarget, "failed to create pre-migration database backup: {}", backup.error());
    }

    auto record = query_project_record(db, project_id, true);
    RETURN_IF_ERROR(record);
    // The project had a row at the version check but may have been deleted since.
    if (!*record) return false;
    // Runs before begin_write because the repair opens and commits its own transaction on the same
    // connection.
    RETURN_IF_ERROR(repair_project_storage_aliases(db, app, **record));

    auto transaction = begin_write(db);
    if (!transaction) return fail_with("Failed to begin project graph migration transaction: ", transaction.error());
    // Another connection may have moved the project since the first read;
    // replacing again from the older record would lose its graph writes.
    auto current = load_project_graph_meta(db, project_id);
    RETURN_IF_ERROR(current);
    if (!*current) return false;
    if ((*current)->persistence_version >= 2) return true;
    RETURN_IF_ERROR(
        replace_project_graph_tables(StorageUris(app), transaction->writer(), **record, current_time_millis()));
    if (auto committed = transaction->commit(); !committed)
        return fail_with("Failed to commit project graph migration: ", committed.error());
    return true;
}

}  // namespace quorvane::project
