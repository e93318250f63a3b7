/*
 * Copies a project's media files from the images folder of each storage root into project storage
 * and rewrites the project row to name the copies. The work runs in two phases: project texts are
 * read and files copied with no write transaction open, then one transaction checks that the row
 * still holds those texts and updates payload, graph and reference rows together. OrganizeState is
 * shared by the callbacks of the first phase, so a file referenced several times is copied once. A
 * file that can't be copied doesn't fail the run.
 */
#include "relocation/media_organization.hpp"

#include <map>
#include <system_error>
#include <vector>

#include "base/result.hpp"
#include "codec/utf8.hpp"
#include "file/file_ops.hpp"
#include "file/file_system.hpp"
#include "file/regular_file_read.hpp"
#include "project/database.hpp"
#include "project/edit_sessions.hpp"
#include "project/graph_replace.hpp"
#include "project/graph_upgrade.hpp"
#include "project/media_fields.hpp"
#include "project/record_media.hpp"
#include "project/refs.hpp"
#include "project/writer_gate.hpp"
#include "storage/media.hpp"
#include "storage/path_text.hpp"
#include "storage/references.hpp"
#include "storage/session.hpp"

namespace quorvane::relocation {

namespace fs = std::filesystem;
using sqlite::Database;

namespace {

// A media file is read whole before it is stored again; a larger one is left
// where it is, like an unreadable one.
constexpr std::uint64_t kOrganizedMediaMaxBytes = std::uint64_t{2} << 30;

// Working state of one organize_project_media call. It holds references to the caller's app and
// write options, so it must not outlive that call.
struct OrganizeState {
    const shell::AppHandle& app;
    std::string project_id;
    std::optional<std::string> project_name;
    // Path keys of the images folders, in the same trimmed, lower-cased form as the keys compared
    // with them.
    std::vector<std::string> source_folder_keys;
    // Maps a source file's path key to the path its copy was stored under.
    std::map<std::string, std::string> copies;
    std::uint64_t copied = 0;
    const storage::MediaWriteOptions& write;
};

// The '/' test keeps a sibling with the same prefix out: with folder "/data/images", the key
// "/data/images2/a.png" has '2' at index 12 and is refused, while "/data/images/a.png" passes.
bool lies_in_source_folder(const OrganizeState& state, const std::string& key) {
    for (const auto& folder : state.source_folder_keys) {
        if (key == folder || (key.size() > folder.size() && key.starts_with(folder) && key[folder.size()] == '/'))
            return true;
    }
    return false;
}

// Returns the path of the copy that replaces `stored`, or nullopt when there is no replacement: no
// key, outside the source folders, not a regular file, unreadable, too large, empty, or failed to
// persist.
std::optional<std::string> copy_media_into_project_folder(OrganizeState& state, std::string_view stored) {
    auto key = storage::trimmed_lower_path_key(stored);
    if (!key) return std::nullopt;
    // Spellings that differ only in letter case or surrounding white space share a key, and so
    // share one copy.
    if (auto found = state.copies.find(*key); found != state.copies.end()) return found->second;
    if (!lies_in_source_folder(state, *key)) return std::nullopt;
    // The file is opened by its trimmed original spelling, because the lower-cased key may name
    // nothing on a case-sensitive file system.
    const fs::path path(std::string(base::trim_unicode_white_space(stored)));
    std::error_code ec;
    if (!file::is_regular_file(path, ec)) return std::nullopt;
    auto bytes = file::read_file_bytes(path, kOrganizedMediaMaxBytes);
    if (!bytes || bytes->empty()) return std::nullopt;
    const std::string extension = media_file_extension(path);
    storage::MediaPersistContext context;
    context.project_id = state.project_id;
    context.project_name = state.project_name;
    context.media_type = std::string(storage::media_folder_for_extension(extension));
    auto persisted = storage::persist_media_bytes(
        state.app, std::span(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()), extension, context,
        "original", state.write);
    if (!persisted) return std::nullopt;
    // Only successes are remembered, so a failed file is tried again at its next reference, and
    // `copied` counts distinct keys rather than references.
    state.copies.emplace(*key, *persisted);
    ++state.copied;
    return *persisted;
}

// Compares both complete texts inside the query. A deleted project also gives a count of 0 and so
// reads as changed.
base::Result<bool> payload_unchanged(Database& db, const std::string& id, const std::string& nodes_json,
                                     const std::string& history_json) {
    auto row =
        sqlite::first_row(db, "SELECT COUNT(*) FROM projects WHERE id = ?1 AND nodes_json = ?2 AND history_json = ?3",
                          id, nodes_json, history_json);
    if (!row) return std::unexpected("Failed to load project for media organization: " + row.error().text());
    auto count = row->integer(0);
    if (!count) return std::unexpected("Failed to load project for media organization: " + count.error().text());
    return *count > 0;
}

}  // namespace

std::string media_file_extension(const fs::path& path) {
    const std::string extension = path.extension().string();
    // Covers names with no extension and names ending in a dot, whose extension is just "." (size
    // 1); "a.png" goes on as "png".
    if (extension.size() <= 1 || !codec::is_valid_utf8(extension)) return "bin";
    return storage::normalize_file_extension(extension.substr(1));
}

base::Result<ProjectMediaOrganizeResult> organize_project_media(const shell::AppHandle& app,
                                                                std::string_view project_id,
                                                                const std::optional<std::string>& window_label,
                                                                const storage::MediaWriteOptions& write) {
    // The storage session and then the project's write ownership are secured before the database
    // is opened or any file is copied.
    RETURN_IF_ERROR(storage::claim_storage_session(app));
    const std::string id(base::trim_unicode_white_space(project_id));
    if (id.empty()) return std::unexpected(std::string("Project id is required"));
    RETURN_IF_ERROR(project::ensure_project_write_owner(app, id, window_label));
    auto db = project::open_project_database(app);
    RETURN_IF_ERROR(db);

    // Initialised by position, so the order must follow the member declarations.
    OrganizeState state{app, id, std::nullopt, {}, {}, 0, write};
    std::string nodes_json;
    std::string history_json;
    {
        auto row =
            sqlite::first_row(*db, "SELECT name, nodes_json, history_json FROM projects WHERE id = ?1 LIMIT 1", id);
        if (!row) return std::unexpected("Failed to load project for media organization: " + row.error().text());
        if (auto read = sqlite::RowReader(*row)
                            .optional_text(0, state.project_name)
                            .text(1, nodes_json)
                            .text(2, history_json)
                            .finish();
            !read)
            return std::unexpected("Failed to load project for media organization: " + read.error().text());
    }
    auto roots = storage::list_storage_roots(app);
    RETURN_IF_ERROR(roots);
    for (const auto& root : *roots) {
        if (auto key = storage::trimmed_lower_path_key(storage::path_text(root / "images")))
            state.source_folder_keys.push_back(std::move(*key));
    }

    auto organized = project::rewrite_record_media_for_organize(
        nodes_json, history_json,
        [&state](std::string_view path) { return copy_media_into_project_folder(state, path); });
    RETURN_IF_ERROR(organized);
    // With no reference changed, the call ends before any write transaction begins.
    if (!*organized) return ProjectMediaOrganizeResult{id, false, state.copied};
    const auto& [organized_nodes, organized_history] = **organized;
    // Two forms are kept from here on: the project row stores the storage-URI texts, while the
    // graph and reference rows are derived from the organized texts as they were before that
    // conversion.
    const project::StorageUris uris(app);
    auto stored = project::rewrite_record_media_to_storage_uris(uris, organized_nodes, organized_history);
    RETURN_IF_ERROR(stored);
    // An empty result means the conversion changed nothing, so the organized texts are stored as
    // they are.
    const std::string& stored_nodes = *stored ? (*stored)->first : organized_nodes;
    const std::string& stored_history = *stored ? (*stored)->second : organized_history;

    // The write lock is taken up front so that the check below and the
    // writes see the same row: a save made while files were being copied is
    // never overwritten with the texts read before it.
    auto transaction = project::begin_write(*db);
    if (!transaction)
        return std::unexpected("Failed to begin media organization transaction: " + transaction.error().text());
    // Compares against the texts as first read, not the organized ones, since those are what the
    // row held when copying began.
    auto unchanged = payload_unchanged(*db, id, nodes_json, history_json);
    RETURN_IF_ERROR(unchanged);
    if (!*unchanged) {
        return std::unexpected(std::string(
            "Failed to save media organization: the project was saved meanwhile; organize its media again"));
    }
    // The three updates go through the same transaction's writer, so the payload, the graph and
    // the references derived from it take effect together at the commit.
    RETURN_IF_ERROR(project::update_project_payload_json(transaction->writer(), id, stored_nodes, stored_history));
    RETURN_IF_ERROR(project::sync_project_graph_from_json(uris, transaction->writer(), id, organized_nodes,
                                                          std::nullopt, organized_history,
                                                          project::current_time_millis()));
    RETURN_IF_ERROR(
        project::rebuild_project_refs_from_json(transaction->writer(), id, organized_nodes, organized_history));
    if (auto committed = transaction->commit(); !committed)
        return std::unexpected("Failed to commit media organization transaction: " + committed.error().text());
    return ProjectMediaOrganizeResult{id, true, state.copied};
}

}  // namespace quorvane::relocation
