/*
 * Carries out the page's project commands: save, load, list, rename, move the viewport, validate
 * the graph storage and refresh the graph backup. Loads query the row, repair stored media aliases
 * and only then turn media references into local ones for the page. Saves go the other way,
 * turning local references into stored ones before the row, the graph tables and the reference
 * rows are written in one transaction. Writes pass an ownership gate before they change anything,
 * and those to an existing row fold its graph stamp first. The last function binds the command
 * names to these functions and decides which run as blocking tasks.
 */
#include "project/record_commands.hpp"

#include <chrono>

#include "base/result.hpp"
#include "ipc/registry.hpp"
#include "project/blocking_task.hpp"
#include "project/database.hpp"
#include "project/edit_sessions.hpp"
#include "project/graph_history.hpp"
#include "project/graph_replace.hpp"
#include "project/graph_stamps.hpp"
#include "project/graph_tables.hpp"
#include "project/graph_upgrade.hpp"
#include "project/media_fields.hpp"
#include "project/media_guard.hpp"
#include "project/record_media.hpp"
#include "project/records_codec.hpp"
#include "project/refs.hpp"
#include "project/writer_gate.hpp"
#include "sqlite/read_transaction.hpp"
#include "sqlite/statements.hpp"
#include "storage/session.hpp"

