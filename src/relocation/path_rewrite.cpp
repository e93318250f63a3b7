/*
 * Moves a storage root's content into a new folder and makes the copied database point there. The
 * database is copied first, then the folders; stored paths are then rewritten in the copy, not in
 * the old root's database. That rewrite is one write transaction over project payloads, assets,
 * graph rows, generation history and covers, read in batches by ascending key, and a failed step
 * returns before the commit. The roots stay open as descriptors meanwhile, and what is created
 * goes into MoveWrites, so that a caller can remove it after a failure. The result compares both
 * roots and carries warnings for links left out.
 */
#include "relocation/path_rewrite.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <limits>
#include <optional>
#include <system_error>

#include "base/os_error.hpp"
#include "base/result.hpp"
#include "codec/value.hpp"
#include "file/file_ops.hpp"
#include "file/file_system.hpp"
#include "project/database.hpp"
#include "project/graph_refs.hpp"
#include "project/graph_upgrade.hpp"
#include "project/media_fields.hpp"
#include "project/record_media.hpp"
#include "project/schema.hpp"
#include "project/writer_gate.hpp"
#include "relocation/media_path_rows.hpp"
#include "relocation/row_batches.hpp"
#include "sqlite/named_database.hpp"
#include "sqlite/statements.hpp"
#include "storage/config.hpp"
#include "storage/references.hpp"
#include "storage/sqlite_maintenance.hpp"
#include "video/mvdance/tasks/task_storage_moves.hpp"

