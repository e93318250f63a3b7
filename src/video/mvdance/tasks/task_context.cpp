/*
 * Ties a task operation to the project storage it began in. Opening a context reads the task's
 * project from its row, checks the window's right to write, then records the database and project
 * paths. Verification resolves those paths anew, compares them with the recorded ones and only
 * then hands out a connection, so callers should verify before each store operation and not hold
 * on to an older connection. Credentials are checked separately, against the record alone.
 */
#include "video/mvdance/tasks/task_context.hpp"

#include <vector>

#include "base/result.hpp"
#include "project/database.hpp"
#include "project/edit_sessions.hpp"
#include "shell/shell.hpp"
#include "storage/config.hpp"
#include "storage/media.hpp"
#include "storage/session.hpp"
#include "video/mvdance/client/credential_fingerprint.hpp"
#include "video/mvdance/client/service_client.hpp"
#include "video/mvdance/media/media_project_id.hpp"
#include "video/mvdance/tasks/task_rows.hpp"
#include "video/mvdance/tasks/task_store_schema.hpp"

namespace quorvane::video::mvdance {
namespace {

// The underlying cause is dropped on purpose of a single outcome: a failed open, a moved root and
// a missing project all reach the caller under this one code.
std::unexpected<MvdanceError> context_changed() {
    return std::unexpected(mvdance_error(MvdanceErrorCode::StorageContextChanged));
}

// Iterating a path yields an empty last part for a trailing separator; leaving it out makes
// "/data/p1/" equal to "/data/p1". Nothing is looked up on disk, so links and ".." are not
// resolved.
std::vector<std::filesystem::path> components(const std::filesystem::path& path) {
    std::vector<std::filesystem::path> parts;
    for (const auto& part : path) {
        if (!part.empty()) parts.push_back(part);
    }
    return parts;
}

// The storage facts a context is made of, as they are now.
struct StorageFacts {
    std::filesystem::path database_path;
    std::filesystem::path project_dir;
};

// The storage session is claimed before any path is resolved; without the claim no facts are
// given.
MvdanceResult<StorageFacts> current_storage_facts(const shell::AppHandle& app, std::string_view project_id) {
    if (!storage::claim_storage_session(app)) return context_changed();
    auto root = storage::resolve_storage_root(app);
    if (!root) return context_changed();
    auto project_dir = storage::resolve_project_storage_dir(app, project_id);
    // Two separate cases: the lookup failed, or it succeeded and found no directory for the
    // project.
    if (!project_dir || !*project_dir) return context_changed();
    return StorageFacts{*root / "projects.db", std::move(**project_dir)};
}

}  // namespace

bool same_path_components(const std::filesystem::path& a, const std::filesystem::path& b) {
    return components(a) == components(b);
}

MvdanceResult<sqlite::Database> open_mvdance_task_store(const shell::AppHandle& app) {
    auto db = project::open_project_database(app);
    if (!db) return context_changed();
    // Runs on each open, so callers can query the task tables without preparing them.
    if (!ensure_mvdance_task_schema(*db)) return context_changed();
    return std::move(*db);
}

MvdanceResult<MvdanceStorageContext> open_mvdance_task_context(const shell::AppHandle& app, std::string_view attempt_id,
                                                               const std::optional<std::string>& window_label) {
    std::string project_id;
    {
        // The block ends this connection's life before the steps below, which open their own. Only
        // the project id is carried out of it.
        auto db = open_mvdance_task_store(app);
        RETURN_IF_ERROR(db);
        auto row = load_mvdance_task_row(*db, attempt_id);
        RETURN_IF_ERROR(row);
        project_id = std::move(row->record.project_id);
    }
    // The project id comes from the saved row and not from the caller, so a window cannot name a
    // project of its own to pass the check.
    RETURN_IF_ERROR(ensure_mvdance_project_writable(app, project_id, window_label));
    return resolve_mvdance_storage_context(app, project_id);
}

MvdanceResult<MvdanceStorageContext> resolve_mvdance_storage_context(const shell::AppHandle& app,
                                                                     std::string_view project_id) {
    RETURN_IF_ERROR(validate_mvdance_media_project(project_id));
    auto facts = current_storage_facts(app, project_id);
    RETURN_IF_ERROR(facts);
    MvdanceStorageContext context{std::string(project_id), std::move(facts->database_path),
                                  std::move(facts->project_dir)};
    // Run once on the new snapshot for its checks: it proves that the project row exists and that
    // the database path agrees. The connection it returns is discarded.
    RETURN_IF_ERROR(verify_mvdance_storage_context(context, app));
    return context;
}

MvdanceResult<sqlite::Database> verify_mvdance_storage_context(const MvdanceStorageContext& context,
                                                               const shell::AppHandle& app) {
    auto facts = current_storage_facts(app, context.project_id);
    RETURN_IF_ERROR(facts);
    // Compared before the store is opened, because opening also ensures the task tables and would
    // otherwise do so in a database the task does not belong to.
    if (!same_path_components(facts->database_path, context.database_path) ||
        !same_path_components(facts->project_dir, context.project_dir))
        return context_changed();
    auto db = open_mvdance_task_store(app);
    if (!db) return db;
    // Matching paths are not enough: the project may have been deleted from the same database
    // since the snapshot.
    auto exists = query_project_exists(*db, context);
    if (!exists || !*exists) return context_changed();
    // The path is resolved once more after opening, since the storage root could have changed
    // between the first comparison and the open. The connection is handed out only if the path
    // still matches.
    auto database_path = storage::resolve_database_path(app);
    if (!database_path || !same_path_components(*database_path, context.database_path)) return context_changed();
    return db;
}

MvdanceResult<void> ensure_mvdance_project_writable(const shell::AppHandle& app, std::string_view project_id,
                                                    const std::optional<std::string>& window_label) {
    // Any failure of the ownership check, whatever its cause, is answered as blocked.
    if (!project::ensure_project_write_owner(app, project_id, window_label))
        return std::unexpected(mvdance_error(MvdanceErrorCode::ProjectWriteBlocked));
    return {};
}

sqlite::DbResult<bool> query_project_exists(sqlite::Database& db, const MvdanceStorageContext& context) {
    // EXISTS yields a row with 0 or 1 even when the project is missing, so an absent project is
    // false and an error means the query itself failed.
    auto exists = sqlite::first_integer(db, "SELECT EXISTS(SELECT 1 FROM projects WHERE id=?1)", context.project_id);
    RETURN_IF_ERROR(exists);
    return *exists != 0;
}

MvdanceResult<std::string> verify_mvdance_task_credentials(const TaskRecord& record, std::string_view base_url,
                                                           std::string_view api_key) {
    // Both sites are normalised before comparison, so spellings that normalise alike count as the
    // same site. A site or key that cannot be normalised or built returns its own error, not a
    // mismatch.
    auto caller_root = normalize_mvdance_base_url(base_url);
    RETURN_IF_ERROR(caller_root);
    auto key = build_mvdance_bearer_header(api_key);
    RETURN_IF_ERROR(key);
    auto task_root = normalize_mvdance_base_url(record.base_url);
    RETURN_IF_ERROR(task_root);
    std::string caller_text = caller_root->text();
    std::string task_text = task_root->text();
    // The fingerprint covers the site text together with the header built from the key, so it must
    // be computed from the same normalised form as at submission. Site and key differences share
    // one code, and the caller is not told which was wrong.
    if (caller_text != task_text || credential_fingerprint(caller_text, *key) != record.credential_fingerprint)
        return std::unexpected(mvdance_error(MvdanceErrorCode::CredentialMismatch));
    return task_text;
}

}  // namespace quorvane::video::mvdance