namespace quorvane::project {
namespace {

// The claim, the gate and the open that every project write runs first.
base::Result<sqlite::Database> open_for_write(const shell::AppHandle& app, std::string_view project_id,
                                              const std::optional<std::string>& window_label) {
    // The claim and the gate come before the open, so a window that may not write the project is
    // turned away before the database is touched.
    RETURN_IF_ERROR(storage::claim_storage_session(app));
    RETURN_IF_ERROR(ensure_project_write_owner(app, project_id, window_label));
    return open_project_database(app);
}

// The validation runs on the thread that delivers calls, where a wait would
// hold every other answer: while the stored-media pass runs it says to try
// again.
constexpr std::chrono::milliseconds kValidationPassWait{0};

// An edge end that is NULL is not an orphan; only an end naming a node absent from the same
// project is. An edge counts once however many ends are missing: with node a alone present, edges
// a to b and c to d give 2, not 3.
constexpr std::string_view kValidationOrphanSql =
    "SELECT COUNT(*)\n"
    "FROM project_edges e\n"
    "WHERE e.project_id = ?1\n"
    "AND (\n"
    "(e.source IS NOT NULL AND NOT EXISTS (\n"
    "SELECT 1 FROM project_nodes n\n"
    "WHERE n.project_id = e.project_id AND n.node_id = e.source\n"
    "))\n"
    "OR\n"
    "(e.target IS NOT NULL AND NOT EXISTS (\n"
    "SELECT 1 FROM project_nodes n\n"
    "WHERE n.project_id = e.project_id AND n.node_id = e.target\n"
    "))\n"
    ")";

// A COUNT query answers one row even when nothing matches, so a missing row is a failure here like
// any other and goes out under the caller's prefix.
base::Result<std::int64_t> count_for_validation(sqlite::Database& db, std::string_view sql, std::string_view project_id,
                                                std::string_view prefix) {
    auto row = first_row(db, sql, project_id);
    if (!row) return fail_with(prefix, row.error());
    auto count = row->integer(0);
    if (!count) return fail_with(prefix, count.error());
    return *count;
}

// Only projects at persistence version 2 or above are listed, the same bound from which a viewport
// update also raises the graph revision.
base::Result<std::vector<std::string>> validation_project_ids(sqlite::Database& db) {
    return sqlite::read_all_rows<std::string>(
        db, "SELECT id FROM projects WHERE persistence_version >= 2",
        {"Failed to prepare graph validation query: ", "Failed to query graph validation projects: ",
         "Failed to read validation project id: "},
        [](const sqlite::Statement& row) { return row.text(0); });
}

}  // namespace

// Saves the whole record as the page sent it. The record is taken by value because its media
// references are rewritten in place on the way to the database.
base::Status upsert_project_record(const shell::AppHandle& app, ProjectRecord record,
                                   const std::optional<std::string>& window_label) {
    RETURN_IF_ERROR(prepare_project_record_write(app, record, window_label));
    auto db = open_project_database(app);
    RETURN_IF_ERROR(db);
    // The guard compares against the database while the record still has the page's own
    // references, so it has to stay ahead of the externalizing step.
    RETURN_IF_ERROR(guard_project_media_overwrite(app, *db, record));
    // Copies are needed because the externalizing step below overwrites both fields, while the
    // reference rows are built from the texts as they were before it.
    const std::string local_nodes = record.nodes_json;
    const std::string local_history = record.history_json;
    const StorageUris uris(app);
    RETURN_IF_ERROR(externalize_project_record_media(uris, record));

    // The media work is finished by now, so a failure there returns before a transaction is open.
    auto transaction = begin_write(*db);
    if (!transaction) return fail_with("Failed to begin transaction: ", transaction.error());
    // The row goes first because this call also folds the stamp, and the revision must be current
    // when the graph tables are replaced. Row, tables and references share the transaction, so a
    // failure in any of them leaves the earlier saved state.
    RETURN_IF_ERROR(upsert_project_row(transaction->writer(), record));
    RETURN_IF_ERROR(replace_project_graph_tables(uris, transaction->writer(), record, record.updated_at));
    // The aggregate rows hold keys of local paths, as the page sent them.
    RETURN_IF_ERROR(rebuild_project_refs_from_json(transaction->writer(), record.id, local_nodes, local_history));
    if (auto committed = transaction->commit(); !committed)
        return fail_with("Failed to commit upsert transaction: ", committed.error());
    return {};
}

base::Result<std::optional<ProjectRecord>> get_project_record(const shell::AppHandle& app,
                                                              std::string_view project_id) {
    auto db = open_project_database(app);
    RETURN_IF_ERROR(db);
    auto record = query_project_record(*db, project_id, true);
    // A failed query and an unknown id both leave here unchanged; below this line the record
    // exists.
    if (!record || !*record) return record;
    // The repair may write to the database and so must work on the stored form of the references.
    // Localizing first would let it store paths meant only for the page.
    RETURN_IF_ERROR(repair_project_storage_aliases(*db, app, **record));
    RETURN_IF_ERROR(localize_project_record_media(StorageUris(app), **record));
    return record;
}

// Loads a project for callers that do not need the history. The stored history is still read once
// for the repair, but the answer carries the empty one.
base::Result<std::optional<ProjectRecord>> get_project_record_without_history(const shell::AppHandle& app,
                                                                              std::string_view project_id) {
    auto db = open_project_database(app);
    RETURN_IF_ERROR(db);
    auto record = query_project_record(*db, project_id, false);
    if (!record || !*record) return record;
    // The repair writes both columns, so it must see the stored history: the
    // empty history of the answer would otherwise replace the user's.
    auto stored = first_row(*db, "SELECT history_json FROM projects WHERE id = ?1 LIMIT 1", project_id);
    // If the row has gone since the first read, there is nothing left to repair and the record
    // already loaded is still returned. Any other failure ends the call.
    if (stored) {
        auto history = stored->text(0);
        if (!history) return fail_with("Failed to load project: ", history.error());
        // Ends the select before the repair writes through the same connection.
        stored->reset();
        // The repair works on a copy that has the real history. Only its nodes are moved back into
        // the answer, so the history stays empty there.
        ProjectRecord repair = **record;
        repair.history_json = std::move(*history);
        RETURN_IF_ERROR(repair_project_storage_aliases(*db, app, repair));
        (*record)->nodes_json = std::move(repair.nodes_json);
    } else if (!stored.error().is_no_rows()) {
        return fail_with("Failed to load project: ", stored.error());
    }
    // Runs last, on nodes that may just have been replaced by the repaired ones.
    RETURN_IF_ERROR(localize_record_nodes_media(StorageUris(app), **record));
    return record;
}

base::Result<std::vector<ProjectSummary>> list_project_summaries(const shell::AppHandle& app) {
    auto db = open_project_database(app);
    RETURN_IF_ERROR(db);
    // In the ORDER BY, updated_at means the selected alias, that is the stamp's time when there is
    // one. A project last saved at 100 with a stamp at 300 therefore sorts ahead of one saved at
    // 200. A row that cannot be decoded fails the whole list.
    auto summaries = sqlite::read_all_rows<ProjectSummary>(
        *db,
        "SELECT id, name, COALESCE(project_type, 'storyboard') as project_type, asset_library_id, clip_library_id, "
        "clip_last_folder_id, linked_script_project_id, linked_ad_project_id, cover_mode, cover_source_node_id, "
        "cover_preview_path, cover_topology_json, created_at, COALESCE(stamp.updated_at, projects.updated_at) AS "
        "updated_at, COALESCE(stamp.node_count, projects.node_count) AS node_count FROM projects "
        "LEFT JOIN project_graph_stamps stamp ON stamp.project_id = projects.id "
        // The order the index on updated_at gave before stamps: ties by rowid.
        "ORDER BY updated_at DESC, projects.rowid",
        {"Failed to prepare list summaries query: ", "Failed to query project summaries: ",
         "Failed to decode summary row: "},
        [](const sqlite::Statement& row) -> sqlite::DbResult<ProjectSummary> {
            ProjectSummary s;
            // The positions follow the select list above, which has the same first 15 columns as a
            // full record.
            auto read = sqlite::RowReader(row)
                            .text(0, s.id)
                            .text(1, s.name)
                            .text(2, s.project_type)
                            .optional_text(3, s.asset_library_id)
                            .optional_text(4, s.clip_library_id)
                            .optional_text(5, s.clip_last_folder_id)
                            .optional_text(6, s.linked_script_project_id)
                            .optional_text(7, s.linked_ad_project_id)
                            .text(8, s.cover_mode)
                            .optional_text(9, s.cover_source_node_id)
                            .optional_text(10, s.cover_preview_path)
                            .text(11, s.cover_topology_json)
                            .integer(12, s.created_at)
                            .integer(13, s.updated_at)
                            .integer(14, s.node_count)
                            .finish();
            RETURN_IF_ERROR(read);
            return s;
        });
    RETURN_IF_ERROR(summaries);
    const StorageUris uris(app);
    for (auto& summary : *summaries) {
        // Only the answer gets the local path; the stored cover path is not changed. A project
        // without a cover preview keeps its empty value.
        if (summary.cover_preview_path) summary.cover_preview_path = uris.to_local(*summary.cover_preview_path);
    }
    return summaries;
}

// The time comes from the caller here, while the viewport update takes the current time itself.
base::Status rename_project_record(const shell::AppHandle& app, std::string_view project_id, std::string_view name,
                                   std::int64_t updated_at, const std::optional<std::string>& window_label) {
    auto db = open_for_write(app, project_id, window_label);
    RETURN_IF_ERROR(db);
    constexpr std::string_view prefix = "Failed to rename project: ";
    // The fold and the rename: one transaction, so a failure changes nothing.
    ASSIGN_OR_RETURN(auto transaction, begin_write(*db, prefix));
    // Reads prefer a stamp's updated_at to the one in the row, so a stamp left in place would hide
    // the time written below.
    if (auto folded = fold_project_graph_stamp(transaction.writer(), project_id); !folded)
        return fail_with(prefix, folded.error());
    RETURN_IF_ERROR(run_statement(transaction.writer(), "UPDATE projects SET name = ?1, updated_at = ?2 WHERE id = ?3",
                                  prefix, name, updated_at, project_id));
    return commit_write(transaction, prefix);
}

// Saves the viewport alone. For a project at persistence version 2 or above this also counts as a
// graph change.
base::Status update_project_viewport_record(const shell::AppHandle& app, std::string_view project_id,
                                            std::string_view viewport_json,
                                            const std::optional<std::string>& window_label) {
    auto db = open_for_write(app, project_id, window_label);
    RETURN_IF_ERROR(db);
    constexpr std::string_view prefix = "Failed to update project viewport: ";
    ASSIGN_OR_RETURN(auto transaction, begin_write(*db, prefix));
    // The UPDATE below adds 1 to the row's graph_revision, so the row must hold the current
    // revision before it runs.
    if (auto folded = fold_project_graph_stamp(transaction.writer(), project_id); !folded)
        return fail_with(prefix, folded.error());
    // At version 2 or above, a row at revision 7 goes to 8, gets the same time in updated_at and
    // graph_updated_at, and has its backup marked dirty. Below version 2 only the viewport and
    // updated_at change. Arguments bind by number, so the project id is second although ?2 stands
    // last in the text.
    RETURN_IF_ERROR(run_statement(
        transaction.writer(),
        "UPDATE projects SET viewport_json = ?1, updated_at = ?3, "
        "graph_revision = CASE WHEN persistence_version >= 2 THEN graph_revision + 1 ELSE graph_revision END, "
        "graph_updated_at = CASE WHEN persistence_version >= 2 THEN ?3 ELSE graph_updated_at END, "
        "graph_backup_dirty = CASE WHEN persistence_version >= 2 THEN 1 ELSE graph_backup_dirty END "
        "WHERE id = ?2",
        prefix, viewport_json, project_id, current_time_millis()));
    return commit_write(transaction, prefix);
}

// Writes the current graph into the JSON columns of the project's row and marks that backup clean.
// The result is true after a commit; a false comes from the persistence step and means nothing was
// compacted.
base::Result<bool> compact_graph_backup(const shell::AppHandle& app, std::string_view project_id,
                                        const std::optional<std::string>& window_label) {
    auto db = open_for_write(app, project_id, window_label);
    RETURN_IF_ERROR(db);
    // This step runs before the transaction below is opened, and its error or its false is passed
    // on as it is.
    auto exists = ensure_project_graph_persistence(app, *db, project_id);
    if (!exists || !*exists) return exists;
    // One transaction: a patch committed between the read and the write
    // would otherwise be missing from a backup marked clean.
    auto transaction = begin_write(*db);
    if (!transaction) return fail_with("Failed to compact project graph backup: ", transaction.error());
    // Reads through the connection that holds the open transaction, so the graph cannot change
    // between this load and the UPDATE.
    auto graph = load_project_graph_and_history(*db, project_id);
    RETURN_IF_ERROR(graph);
    const StorageUris uris(app);
    // Nodes, edges and history each get their media references turned into the stored form, as a
    // save does for the record. A failure in any of the three returns before the UPDATE, and the
    // old backup stays marked as it was.
    auto nodes = externalize_graph_media_refs_json(uris, graph->nodes_json);
    RETURN_IF_ERROR(nodes);
    auto edges = externalize_graph_media_refs_json(uris, graph->edges_json);
    RETURN_IF_ERROR(edges);
    auto history = externalize_graph_media_refs_json(uris, graph->history_json);
    RETURN_IF_ERROR(history);
    constexpr std::string_view prefix = "Failed to compact project graph backup: ";
    if (auto folded = fold_project_graph_stamp(transaction->writer(), project_id); !folded)
        return fail_with(prefix, folded.error());
    // Clears the dirty mark that a viewport update sets. It leaves updated_at and graph_revision
    // alone, so refreshing a backup does not make the project look edited or move it in the list;
    // the time of the refresh has a column of its own.
    RETURN_IF_ERROR(run_statement(
        transaction->writer(),
        "UPDATE projects SET nodes_json = ?2, edges_json = ?3, history_json = ?4, graph_backup_updated_at = ?5, "
        "graph_backup_dirty = 0 WHERE id = ?1",
        prefix, project_id, *nodes, *edges, *history, current_time_millis()));
    if (auto committed = transaction->commit(); !committed) return fail_with(prefix, committed.error());
    return true;
}

// Compares counts that should agree and reports differences as text, without repairing anything.
// An inconsistency is an entry in the report; an error result means that the check itself could
// not be carried out.
base::Result<ProjectGraphValidationReport> validate_project_graph_storage(
    const shell::AppHandle& app, const std::optional<std::string>& project_id) {
    auto db = open_project_database(app);
    RETURN_IF_ERROR(db);
    // The reference rows compared below are derived again by the first
    // start's stored-media pass: a report taken meanwhile would show
    // mismatches the storage is about to lose.
    RETURN_IF_ERROR(wait_for_stored_media_pass(app, kValidationPassWait));
    // One snapshot: a write landing between the counts would be reported as
    // a mismatch that the saved state does not have.
    return sqlite::in_read_transaction(*db, [&]() -> base::Result<ProjectGraphValidationReport> {
        std::vector<std::string> ids;
        // A named project is checked whatever its persistence version; the version bound applies
        // only to the list used when no id is given.
        if (project_id) {
            ids.push_back(*project_id);
        } else {
            auto listed = validation_project_ids(*db);
            RETURN_IF_ERROR(listed);
            ids = std::move(*listed);
        }
        ProjectGraphValidationReport report;
        report.checked_project_count = ids.size();
        for (const std::string& id : ids) {
            auto stored = first_row(*db, kStampedNodeCountSql, id);
            // Stays 0 when the project has no row. An unknown id is therefore no error: it is
            // compared as a project with no nodes and still counts as checked.
            std::int64_t stored_count = 0;
            if (stored) {
                auto value = stored->integer(0);
                if (!value) return fail_with("Failed to read project node count: ", value.error());
                stored_count = *value;
                // Ends this select before the next queries run on the same connection.
                stored->reset();
            } else if (!stored.error().is_no_rows()) {
                return fail_with("Failed to read project node count: ", stored.error());
            }
            auto rows = count_project_graph_nodes(*db, id);
            RETURN_IF_ERROR(rows);
            // With 5 stored and 4 rows in the graph tables, the entry for project p1 ends in
            // "projects=5, graph=4".
            if (stored_count != *rows)
                report.issues.push_back("Project " + id + " node_count mismatch: projects=" +
                                        std::to_string(stored_count) + ", graph=" + std::to_string(*rows));
            auto orphans = count_for_validation(*db, kValidationOrphanSql, id, "Failed to count orphan graph edges: ");
            RETURN_IF_ERROR(orphans);
            if (*orphans > 0)
                report.issues.push_back("Project " + id + " has " + std::to_string(*orphans) + " orphan graph edges");
            auto aggregate = count_for_validation(*db, "SELECT COUNT(*) FROM project_image_refs WHERE project_id = ?1",
                                                  id, "Failed to count aggregate project refs: ");
            RETURN_IF_ERROR(aggregate);
            // DISTINCT is needed because one path may be recorded by several sources, while the
            // aggregate side is expected to have one row for it. Source rows for a, a and b give
            // 2, which matches two aggregate rows.
            auto sources = count_for_validation(
                *db, "SELECT COUNT(DISTINCT path) FROM project_image_ref_sources WHERE project_id = ?1", id,
                "Failed to count source project refs: ");
            RETURN_IF_ERROR(sources);
            if (*aggregate != *sources)
                report.issues.push_back("Project " + id + " media ref mismatch: aggregate=" +
                                        std::to_string(*aggregate) + ", sources=" + std::to_string(*sources));
        }
        // Counts entries, not faulty rows: a project adds at most three, and 12 orphan edges in
        // one project are a single entry.
        report.issue_count = report.issues.size();
        return report;
    });
}

// Command names are what the page calls, so they must stay stable even where the function behind
// has another name, as with the backup command. Handlers take their strings by value and own them
// for the length of the call.
void register_project_record_commands(ipc::CommandRegistry& registry) {
    using Label = std::optional<std::string>;
    registry.add("upsert_project_record", [](const shell::AppHandle& app, ProjectRecord record, Label label) {
        // The task captures the handler's arguments by reference and moves the record out of them,
        // so it must run once and end before the handler returns. The other blocking tasks here
        // capture in the same way.
        return run_blocking_project_task("upsert_project_record",
                                         [&] { return upsert_project_record(app, std::move(record), label); });
    });
    registry.add("get_project_record", [](const shell::AppHandle& app, std::string project_id) {
        return run_blocking_project_task("get_project_record", [&] { return get_project_record(app, project_id); });
    });
    registry.add("get_project_record_without_history", [](const shell::AppHandle& app, std::string project_id) {
        return run_blocking_project_task("get_project_record_without_history",
                                         [&] { return get_project_record_without_history(app, project_id); });
    });
    // Listing, renaming, the viewport update and the validation are called directly, without the
    // blocking task wrapper, so time spent in them is spent on the calling thread.
    registry.add("list_project_summaries", [](const shell::AppHandle& app) { return list_project_summaries(app); });
    registry.add("rename_project_record",
                 [](const shell::AppHandle& app, std::string project_id, std::string name, std::int64_t updated_at,
                    Label label) { return rename_project_record(app, project_id, name, updated_at, label); });
    registry.add("update_project_viewport_record",
                 [](const shell::AppHandle& app, std::string project_id, std::string viewport_json, Label label) {
                     return update_project_viewport_record(app, project_id, viewport_json, label);
                 });
    // Label is used here only as an optional string: the argument is a project id, and leaving it
    // out checks the listed projects.
    registry.add("validate_project_graph_storage", [](const shell::AppHandle& app, Label project_id) {
        return validate_project_graph_storage(app, project_id);
    });
    registry.add("compact_project_graph_backup", [](const shell::AppHandle& app, std::string project_id, Label label) {
        return run_blocking_project_task("compact_project_graph_backup",
                                         [&] { return compact_graph_backup(app, project_id, label); });
    });
}

}  // namespace quorvane::project