namespace quorvane::relocation {

namespace fs = std::filesystem;
using sqlite::Database;
using sqlite::DbResult;
using sqlite::RowReader;
using sqlite::Statement;

namespace {

// One table whose rows hold graph JSON. The select must yield rowid, project id, source id and
// JSON in that order and take the last key seen as ?1; the update takes the JSON as ?1 and the
// rowid as ?2. rewrite_graph_table relies on both, so a new entry has to keep to them.
struct GraphTable {
    std::string_view select;
    std::string_view update;
    std::string_view source_kind;
};

// History steps have no single id column in this query, so their source id is joined from two: a
// timeline "a" with step_index 3 gives "a:3". The third member tells the references of nodes,
// edges and history steps apart.
constexpr std::array<GraphTable, 3> kGraphTables = {{
    {"SELECT rowid, project_id, node_id, node_json FROM project_nodes WHERE rowid > ?1 ORDER BY rowid",
     "UPDATE project_nodes SET node_json = ?1 WHERE rowid = ?2", "node"},
    {"SELECT rowid, project_id, edge_id, edge_json FROM project_edges WHERE rowid > ?1 ORDER BY rowid",
     "UPDATE project_edges SET edge_json = ?1 WHERE rowid = ?2", "edge"},
    {"SELECT rowid, project_id, timeline || ':' || step_index, snapshot_json FROM project_history_steps "
     "WHERE rowid > ?1 ORDER BY rowid",
     "UPDATE project_history_steps SET snapshot_json = ?1 WHERE rowid = ?2", "history"},
}};

struct ProjectPayloadRow {
    std::string id;
    std::string nodes_json;
    std::string history_json;
};

// The rowid serves twice, as the key the batches advance by and as the key of the update. The
// update changes only the JSON column, so rewriting a row cannot shift it to another place in the
// walk.
struct GraphRow {
    std::int64_t rowid = 0;
    std::string project_id;
    std::string source_id;
    std::string json;
};

struct CoverRow {
    std::string id;
    std::string cover_path;
};

// The rebased path, or the path itself when it does not lie under the old root.
std::string rebased_or_same(std::string_view path, const fs::path& old_root, const fs::path& new_root) {
    return storage::rebase_storage_path(path, old_root, new_root).value_or(std::string(path));
}

// A missing path stays missing instead of turning into an empty string. The callers compare the
// result with the stored value, so a row without a preview counts as unchanged there.
std::optional<std::string> rebased_optional(const std::optional<std::string>& path, const fs::path& old_root,
                                            const fs::path& new_root) {
    if (!path) return std::nullopt;
    return rebased_or_same(*path, old_root, new_root);
}

// Rewrites the media fields of one graph table and records the media references of its rows. The
// result is true when at least one row's JSON was updated; recording references alone does not
// count. It neither begins nor commits a transaction, so the caller's writer decides when the
// changes become final.
base::Result<bool> rewrite_graph_table(const sqlite::Writer& db, const GraphTable& table, const fs::path& old_root,
                                       const fs::path& new_root) {
    // References are keyed by local paths under the new root, which is what
    // every other writer of these tables stores.
    const project::StorageUris new_root_uris{std::optional<fs::path>(new_root)};
    bool any = false;
    RETURN_IF_ERROR(for_each_batch<GraphRow>(
        db, table.select,
        {"Failed to inspect migration graph: ", "Failed to query migration graph: ",
         "Failed to read migration graph: "},
        [](const Statement& row) -> DbResult<GraphRow> {
            GraphRow out;
            RETURN_IF_ERROR(RowReader(row)
                                .integer(0, out.rowid)
                                .text(1, out.project_id)
                                .text(2, out.source_id)
                                .text(3, out.json)
                                .finish());
            return out;
        },
        [](const GraphRow& row) { return row.project_id.size() + row.source_id.size() + row.json.size(); },
        [](const GraphRow& row) { return row.rowid; }, std::numeric_limits<std::int64_t>::min(),
        [&](const std::vector<GraphRow>& rows) -> base::Status {
            for (const auto& row : rows) {
                // JSON that does not parse stops the whole rewrite; skipping the row would leave
                // old paths in the new root unnoticed.
                auto value = codec::parse_json(row.json);
                if (!value) return std::unexpected("Failed to parse migration graph: " + value.error().text());
                const bool changed = project::rewrite_project_media_fields(*value, [&](std::string_view path) {
                    return storage::rebase_storage_path(path, old_root, new_root);
                });
                // An unchanged row keeps its stored text byte for byte, since writing the parsed
                // value back could alter its formatting.
                std::string text = row.json;
                if (changed) {
                    text = codec::write_json(*value);
                    RETURN_IF_ERROR(sqlite::run_statement(db, table.update, "Failed to rewrite migration graph: ", text,
                                                          row.rowid));
                    any = true;
                }
                // Runs for unchanged rows too, on the JSON as the row now holds it. Moving this
                // call into the branch above would drop the references of rows that had no path to
                // rebase.
                RETURN_IF_ERROR(project::collect_graph_media_refs(new_root_uris, db, row.project_id, table.source_kind,
                                                                  row.source_id, text));
            }
            return {};
        }));
    return any;
}

// Rebases the source path, preview path and snapshot of the history items. A database without this
// table is valid input: it yields false, not an error.
base::Result<bool> rewrite_generation_history(const sqlite::Writer& db, const fs::path& old_root,
                                              const fs::path& new_root) {
    auto exists = project::sqlite_table_exists(db, "generation_history_items");
    RETURN_IF_ERROR(exists);
    if (!*exists) return false;
    bool any = false;
    RETURN_IF_ERROR(for_each_batch<HistoryPathsRow>(
        db, "SELECT id,source_path,preview_path,snapshot_json FROM generation_history_items WHERE id > ?1 ORDER BY id",
        {"Failed to inspect migration history: ", "Failed to query migration history: ",
         "Failed to read migration history: "},
        read_history_paths_row, history_row_bytes, [](const HistoryPathsRow& row) { return row.id; }, std::string(),
        [&](const std::vector<HistoryPathsRow>& rows) -> base::Status {
            for (const auto& row : rows) {
                const std::string source = rebased_or_same(row.source_path, old_root, new_root);
                const auto preview = rebased_optional(row.preview_path, old_root, new_root);
                // Two layers: a failure ends the rewrite, while a success without a value means
                // there is no new text, and the stored snapshot is kept.
                auto snapshot = storage::rebase_media_refs_json(row.snapshot_json, old_root, new_root);
                RETURN_IF_ERROR(snapshot);
                const std::string snapshot_json = snapshot->value_or(row.snapshot_json);
                // One update writes the three columns together, so the row is skipped only when
                // none of them differs. If only the preview moved, the source and snapshot are
                // written back with their old values.
                if (source == row.source_path && preview == row.preview_path && snapshot_json == row.snapshot_json)
                    continue;
                RETURN_IF_ERROR(sqlite::run_statement(
                    db,
                    "UPDATE generation_history_items SET source_path=?1,preview_path=?2,snapshot_json=?3 WHERE id=?4",
                    "Failed to rewrite migration history: ", source, preview, snapshot_json, row.id));
                any = true;
            }
            return {};
        }));
    return any;
}

// Rows with a NULL cover are left out by the query, which lets the reader take the column as plain
// text.
base::Result<bool> rewrite_covers(const sqlite::Writer& db, const fs::path& old_root, const fs::path& new_root) {
    bool any = false;
    RETURN_IF_ERROR(for_each_batch<CoverRow>(
        db, "SELECT id,cover_preview_path FROM projects WHERE cover_preview_path IS NOT NULL AND id > ?1 ORDER BY id",
        {"Failed to inspect migration covers: ", "Failed to query migration covers: ",
         "Failed to read migration covers: "},
        [](const Statement& row) -> DbResult<CoverRow> {
            CoverRow out;
            RETURN_IF_ERROR(RowReader(row).text(0, out.id).text(1, out.cover_path).finish());
            return out;
        },
        [](const CoverRow& row) { return row.id.size() + row.cover_path.size(); },
        [](const CoverRow& row) { return row.id; }, std::string(),
        [&](const std::vector<CoverRow>& rows) -> base::Status {
            for (const auto& row : rows) {
                auto rebased = storage::rebase_storage_path(row.cover_path, old_root, new_root);
                // No value means the cover does not lie under the old root, such as a cover in /c
                // when the move goes from /a to /b. Such a cover keeps its path.
                if (!rebased || *rebased == row.cover_path) continue;
                RETURN_IF_ERROR(sqlite::run_statement(db, "UPDATE projects SET cover_preview_path=?1 WHERE id=?2",
                                                      "Failed to rewrite migration cover: ", *rebased, row.id));
                any = true;
            }
            return {};
        }));
    return any;
}

// Holds the whole rewrite in one transaction. Each early return leaves before the commit, so new
// asset paths are not committed without the matching graph and reference rows.
base::Status rewrite_projects_and_assets(Database& db, const fs::path& old_root, const fs::path& new_root) {
    auto transaction = project::begin_write(db);
    if (!transaction)
        return std::unexpected("Failed to begin storage media rewrite transaction: " + transaction.error().text());
    const sqlite::Writer& writer = transaction->writer();
    RETURN_IF_ERROR(video::mvdance::write_mvdance_task_media_refs(db, old_root, new_root));
    RETURN_IF_ERROR(for_each_batch<ProjectPayloadRow>(
        db, "SELECT id, nodes_json, history_json FROM projects WHERE id > ?1 ORDER BY id",
        {"Failed to prepare project storage rewrite query: ", "Failed to query projects for storage rewrite: ",
         "Failed to read project storage rewrite row: "},
        [](const Statement& row) -> DbResult<ProjectPayloadRow> {
            ProjectPayloadRow out;
            RETURN_IF_ERROR(RowReader(row).text(0, out.id).text(1, out.nodes_json).text(2, out.history_json).finish());
            return out;
        },
        [](const ProjectPayloadRow& row) { return row.id.size() + row.nodes_json.size() + row.history_json.size(); },
        [](const ProjectPayloadRow& row) { return row.id; }, std::string(),
        [&](const std::vector<ProjectPayloadRow>& rows) -> base::Status {
            for (const auto& row : rows) {
                auto rewritten = project::rewrite_record_media_for_storage_move(row.nodes_json, row.history_json,
                                                                                old_root, new_root);
                RETURN_IF_ERROR(rewritten);
                // The outer result was checked above; an empty optional inside it means this
                // project needs no update. The double dereference below depends on both checks.
                if (!*rewritten) continue;
                const auto& [nodes_json, history_json] = **rewritten;
                RETURN_IF_ERROR(project::update_project_payload_json(writer, row.id, nodes_json, history_json));
            }
            return {};
        }));
    // The shared query is extended with the key condition and the order the batches need. Without
    // the ascending order, advancing by the last id could skip rows.
    static const std::string asset_query = std::string(kAssetPathsQuery) + " WHERE id > ?1 ORDER BY id";
    RETURN_IF_ERROR(for_each_batch<AssetPathsRow>(
        db, asset_query,
        {"Failed to prepare asset storage rewrite query: ", "Failed to query assets for storage rewrite: ",
         "Failed to read asset storage rewrite row: "},
        read_asset_paths_row, asset_row_bytes, [](const AssetPathsRow& row) { return row.id; }, std::string(),
        [&](const std::vector<AssetPathsRow>& rows) -> base::Status {
            for (const auto& row : rows) {
                const std::string source = rebased_or_same(row.source_path, old_root, new_root);
                const auto preview = rebased_optional(row.preview_path, old_root, new_root);
                if (source == row.source_path && preview == row.preview_path) continue;
                // This statement is given the id first and the paths after it, unlike the other
                // updates here, where the id comes last.
                RETURN_IF_ERROR(sqlite::run_statement(
                    writer, kAssetPathsUpdate, "Failed to update asset storage paths: ", row.id, source, preview));
                // The asset's references are replaced with the same values just stored, so both
                // change in the same transaction.
                RETURN_IF_ERROR(project::replace_asset_image_refs(writer, row.id, source, preview));
            }
            return {};
        }));
    // Only a failure matters here; whether a row changed is ignored, because the commit follows
    // either way.
    RETURN_IF_ERROR(rewrite_graph_storage_paths(writer, old_root, new_root));
    RETURN_IF_ERROR(video::mvdance::migrate_mvdance_storage_leases(db, project::current_time_millis()));
    if (auto committed = transaction->commit(); !committed)
        return std::unexpected("Failed to commit storage media rewrite transaction: " + committed.error().text());
    return {};
}

}  // namespace

base::Result<Database> open_maintenance_database(const fs::path& path) {
    return storage::open_maintenance_connection(path);
}

// Rewrites the three graph tables, rebuilds the project reference tables, then rewrites generation
// history and covers. It must run inside a transaction the caller commits. The result is true when
// a graph, history or cover row was updated; the rebuild is not reported.
base::Result<bool> rewrite_graph_storage_paths(const sqlite::Writer& db, const fs::path& old_root,
                                               const fs::path& new_root) {
    bool any = false;
    for (const auto& table : kGraphTables) {
        auto changed = rewrite_graph_table(db, table, old_root, new_root);
        // This tests for failure, not for the flag inside: a table with nothing to change gives a
        // success holding false, and the loop goes on.
        if (!changed) return changed;
        any = any || *changed;
    }
    // Comes after the loop, so a rebuild sees the finished graph rows of its project, and runs
    // once for each project instead of once for each row. It does not depend on whether a path
    // changed. Projects with a persistence_version below 2 are left out.
    RETURN_IF_ERROR(for_each_batch<std::string>(
        db, "SELECT id FROM projects WHERE persistence_version >= 2 AND id > ?1 ORDER BY id",
        {"Failed to inspect migration projects: ", "Failed to query migration projects: ",
         "Failed to read migration projects: "},
        [](const Statement& row) { return row.text(0); }, [](const std::string& id) { return id.size(); },
        [](const std::string& id) { return id; }, std::string(),
        [&](const std::vector<std::string>& ids) -> base::Status {
            for (const auto& id : ids) RETURN_IF_ERROR(project::rebuild_project_ref_tables(db, id));
            return {};
        }));
    auto history = rewrite_generation_history(db, old_root, new_root);
    if (!history) return history;
    auto covers = rewrite_covers(db, old_root, new_root);
    if (!covers) return covers;
    return any || *history || *covers;
}

// Starts a move from two paths: judges them, creates the target, opens both roots and judges them
// again as opened. The list of writes ends with this call, so a caller that wants to remove a
// failed move's files needs the overload taking MoveWrites.
base::Result<StorageMigrationValidation> rewrite_storage_paths_in_database(const fs::path& old_root,
                                                                           const fs::path& target_root) {
    // Must come before the target is created: a move from /data to /data/new is refused here
    // without leaving a new folder inside the storage.
    RETURN_IF_ERROR(check_storage_target_path(old_root, target_root));
    std::error_code ec;
    file::create_directories(target_root, ec);
    if (ec) return std::unexpected("Failed to create migration destination: " + base::os_error_text(ec));
    auto source = open_move_root(old_root);
    RETURN_IF_ERROR(source);
    auto destination = open_move_root(target_root);
    RETURN_IF_ERROR(destination);
    // The paths may lead elsewhere by now than when they were first judged, so the folders
    // actually held open are compared before anything is copied.
    RETURN_IF_ERROR(check_move_roots(*source, *destination));
    MoveWrites writes;
    return rewrite_storage_paths_in_database(*source, *destination, writes);
}

base::Result<StorageMigrationValidation> rewrite_storage_paths_in_database(const MoveRoot& source,
                                                                           const MoveRoot& destination,
                                                                           MoveWrites& writes) {
    // Each root was resolved once, when it was opened, and judged by the
    // caller; below them nothing is reached through a link, and whatever in
    // the target stands where the copy must write is judged before the
    // first byte is written.
    const std::string database(storage::kDatabaseFileName);
    // The database and the folders are judged before any copy starts, so a conflict in the last
    // folder is found while the target still has none of the move's files.
    RETURN_IF_ERROR(check_move_destination(source, destination, database));
    // A folder missing in the old root is skipped.
    for (const MoveFolder& folder : kMoveFolders) {
        RETURN_IF_ERROR(check_move_destination(source, destination, std::string(folder.name)));
    }
    const fs::path old_db = source.path / database;
    const fs::path target_db = destination.path / database;
    // An old root without a database is still moved: its folders are copied and compared, and only
    // the database steps are skipped.
    const bool has_database = file::metadata_readable(old_db);
    if (has_database) {
        std::optional<file::EntryIdentity> made;
        auto copied =
            storage::copy_sqlite_database_into_folder(old_db, destination.fd.get(), database, target_db, false, made);
        // Also a copy that failed part way leaves its file to remove.
        if (made) writes.note_made(destination.fd.get(), {}, database, *made, MoveWrites::Kind::Database);
        RETURN_IF_ERROR(copied);
    }
    // One list gathers the links of all folders, so the limit on warnings applies to the move as a
    // whole: 23 links give 20 named ones and a count of 3 more.
    std::vector<SkippedLink> skipped_links;
    for (const MoveFolder& folder : kMoveFolders) {
        RETURN_IF_ERROR(copy_storage_tree(source, destination, std::string(folder.name), skipped_links, writes));
    }
    if (has_database) {
        // Opened through the held descriptor, so the rewrite works in the folder that was judged.
        // Without SQLITE_OPEN_CREATE a missing file is an error, not a new empty database.
        // SQLITE_OPEN_NOMUTEX means the connection must not be used by two threads at once.
        auto db = sqlite::open_database_in_folder(destination.fd.get(), database,
                                                  SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX);
        if (!db) return std::unexpected("Failed to open SQLite DB: " + db.error().text());
        RETURN_IF_ERROR(storage::apply_maintenance_pragmas(*db));
        // The rewrite queries tables and columns by name, so the schema step has to come before
        // it.
        RETURN_IF_ERROR(project::init_project_database_schema(*db));
        RETURN_IF_ERROR(rewrite_projects_and_assets(*db, source.path, destination.path));
    }
    // Runs after the commit, so the target is compared in its final state, with the rewritten
    // database.
    auto validation = validate_storage_migration(source, destination);
    RETURN_IF_ERROR(validation);
    // Appended after the warnings the comparison itself produced, which are kept.
    std::ranges::move(skipped_link_warnings(skipped_links), std::back_inserter(validation->warnings));
    return validation;
}

}  // namespace quorvane::relocation
