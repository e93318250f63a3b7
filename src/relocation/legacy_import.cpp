/*
 * Brings projects kept in single-project SQLite files into the shared projects table. One run
 * first reads each usable legacy file into an in-memory payload, then writes each payload in its
 * own write transaction, so an error leaves the projects committed before it in place. The
 * legacy_project_imports table is the memory between runs: a payload whose id and source folder
 * are recorded there is passed over. Each payload becomes a new row, fills an existing row that
 * holds no work, or gets a fresh "recovered-" id when its own is occupied.
 */
#include "relocation/legacy_import.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <vector>

#include "base/os_error.hpp"
#include "base/result.hpp"
#include "codec/value.hpp"
#include "file/file_ops.hpp"
#include "file/file_system.hpp"
#include "log/log.hpp"
#include "project/database.hpp"
#include "project/graph_stamps.hpp"
#include "project/refs.hpp"
#include "project/writer_gate.hpp"
#include "relocation/media_path_rows.hpp"
#include "sqlite/named_database.hpp"
#include "sqlite/statements.hpp"
#include "storage/config.hpp"
#include "storage/path_text.hpp"
#include "storage/references.hpp"

namespace quorvane::relocation {

namespace fs = std::filesystem;
using sqlite::Database;
using sqlite::DbError;

namespace {

// Without URI names: a legacy file is never written, and its path is never
// read as options.
constexpr int kLegacyOpenFlags = SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX;

// Accepts both stored shapes: a bare array, or an object with a "nodes" array, so {"nodes":[a,b]}
// gives 2. Other shapes give 0, and a payload with 0 nodes can never replace an existing row (see
// is_restore_target).
std::int64_t node_count_of(const codec::Json& nodes) {
    if (nodes.is_array()) return static_cast<std::int64_t>(nodes.size());
    if (nodes.is_object()) {
        auto it = nodes.find("nodes");
        if (it != nodes.end() && it->is_array()) return static_cast<std::int64_t>(it->size());
    }
    return 0;
}

// Text that does not parse, or has neither known shape, counts as empty, so such content does not
// keep a row from being restored over.
bool nodes_json_is_empty(std::string_view text) {
    auto value = codec::parse_json(text);
    if (!value) return true;
    if (value->is_array()) return value->empty();
    if (value->is_object()) {
        auto it = value->find("nodes");
        return it == value->end() || !it->is_array() || it->empty();
    }
    return true;
}

// One entry in either list is enough to make the history count as work to keep:
// {"past":[],"future":[x]} is not empty, while {} and unparsable text are.
bool history_json_is_empty(std::string_view text) {
    auto value = codec::parse_json(text);
    if (!value || !value->is_object()) return true;
    for (const char* key : {"past", "future"}) {
        auto it = value->find(key);
        if (it != value->end() && it->is_array() && !it->empty()) return false;
    }
    return true;
}

// The registry compares this text exactly, so its form must stay stable between versions; a
// changed form would make recorded imports look new. Forward slashes give a folder one spelling
// whichever separator the path text uses.
std::string source_folder_text(const fs::path& dir) {
    std::string text = storage::path_text(dir);
    std::replace(text.begin(), text.end(), '\\', '/');
    return text;
}

// One unreadable legacy file must not block every open of the database: it
// is skipped with a warning and tried again at the next open.
std::optional<LegacyProjectPayload> read_legacy_project(const fs::path& folder) {
    const fs::path file = folder / "project.db";
    auto skip = [&file](std::string_view why, std::string_view detail) {
        log::warn(project::kProjectLogTarget, "skipped legacy project {}: {}{}", storage::path_text(file), why, detail);
        return std::nullopt;
    };
    auto db = sqlite::open_named_database(file, kLegacyOpenFlags);
    if (!db) return skip("Failed to open legacy project db: ", db.error().text());
    auto has_table = project::sqlite_table_exists(*db, "project_data");
    if (!has_table) return skip("", has_table.error());
    // A file without the table, or with an empty one, holds no project: it is passed over without
    // a warning, unlike a file that fails to read.
    if (!*has_table) return std::nullopt;
    auto row = sqlite::first_row(
        *db, "SELECT id, nodes_json, edges_json, viewport_json, history_json FROM project_data LIMIT 1");
    if (!row) {
        if (row.error().is_no_rows()) return std::nullopt;
        return skip("Failed to load legacy project payload: ", row.error().text());
    }
    LegacyProjectPayload payload;
    payload.source_dir = folder;
    // Column numbers follow the order of the SELECT above; change both together.
    if (auto read = sqlite::RowReader(*row)
                        .text(0, payload.legacy_id)
                        .text(1, payload.nodes_json)
                        .text(2, payload.edges_json)
                        .text(3, payload.viewport_json)
                        .text(4, payload.history_json)
                        .finish();
        !read)
        return skip("Failed to load legacy project payload: ", read.error().text());
    // Only the nodes are parsed here, because their count is needed; edges, viewport and history
    // are carried on as the text that was read.
    auto nodes = codec::parse_json(payload.nodes_json);
    if (!nodes) return skip("Failed to parse legacy nodes json: ", nodes.error().text());
    payload.node_count = node_count_of(*nodes);
    return payload;
}

// Reads every payload into memory before anything is written. A single bad project file is dropped
// inside read_legacy_project, but a failure to resolve the roots or to list the folder fails the
// whole collection.
base::Result<std::vector<LegacyProjectPayload>> collect_legacy_projects(const shell::AppHandle& app) {
    auto current = storage::resolve_storage_root(app);
    RETURN_IF_ERROR(current);
    const std::string current_key = storage::lower_path_key_keep_trailing_slash(*current);
    auto app_data = storage::default_storage_root(app);
    RETURN_IF_ERROR(app_data);
    auto roots = storage::list_storage_roots(app);
    RETURN_IF_ERROR(roots);

    std::vector<LegacyProjectPayload> payloads;
    std::set<std::string> seen_ids;
    // The folder is fixed under the default root, not under the current one. The loop over roots
    // only decides whether it is scanned: it is when a listed root matches the current root's
    // lower-cased key.
    const fs::path folder = *app_data / "projects";
    for (const auto& root : *roots) {
        if (storage::lower_path_key_keep_trailing_slash(root) != current_key) continue;
        std::error_code ec;
        if (!file::is_directory(folder, ec)) continue;
        const file::FolderListing listing = file::list_folder_entries(folder);
        if (listing.open_error) {
            return std::unexpected("Failed to read legacy projects directory " + storage::path_text(folder) + ": " +
                                   base::os_error_text(listing.open_error));
        }
        for (const file::FolderEntry& entry : listing.entries) {
            if (!entry.is_directory(ec)) continue;
            if (!file::exists(entry.path / "project.db", ec)) continue;
            auto payload = read_legacy_project(entry.path);
            if (!payload) continue;
            // The first folder with a given legacy id wins; later ones in the same run are
            // dropped, which also covers a second scan should two listed roots share the key.
            if (!seen_ids.insert(payload->legacy_id).second) continue;
            payloads.push_back(std::move(*payload));
        }
        // Checked after the loop, since a listing can carry entries and an error together; the
        // payloads gathered so far are then discarded with the return.
        if (listing.read_error) {
            return std::unexpected("Failed to read legacy project directory entry in " + storage::path_text(folder) +
                                   ": " + base::os_error_text(listing.read_error));
        }
    }
    return payloads;
}

// Id and folder must both match. The same id found in another folder counts as not imported, and
// recording it later replaces the earlier registry row.
base::Result<bool> already_imported(Database& db, const LegacyProjectPayload& payload, const std::string& source_dir) {
    auto row =
        sqlite::first_row(db, "SELECT COUNT(*) FROM legacy_project_imports WHERE legacy_id = ?1 AND source_dir = ?2",
                          payload.legacy_id, source_dir);
    if (!row) return sqlite::fail_with("Failed to inspect legacy import registry: ", row.error());
    auto count = row->integer(0);
    if (!count) return sqlite::fail_with("Failed to inspect legacy import registry: ", count.error());
    return *count > 0;
}

// Decides whether the legacy content may overwrite the row that already has its id. A row with
// node_count 0, nodes "[]" and empty history is a target for a payload of 3 nodes, but not for one
// of 0. A missing row answers false, and choose_project then finds the id free.
base::Result<bool> is_restore_target(Database& db, const LegacyProjectPayload& payload) {
    auto row = sqlite::first_row(
        db, "SELECT id, node_count, nodes_json, history_json FROM projects WHERE id = ?1 LIMIT 1", payload.legacy_id);
    if (!row) {
        if (row.error().is_no_rows()) return false;
        return sqlite::fail_with("Failed to query restore target: ", row.error());
    }
    std::string id, nodes_json, history_json;
    std::int64_t node_count = 0;
    if (auto read = sqlite::RowReader(*row)
                        .text(0, id)
                        .integer(1, node_count)
                        .text(2, nodes_json)
                        .text(3, history_json)
                        .finish();
        !read)
        return sqlite::fail_with("Failed to query restore target: ", read.error());
    // The stored count alone is not trusted: the nodes and history texts must be empty too, so a
    // wrong count cannot cost a project its content.
    return node_count <= 0 && nodes_json_is_empty(nodes_json) && history_json_is_empty(history_json) &&
           payload.node_count > 0;
}

// The id and name the projects row is written with; the id may differ from the legacy one.
struct ChosenProject {
    std::string id;
    std::string name;
};

// For the occupied legacy id "a1b2c3d4e5" the ids tried are "recovered-a1b2c3d4", then
// "recovered-a1b2c3d4-2", then "-3" and so on, all named "Recovered a1b2c3d4". Call it inside the
// write transaction, so that an id found free is still free at the insert.
base::Result<ChosenProject> choose_project(Database& db, const LegacyProjectPayload& payload, bool restore) {
    const std::string short_form = legacy_id_short_form(payload.legacy_id);
    const std::string recovered_name = "Recovered " + short_form;
    if (restore) {
        auto row = sqlite::first_row(db, "SELECT name FROM projects WHERE id = ?1 LIMIT 1", payload.legacy_id);
        if (!row) {
            if (row.error().is_no_rows()) return ChosenProject{payload.legacy_id, recovered_name};
            return sqlite::fail_with("Failed to read project name: ", row.error());
        }
        auto name = row->text(0);
        if (!name) return sqlite::fail_with("Failed to read project name: ", name.error());
        // The existing name is handed back because the upsert overwrites the name column; a
        // restore thus keeps it.
        return ChosenProject{payload.legacy_id, std::move(*name)};
    }
    auto taken = project_id_exists(db, payload.legacy_id);
    RETURN_IF_ERROR(taken);
    if (!*taken) return ChosenProject{payload.legacy_id, recovered_name};
    std::string candidate = "recovered-" + short_form;
    for (std::uint64_t n = 2;; ++n) {
        auto exists = project_id_exists(db, candidate);
        RETURN_IF_ERROR(exists);
        if (!*exists) return ChosenProject{candidate, recovered_name};
        candidate = "recovered-" + short_form + "-" + std::to_string(n);
    }
}

// The conflict branch is reached only by a restore, as choose_project otherwise returns an unused
// id. It leaves created_at, project_type, color_labels_json and script_welcome_skipped as the row
// has them.
constexpr std::string_view kUpsertProject =
    "INSERT INTO projects (id, name, project_type, created_at, updated_at, node_count, nodes_json, edges_json, "
    "viewport_json, history_json, color_labels_json, script_welcome_skipped) "
    "VALUES (?1, ?2, 'storyboard', ?3, ?3, ?4, ?5, ?6, ?7, ?8, '{}', 0) "
    "ON CONFLICT(id) DO UPDATE SET name = excluded.name, updated_at = excluded.updated_at, "
    "node_count = excluded.node_count, nodes_json = excluded.nodes_json, edges_json = excluded.edges_json, "
    "viewport_json = excluded.viewport_json, history_json = excluded.history_json";

// Holds one row per legacy id, so the conflict target needs a unique legacy_id.
constexpr std::string_view kRecordImport =
    "INSERT INTO legacy_project_imports (legacy_id, project_id, source_dir, imported_at) VALUES (?1, ?2, ?3, ?4) "
    "ON CONFLICT(legacy_id) DO UPDATE SET project_id = excluded.project_id, source_dir = excluded.source_dir, "
    "imported_at = excluded.imported_at";

// One project in one transaction. The registry is checked again inside it,
// with the write lock held, so two opens (threads or processes) that both
// collected the payload import it once.
base::Result<bool> import_one(Database& db, const LegacyProjectPayload& payload) {
    const std::string source_dir = source_folder_text(payload.source_dir);
    // This check outside the transaction spares later opens the write lock once everything is
    // imported.
    auto imported = already_imported(db, payload, source_dir);
    RETURN_IF_ERROR(imported);
    if (*imported) return false;
    auto transaction = project::begin_write(db);
    if (!transaction) return sqlite::fail_with("Failed to begin legacy import transaction: ", transaction.error());
    imported = already_imported(db, payload, source_dir);
    RETURN_IF_ERROR(imported);
    if (*imported) return false;
    // The restore check and the row write work on the row's own stamp columns.
    if (auto folded = project::fold_project_graph_stamp(transaction->writer(), payload.legacy_id); !folded)
        return sqlite::fail_with("Failed to query restore target: ", folded.error());
    auto restore = is_restore_target(db, payload);
    RETURN_IF_ERROR(restore);
    const std::int64_t now = project::current_time_millis();
    auto chosen = choose_project(db, payload, *restore);
    RETURN_IF_ERROR(chosen);

    RETURN_IF_ERROR(sqlite::run_statement(
        transaction->writer(), kUpsertProject, "Failed to import legacy project payload: ", chosen->id, chosen->name,
        now, payload.node_count, payload.nodes_json, payload.edges_json, payload.viewport_json, payload.history_json));
    // References are built under the chosen id, which is not the legacy id for a recovered copy.
    RETURN_IF_ERROR(project::rebuild_project_refs_from_json(transaction->writer(), chosen->id, payload.nodes_json,
                                                            payload.history_json));
    // Recorded in the same transaction as the project. Without this row the next open would find
    // the id occupied and add a "recovered-" copy.
    RETURN_IF_ERROR(sqlite::run_statement(transaction->writer(), kRecordImport,
                                          "Failed to record legacy project import: ", payload.legacy_id, chosen->id,
                                          source_dir, project::current_time_millis()));
    if (auto committed = transaction->commit(); !committed)
        return sqlite::fail_with("Failed to commit legacy project import: ", committed.error());
    return true;
}

}  // namespace

std::string legacy_id_short_form(std::string_view legacy_id) {
    std::size_t count = 0;
    std::size_t i = 0;
    while (i < legacy_id.size() && count < 8) {
        // Steps over a lead byte, then over its continuation bytes (10xxxxxx), so no character is
        // cut: "项目-1234567" yields "项目-12345", 8 characters in 12 bytes.
        ++i;
        while (i < legacy_id.size() && (static_cast<unsigned char>(legacy_id[i]) & 0xC0) == 0x80) ++i;
        ++count;
    }
    return std::string(legacy_id.substr(0, i));
}

base::Result<bool> project_id_exists(Database& db, std::string_view project_id) {
    auto row = sqlite::first_row(db, "SELECT COUNT(*) FROM projects WHERE id = ?1", project_id);
    // COUNT(*) yields a row even when nothing matches, so a missing row is an error here and not a
    // "no".
    if (!row) return sqlite::fail_with("Failed to inspect existing project id: ", row.error());
    auto count = row->integer(0);
    if (!count) return sqlite::fail_with("Failed to inspect existing project id: ", count.error());
    return *count > 0;
}

base::Result<bool> import_legacy_projects(Database& db, const shell::AppHandle& app) {
    // Opens of the database on several threads would otherwise all import
    // the same payloads at once.
    static std::mutex import_mutex;
    // Covers collecting as well as writing, so a waiting thread collects afresh and finds the
    // finished imports in the registry. It works within one process only; between processes the
    // second check in import_one decides.
    std::lock_guard lock(import_mutex);
    auto payloads = collect_legacy_projects(app);
    RETURN_IF_ERROR(payloads);
    bool any = false;
    for (const auto& payload : *payloads) {
        auto imported = import_one(db, payload);
        // The first failure ends the run. Projects already committed stay, and the next run skips
        // them and takes up the rest.
        if (!imported) return imported;
        any = any || *imported;
    }
    return any;
}

}  // namespace quorvane::relocation
