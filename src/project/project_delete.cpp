/*
 * Deletes a project's rows in one write transaction and, once that has committed, moves its media
 * folder to the recycle bin if no remaining row points into it. The command claims the storage
 * session and write ownership, resolves the folder, runs the cascade, and hands the same
 * connection to the reference scan. That order matters: the scan reads the tables of all projects,
 * so the deleted project's own rows must be gone before it starts. The folder travels through the
 * scan as one ProjectMediaFolder with a normalized key, and stored paths are normalized before
 * they are compared with it.
 */
#include "project/project_delete.hpp"

#include "base/result.hpp"
#include "base/text.hpp"
#include "codec/value.hpp"
#include "file/file_system.hpp"
#include "ipc/registry.hpp"
#include "project/database.hpp"
#include "project/edit_sessions.hpp"
#include "project/refs.hpp"
#include "project/writer_gate.hpp"
#include "sqlite/statements.hpp"
#include "storage/config.hpp"
#include "storage/media.hpp"
#include "storage/path_text.hpp"
#include "storage/references.hpp"
#include "storage/session.hpp"

namespace quorvane::project {
namespace {

namespace fs = std::filesystem;

// The label completes the error prefix: "project graph edges" becomes "Failed to delete project
// graph edges: ".
struct CascadeStep {
    std::string_view sql;
    std::string_view label;
};

// These tables are deleted from without an existence check, so a database that lacks one fails the
// whole delete. A table that may be absent belongs with delete_if_table_exists instead.
constexpr CascadeStep kCascade[] = {
    {"DELETE FROM projects WHERE id = ?1", "project"},
    {"DELETE FROM project_graph_stamps WHERE project_id = ?1", "project graph stamp"},
    {"DELETE FROM project_image_refs WHERE project_id = ?1", "project image refs"},
    {"DELETE FROM project_asset_refs WHERE project_id = ?1", "project asset refs"},
    {"DELETE FROM project_image_ref_sources WHERE project_id = ?1", "project graph image refs"},
    {"DELETE FROM project_asset_ref_sources WHERE project_id = ?1", "project graph asset refs"},
    {"DELETE FROM project_history_steps WHERE project_id = ?1", "project graph history"},
    {"DELETE FROM project_edges WHERE project_id = ?1", "project graph edges"},
    {"DELETE FROM project_nodes WHERE project_id = ?1", "project graph nodes"},
};

// The video-task rows under their own savepoint. The tables come from the
// video library's schema step; a database opened without it has none.
base::Status delete_video_task_rows(const sqlite::Writer& db, std::string_view project_id) {
    // Only the task table is looked up; the media reference table is taken to exist along with it.
    auto exists = sqlite_table_exists(db, "mvdance_video_tasks");
    RETURN_IF_ERROR(exists);
    if (!*exists) return {};
    // The savepoint nests inside the transaction of delete_project_cascade, so releasing it makes
    // nothing durable; that takes the outer commit.
    if (!db.db().execute("SAVEPOINT mvdance_task_media_write"))
        return std::unexpected(std::string("Failed to begin MVDance media transaction"));
    // Holds the text of the first step that failed, and stays empty only when both deletes and the
    // release succeeded. The deletes pass an empty prefix because their own error is replaced by
    // these fixed texts.
    std::string failure;
    if (!run_statement(db, "DELETE FROM mvdance_task_media_refs WHERE project_id=?1", "", project_id)) {
        failure = "Failed to delete MVDance project media references";
    } else if (!run_statement(db, "DELETE FROM mvdance_video_tasks WHERE project_id=?1", "", project_id)) {
        failure = "Failed to delete MVDance project tasks";
    } else if (!db.db().execute("RELEASE SAVEPOINT mvdance_task_media_write")) {
        failure = "Failed to commit MVDance media transaction";
    }
    if (failure.empty()) return {};
    // ROLLBACK TO undoes the work but leaves the savepoint open, so the RELEASE after it is needed
    // to close it.
    if (!db.db().execute_batch(
            "ROLLBACK TO SAVEPOINT mvdance_task_media_write; RELEASE SAVEPOINT mvdance_task_media_write"))
        return std::unexpected(std::string("Failed to roll back MVDance media transaction"));
    return std::unexpected(std::move(failure));
}

// An absent table is a success with nothing to delete, but a failed lookup is returned as an
// error, so that rows are not silently left behind.
base::Status delete_if_table_exists(const sqlite::Writer& db, std::string_view table, std::string_view sql,
                                    std::string_view prefix, std::string_view project_id) {
    auto exists = sqlite_table_exists(db, table);
    RETURN_IF_ERROR(exists);
    if (!*exists) return {};
    return run_statement(db, sql, prefix, project_id);
}

constexpr std::string_view kInvalidSnapshot = "Cannot safely recycle media: a reference snapshot is invalid";

// One statement with an error prefix for each stage of running it. The row tests use row_error
// too, when a column cannot be read.
struct Source {
    std::string_view sql;
    std::string_view prepare_error;
    std::string_view query_error;
    std::string_view row_error;
};

// Runs one source's statement; `test` answers true (a reference), false or
// an error for each row.
template <class Test>
base::Result<bool> any_row(sqlite::Database& db, const Source& source, Test test) {
    const sqlite::QueryTexts texts{source.prepare_error, source.query_error, source.row_error};
    ASSIGN_OR_RETURN(auto statement, sqlite::query(db, source.sql, texts));
    return sqlite::any_row(statement, texts, test);
}

base::Result<bool> snapshot_references_project_folder(std::string_view text, const ProjectMediaFolder& folder) {
    auto document = codec::parse_json(text);
    // Text that does not parse is an error rather than false, because false would let the folder
    // go to the trash while the snapshot may still name it.
    if (!document) return std::unexpected(std::string(kInvalidSnapshot));
    return json_references_project_folder(*document, folder);
}

// The folder's own name, lowered, when every character of it is one that a
// stored path or snapshot holds as it is unless written as a percent or
// JSON escape: a row that names the folder then holds the name, or an
// escape. Nothing for any other name.
std::optional<std::string> plain_folder_name(const ProjectMediaFolder& folder) {
    const std::string_view key = folder.key;
    // The text after the last slash: "/s/projects/ab-12" gives "ab-12". Without a slash rfind
    // returns npos, and npos + 1 wraps to 0, so the whole key is the name.
    const std::string_view name = key.substr(key.rfind('/') + 1);
    if (name.empty()) return std::nullopt;
    // Other characters rule out the text search: a space may be stored as %20, and SQLite's
    // built-in lower() folds ASCII letters only, so a non-ASCII name could be missed.
    for (char c : name) {
        if (!base::is_ascii_alphanumeric(c) && c != '-' && c != '_' && c != '.') return std::nullopt;
    }
    return std::string(name);
}

// Answers true at the first source that holds a reference. False needs each source that exists to
// be read without an error and without a hit, since the caller moves the folder on that answer.
base::Result<bool> folder_is_referenced(sqlite::Database& db, const ProjectMediaFolder& folder) {
    // Video task media, read whole first.
    if (auto exists = sqlite_table_exists(db, "mvdance_task_media_refs"); !exists) {
        return std::unexpected(std::move(exists.error()));
    } else if (*exists) {
        auto statement =
            db.prepare("SELECT DISTINCT project_id,path FROM mvdance_task_media_refs ORDER BY project_id,path");
        if (!statement) return std::unexpected(std::string("Failed to inspect MVDance media references"));
        std::vector<std::string> paths;
        // `first` only picks the error text: a failure of the first step is reported as a failed
        // query, a later one as a failed read.
        for (bool first = true;; first = false) {
            auto row = statement->step();
            if (!row)
                return std::unexpected(std::string(first ? "Failed to query MVDance media references"
                                                         : "Failed to read MVDance media references"));
            if (!*row) break;
            // Column 0 is read below only to reject a row whose project id is unreadable; its
            // value is not kept.
            auto path = statement->text(1);
            if (!path || !statement->text(0))
                return std::unexpected(std::string("Failed to read MVDance media references"));
            paths.push_back(std::move(*path));
        }
        for (const auto& path : paths) {
            if (path_in_project_folder(folder, path)) return true;
        }
    }
    // Builds the row test for the scans with a single text column: `json` chooses between parsing
    // the text and comparing it as a path. The test keeps a reference to the Source, which must
    // therefore outlive the scan, as the static ones here do.
    auto text_column = [&folder](const Source& source, bool json) {
        return [&folder, &source, json](const sqlite::Statement& row) -> base::Result<bool> {
            auto value = row.text(0);
            if (!value) return fail_with(source.row_error, value.error());
            if (json) return snapshot_references_project_folder(*value, folder);
            return path_in_project_folder(folder, *value);
        };
    };
    // UNION drops duplicates, so a path stored in several places is tested once.
    static constexpr Source kRefs = {
        "SELECT path FROM project_image_refs UNION SELECT path FROM asset_image_refs\n"
        "UNION SELECT cover_preview_path FROM projects WHERE cover_preview_path IS NOT NULL",
        "Failed to prepare media ref lookup: ", "Failed to query media refs: ", "Failed to read media ref: "};
    auto refs = any_row(db, kRefs, text_column(kRefs, false));
    // An error and a hit both end the scan here; only a plain false goes on to the next source.
    if (!refs || *refs) return refs;
    // UNION ALL skips the removal of duplicates, which would have to compare whole JSON texts with
    // each other.
    static constexpr Source kGraph = {
        "SELECT node_json FROM project_nodes UNION ALL SELECT edge_json FROM project_edges\n"
        "UNION ALL SELECT snapshot_json FROM project_history_steps",
        "Failed to prepare graph media lookup: ", "Failed to query graph media: ", "Failed to read graph media: "};
    auto graph = any_row(db, kGraph, text_column(kGraph, true));
    if (!graph || *graph) return graph;
    auto exists = sqlite_table_exists(db, "generation_history_items");
    RETURN_IF_ERROR(exists);
    if (!*exists) return false;
    static constexpr Source kHistory = {"SELECT source_path, preview_path, snapshot_json FROM generation_history_items",
                                        "Failed to prepare history media lookup: ", "Failed to query history media: ",
                                        "Failed to read history media: "};
    // The history grows to millions of rows: only those whose texts hold the
    // folder's name, or may spell it in escapes, are read and parsed.
    static constexpr Source kNamingHistory = {
        "SELECT source_path, preview_path, snapshot_json FROM generation_history_items WHERE instr(lower(source_path), "
        "?1) OR instr(lower(COALESCE(preview_path, '')), ?1) OR instr(lower(snapshot_json), ?1) OR instr(source_path, "
        "'%') OR instr(COALESCE(preview_path, ''), '%') OR instr(snapshot_json, '%') OR instr(snapshot_json, '\\u')",
        kHistory.prepare_error, kHistory.query_error, kHistory.row_error};
    const std::optional<std::string> name = plain_folder_name(folder);
    // Decides for both history scans. The two path columns are tested first because that is
    // cheaper than parsing the snapshot.
    const auto names_folder = [&folder](const sqlite::Statement& row) -> base::Result<bool> {
        std::string source_path;
        std::optional<std::string> preview_path;
        std::string snapshot;
        auto read =
            sqlite::RowReader(row).text(0, source_path).optional_text(1, preview_path).text(2, snapshot).finish();
        if (!read) return fail_with(kHistory.row_error, read.error());
        if (path_in_project_folder(folder, source_path)) return true;
        if (preview_path && path_in_project_folder(folder, *preview_path)) return true;
        return snapshot_references_project_folder(snapshot, folder);
    };
    // Without a name that can be searched for, the whole history is read and parsed.
    if (!name) return any_row(db, kHistory, names_folder);
    const sqlite::QueryTexts texts{kNamingHistory.prepare_error, kNamingHistory.query_error, kNamingHistory.row_error};
    ASSIGN_OR_RETURN(auto statement, sqlite::query(db, kNamingHistory.sql, texts, *name));
    return sqlite::any_row(statement, texts, names_folder);
}

// The folder must be a real directory strictly inside root/projects: the
// id comes from the page, and the trash must never take anything else.
bool recyclable_folder(const fs::path& storage_root, const fs::path& folder) {
    std::error_code ec;
    // Links are refused before the directory test, which a link to a directory could pass.
    if (file::is_symlink(file::symlink_status(folder, ec)) || !file::is_directory(folder, ec)) return false;
    const fs::path projects = file::weakly_canonical(storage_root / "projects", ec);
    if (ec) return false;
    // Both sides are resolved before the comparison, so dots and links in the path cannot hide
    // where it leads. "projects/../x" resolves to a folder whose parent is the root and is
    // refused, as are "projects" itself and "projects/a/b"; only a direct child passes.
    const fs::path resolved = file::weakly_canonical(folder, ec);
    if (ec || resolved.parent_path() != projects) return false;
    return resolved.filename() != "." && resolved.filename() != "..";
}

}  // namespace

// The commit is the last step and each failed delete returns before it, so no part of the deletion
// is committed unless all of it succeeded.
base::Status delete_project_cascade(sqlite::Database& db, std::string_view project_id) {
    auto transaction = begin_write(db);
    if (!transaction) return fail_with("Failed to begin delete transaction: ", transaction.error());
    RETURN_IF_ERROR(delete_video_task_rows(transaction->writer(), project_id));
    for (const CascadeStep& step : kCascade) {
        RETURN_IF_ERROR(run_statement(transaction->writer(), step.sql,
                                      "Failed to delete " + std::string(step.label) + ": ", project_id));
    }
    RETURN_IF_ERROR(delete_if_table_exists(transaction->writer(), "commerce_agent_threads",
                                           "DELETE FROM commerce_agent_threads WHERE project_id = ?1",
                                           "Failed to delete commerce agent thread: ", project_id));
    // Runs without a table lookup, unlike its neighbours, so this table has to exist.
    RETURN_IF_ERROR(run_statement(transaction->writer(), "DELETE FROM jimeng_video_queue_jobs WHERE project_id = ?1",
                                  "Failed to delete Jimeng queue jobs: ", project_id));
    // Needed for the recycling too: folder_is_referenced reads this table for all projects, and
    // the project's own items would count as references to its folder.
    RETURN_IF_ERROR(delete_if_table_exists(transaction->writer(), "generation_history_items",
                                           "DELETE FROM generation_history_items WHERE project_id = ?1",
                                           "Failed to delete generation history items: ", project_id));
    if (auto committed = transaction->commit(); !committed)
        return fail_with("Failed to commit delete transaction: ", committed.error());
    return {};
}

// Compares normalized keys. With the key "/s/projects/p1", "/s/projects/p1/a.png" matches through
// the prefix, while "/s/projects/p10/a.png" does not because the prefix ends in a slash. A stored
// path that yields no key counts as outside.
bool path_in_project_folder(const ProjectMediaFolder& folder, std::string_view stored_path) {
    auto key = storage::trimmed_lower_path_key(storage::storage_uri_to_path(folder.storage_root, stored_path));
    return key && (*key == folder.key || key->starts_with(folder.prefix));
}

// Searches the document depth first. A string counts only under a known media field or directly in
// an imagePool array, so the same path under another key, such as a title, is no reference.
bool json_references_project_folder(const codec::Json& value, const ProjectMediaFolder& folder) {
    if (value.is_array()) {
        for (const auto& element : value) {
            if (json_references_project_folder(element, folder)) return true;
        }
        return false;
    }
    if (!value.is_object()) return false;
    for (const auto& [key, member] : value.items()) {
        // A new field that stores a media path must be known here or to is_media_path_field;
        // otherwise a folder that is still in use could be recycled.
        if (member.is_string() &&
            (storage::is_media_path_field(key) || key == "playbackUrl" || key == "modelPath" || key == "posePath")) {
            if (path_in_project_folder(folder, member.get_ref<const std::string&>())) return true;
        }
        // The pool holds bare strings, which the recursion below would pass over, since it looks
        // only into arrays and objects.
        if (key == "imagePool" && member.is_array()) {
            for (const auto& entry : member) {
                if (entry.is_string() && path_in_project_folder(folder, entry.get_ref<const std::string&>()))
                    return true;
            }
        }
        // Runs for each member that gave no hit, imagePool included, so objects nested in the pool
        // are searched as well.
        if (json_references_project_folder(member, folder)) return true;
    }
    return false;
}

base::Result<bool> recycle_deleted_project_media(sqlite::Database& db, const fs::path& storage_root,
                                                 const fs::path& folder) {
    std::error_code ec;
    if (!file::exists(file::symlink_status(folder, ec))) return false;
    auto key = storage::trimmed_lower_path_key(storage::path_text(folder));
    if (!key) return std::unexpected(std::string("Cannot normalize project media directory"));
    const ProjectMediaFolder context{storage_root, *key, *key + "/"};
    auto referenced = folder_is_referenced(db, context);
    RETURN_IF_ERROR(referenced);
    // A folder that is still referenced or fails the location checks stays in place and gives
    // false, not an error.
    if (*referenced || !recyclable_folder(storage_root, folder)) return false;
    RETURN_IF_ERROR(storage::move_path_to_recycle_bin(folder));
    return true;
}

base::Status delete_project_record(const shell::AppHandle& app, std::string_view project_id,
                                   const std::optional<std::string>& window_label) {
    RETURN_IF_ERROR(storage::claim_storage_session(app));
    RETURN_IF_ERROR(ensure_project_write_owner(app, project_id, window_label));
    auto db = open_project_database(app);
    RETURN_IF_ERROR(db);
    // Resolved before the cascade, so that a failure here returns while the project's rows are
    // still intact.
    auto folder = storage::resolve_project_storage_dir(app, project_id);
    RETURN_IF_ERROR(folder);
    RETURN_IF_ERROR(delete_project_cascade(*db, project_id));
    // With no folder to recycle, the delete is complete once the rows are gone.
    if (!*folder) return {};
    auto root = storage::resolve_storage_root(app);
    RETURN_IF_ERROR(root);
    // The boolean is dropped because a folder that was kept is no failure. An error is passed on,
    // but the rows are already committed as deleted by then.
    RETURN_IF_ERROR(recycle_deleted_project_media(*db, *root, **folder));
    return {};
}

void register_project_delete_command(ipc::CommandRegistry& registry) {
    registry.add("delete_project_record",
                 [](const shell::AppHandle& app, std::string project_id, std::optional<std::string> window_label) {
                     // The handler owns the id string, so the view passed on stays valid for the
                     // whole call.
                     return delete_project_record(app, project_id, window_label);
                 });
}

}  // namespace quorvane::project
