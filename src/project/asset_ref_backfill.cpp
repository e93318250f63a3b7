/*
 * Rebuilds the asset reference tables from stored project JSON, once per database, guarded by a
 * completion mark. The entry point checks the mark, opens a savepoint or a write transaction, and
 * then hands a writer to the rebuild. That clears both tables, walks the node, edge and history
 * tables through one shared routine driven by a constant query table, adds the ids found in the
 * project rows themselves, and writes the mark last. An error at any step returns before the
 * commit or release, so the mark never lands on a partial rebuild.
 */
#include "project/asset_ref_backfill.hpp"

#include <optional>

#include "base/result.hpp"
#include "base/time.hpp"
#include "codec/value.hpp"
#include "project/graph_tables.hpp"
#include "project/refs.hpp"
#include "project/sqlite_master.hpp"
#include "project/writer_gate.hpp"
#include "sqlite/statements.hpp"

namespace quorvane::project {
namespace {

// The SELECT's columns must keep the order backfill_sources reads them in: project id, then one
// source id column, or two for history, then the JSON.
struct SourceQuery {
    std::string_view table;
    std::string_view sql;
    std::string_view kind;
    std::string_view prepare_error;
    std::string_view query_error;
    std::string_view row_error;
};

constexpr SourceQuery kSourceQueries[] = {
    {"project_nodes", "SELECT project_id, node_id, node_json FROM project_nodes", "node",
     "Failed to prepare project node asset ref backfill: ", "Failed to query project nodes for asset ref backfill: ",
     "Failed to read project node asset ref row: "},
    {"project_edges", "SELECT project_id, edge_id, edge_json FROM project_edges", "edge",
     "Failed to prepare project edge asset ref backfill: ", "Failed to query project edges for asset ref backfill: ",
     "Failed to read project edge asset ref row: "},
    {"project_history_steps", "SELECT project_id, timeline, step_index, snapshot_json FROM project_history_steps",
     "history", "Failed to prepare project history asset ref backfill: ",
     "Failed to query project history for asset ref backfill: ", "Failed to read project history asset ref row: "},
};

// An absent key and a value other than "complete" both count as not done and lead to a rebuild; a
// failed read is returned as an error, so it never triggers one.
base::Result<bool> backfill_is_complete(sqlite::Database& db) {
    auto value = read_project_index_state_value(db, kProjectAssetRefsStateKey);
    if (!value) return fail_with("Failed to read project asset ref index state: ", value.error());
    return *value && **value == "complete";
}

// One source table: every row's asset ids as source rows and aggregate rows.
// Rows whose JSON does not parse are skipped.
base::Status backfill_sources(const sqlite::Writer& db, const SourceQuery& query) {
    auto exists = sqlite_table_exists(db, query.table);
    RETURN_IF_ERROR(exists);
    // A database without this table has nothing to contribute; preparing the SELECT against it
    // would fail the whole rebuild.
    if (!*exists) return {};
    const sqlite::QueryTexts texts{query.prepare_error, query.query_error, query.row_error};
    ASSIGN_OR_RETURN(auto statement, sqlite::query(db, query.sql, texts));
    const bool history = query.kind == "history";
    return sqlite::for_each_row(statement, texts, [&](const sqlite::Statement& row) -> base::Status {
        std::string project_id;
        std::string source_id;
        std::string json;
        sqlite::RowReader reader(row);
        reader.text(0, project_id);
        if (history) {
            std::string timeline;
            std::int64_t step_index = 0;
            reader.text(1, timeline).integer(2, step_index).text(3, json);
            // History rows are identified by two columns, joined here into one id: timeline "main"
            // with step 3 becomes "main:3".
            source_id = timeline + ":" + std::to_string(step_index);
        } else {
            reader.text(1, source_id).text(2, json);
        }
        if (auto read = reader.finish(); !read) return fail_with(query.row_error, read.error());
        auto document = codec::parse_json(json);
        // Success here moves on to the next row, whereas the column read failure above ends the
        // rebuild: one unparsable document does not block the others.
        if (!document) return {};
        KeySet ids;
        collect_asset_ids_from_json(*document, ids);
        for (const std::string& id : ids)
            RETURN_IF_ERROR(insert_project_asset_ref_source(db, project_id, query.kind, source_id, id));
        return {};
    });
}

base::Status backfill_project_rows(const sqlite::Writer& db) {
    const sqlite::QueryTexts texts{
        "Failed to prepare legacy project asset ref backfill: ", "Failed to query projects for asset ref backfill: ",
        "Failed to read legacy project asset ref row: "};
    // The ids go in without a source kind or id, unlike those of backfill_sources, and the table
    // is not probed first: without it the prepare error fails the rebuild.
    ASSIGN_OR_RETURN(auto statement, sqlite::query(db, "SELECT id, nodes_json, history_json FROM projects", texts));
    return sqlite::for_each_row(statement, texts, [&](const sqlite::Statement& row) -> base::Status {
        std::string id;
        std::string nodes_json;
        std::string history_json;
        auto read = sqlite::RowReader(row).text(0, id).text(1, nodes_json).text(2, history_json).finish();
        if (!read) return fail_with(texts.row, read.error());
        for (const std::string& asset_id : collect_project_asset_ids(nodes_json, history_json))
            RETURN_IF_ERROR(insert_project_asset_ref(db, id, asset_id));
        return {};
    });
}

base::Status rebuild_asset_refs(const sqlite::Writer& db) {
    // Both tables are emptied first, since the inserts below only add: rows for assets no longer
    // referenced would otherwise survive.
    if (auto cleared =
            run_statement(db, "DELETE FROM project_asset_refs", "Failed to clear project asset refs for backfill: ");
        !cleared)
        return cleared;
    RETURN_IF_ERROR(run_statement(db, "DELETE FROM project_asset_ref_sources",
                                  "Failed to clear project asset ref sources for backfill: "));
    for (const SourceQuery& query : kSourceQueries) {
        RETURN_IF_ERROR(backfill_sources(db, query));
    }
    RETURN_IF_ERROR(backfill_project_rows(db));
    constexpr std::string_view mark_error = "Failed to mark project asset ref index complete: ";
    // Written last, in the same transaction as the rows, so the mark and the tables become visible
    // together. The upsert also replaces a key already stored with another value.
    return run_statement(
        db,
        "INSERT INTO project_index_state (key, value, updated_at) VALUES (?1, 'complete', ?2) ON CONFLICT(key) DO "
        "UPDATE SET value = excluded.value, updated_at = excluded.updated_at",
        mark_error, kProjectAssetRefsStateKey, base::current_time_millis());
}

}  // namespace

base::Status backfill_project_asset_refs(sqlite::Database& db) {
    auto complete = backfill_is_complete(db);
    RETURN_IF_ERROR(complete);
    if (*complete) return {};
    // All or nothing: a half-rebuilt table would hide an asset's users until
    // the next open. Outside a caller's transaction the write lock is taken
    // up front and the mark read again, since a concurrent open may have
    // finished the rebuild meanwhile.
    if (db.in_transaction()) {
        // SQLite cannot nest BEGIN, so a savepoint gives the same all-or-nothing unit here.
        // Releasing it does not make the work durable: that waits for the caller's commit, and the
        // caller's rollback undoes rows and mark alike.
        auto savepoint = sqlite::Savepoint::begin(db, "project_asset_refs_backfill");
        if (!savepoint) return fail_with("Failed to begin project asset ref backfill: ", savepoint.error());
        RETURN_IF_ERROR(rebuild_asset_refs(sqlite::setup_writer(db)));
        if (auto released = savepoint->release(); !released)
            return fail_with("Failed to commit project asset ref backfill: ", released.error());
        return {};
    }
    auto transaction = begin_write(db);
    if (!transaction) return fail_with("Failed to begin project asset ref backfill: ", transaction.error());
    auto again = backfill_is_complete(db);
    RETURN_IF_ERROR(again);
    // Nothing has been written yet, so leaving without a commit loses nothing.
    if (*again) return {};
    RETURN_IF_ERROR(rebuild_asset_refs(transaction->writer()));
    if (auto committed = transaction->commit(); !committed)
        return fail_with("Failed to commit project asset ref backfill: ", committed.error());
    return {};
}

}  // namespace quorvane::project
