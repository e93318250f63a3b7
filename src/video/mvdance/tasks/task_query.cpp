/*
 * Refreshes a stored task from the service, or attaches a task id to it, and saves what came back.
 * Both commands load the record, check the credentials against it, take a lease, run the same
 * upstream exchange and then open the store again to write. The record read before the lease
 * supplies the revision handed to the lease and the state that failure patches start from. The
 * exchange gives either a patch or an error, and a command turns the error into a patch too, so a
 * failed request still ends in a write.
 */
#include "video/mvdance/tasks/task_query.hpp"

#include <utility>

#include "shell/shell.hpp"
#include "video/mvdance/tasks/kept_result_parts.hpp"
#include "video/mvdance/tasks/task_answers.hpp"
#include "video/mvdance/tasks/task_context.hpp"
#include "video/mvdance/tasks/task_failure_patches.hpp"
#include "video/mvdance/tasks/task_record_commands.hpp"
#include "video/mvdance/tasks/task_rows.hpp"

namespace quorvane::video::mvdance {
namespace {

// The store is opened for the read only; the lease and the final write each
// verify the storage context and open their own connection.
MvdanceResult<TaskRecord> load_task_record(const shell::AppHandle& app, std::string_view attempt_id) {
    ASSIGN_OR_RETURN(sqlite::Database db, open_mvdance_task_store(app));
    ASSIGN_OR_RETURN(TaskRow row, load_mvdance_task_row(db, attempt_id));
    return std::move(row.record);
}

// What a query and a link share once the credentials matched.
struct LeasedExchange {
    // Kept from before the exchange so that the final write is verified against the same context
    // as the lease.
    MvdanceStorageContext context;
    // Taken once and handed to the final write; nothing here extends it during the requests.
    TaskLease lease;
    net::HttpClient client;
    std::string site_root;
    std::string api_key;
};

// The connection lives only for this call, so none of it stays open while the service is awaited.
// The revision is the one the command loaded, not one read afresh.
MvdanceResult<TaskLease> lease_task(const shell::AppHandle& app, const MvdanceStorageContext& context,
                                    const TaskRecord& record, TaskLeaseKind kind) {
    ASSIGN_OR_RETURN(sqlite::Database db, verify_mvdance_storage_context(context, app));
    const std::int64_t length = kind == TaskLeaseKind::Link ? kLinkLeaseMillis : kQueryLeaseMillis;
    return acquire_mvdance_task_lease(db, record.attempt_id, record.revision, kind, current_unix_millis(), length,
                                      mvdance_task_lease_holder(app));
}

MvdanceResult<LeasedExchange> take_lease(const shell::AppHandle& app, const TaskRecord& record, std::string site_root,
                                         std::string_view api_key, TaskLeaseKind kind,
                                         const MvdanceClientBuilder& builder) {
    // The context and the client come before the lease, so failing to get either leaves no lease
    // on the task.
    ASSIGN_OR_RETURN(MvdanceStorageContext context, resolve_mvdance_storage_context(app, record.project_id));
    ASSIGN_OR_RETURN(net::HttpClient client, build_mvdance_http_client(kMvdanceQueryTimeout, builder));
    ASSIGN_OR_RETURN(TaskLease lease, lease_task(app, context, record, kind));
    // Checked when the credentials were verified; only the trimmed key is wanted here.
    ASSIGN_OR_RETURN(std::string key, build_mvdance_bearer_header(api_key));
    return LeasedExchange{std::move(context), std::move(lease), std::move(client), std::move(site_root),
                          std::move(key)};
}

}  // namespace

// Returns what should change in the record and writes nothing itself. Each parse error carries the
// request id of the answer it came from: the task's for the first request, the artifacts' for the
// second.
MvdanceResult<TaskRecordPatch> query_mvdance_task_upstream(const net::HttpClient& client, std::string_view site_root,
                                                           std::string_view api_key, std::string_view task_id,
                                                           const TaskRecord& record, bool require_model) {
    ASSIGN_OR_RETURN(const net::WebUrl task_url, build_mvdance_task_url(site_root, "videos", task_id));
    ASSIGN_OR_RETURN(MvdanceHttpResponse task_answer, send_mvdance_http_request(client, task_url, api_key));
    const std::optional<std::string>& request_id = task_answer.request_id;
    // Refers into `task_answer`, so it may only be used while that answer is alive and unmoved.
    const auto with_request_id = [&](MvdanceError error) {
        return std::unexpected(attach_mvdance_request_id(std::move(error), request_id));
    };

    // Points into the caller's record, which must outlive the parse. A snapshot that is no object,
    // or whose "modelId" is missing or not text, leaves it null and ends in "invalid_snapshot"
    // with the request id attached.
    const codec::Json* model_id = nullptr;
    if (record.request_snapshot.is_object()) {
        const auto it = record.request_snapshot.find("modelId");
        if (it != record.request_snapshot.end() && it->is_string()) model_id = &*it;
    }
    if (!model_id) return with_request_id(mvdance_error_new("invalid_snapshot", kMvdanceGeneralFailure));

    auto outcome = parse_mvdance_task_response(task_answer.body, task_id, model_id->get_ref<const std::string&>(),
                                               require_model, api_key);
    if (!outcome) return with_request_id(std::move(outcome.error()));
    TaskRecordPatch patch = std::move(*outcome);
    // The parser is not given the request id, so it is added here, also to an error the parser put
    // into the patch.
    patch.query_request_id = request_id;
    if (patch.last_error) patch.last_error->request_id = request_id;
    // Any state but "acquiring_result" is done after one request; only a finished task has
    // artifacts to look up.
    if (patch.local_state != local_state::kAcquiringResult) return patch;

    // Only the first request's id is kept: it is the one that answered the task.
    ASSIGN_OR_RETURN(const net::WebUrl artifacts_url, build_mvdance_task_url(site_root, "tasks", task_id, "artifacts"));
    // A failure from here on drops the patch of the first answer. In a query, a task loaded as
    // "in_progress" that meets a 500 here, with a code other than "invalid_response", is saved as
    // "in_progress" again, so the next query repeats both requests.
    ASSIGN_OR_RETURN(MvdanceHttpResponse artifacts_answer, send_mvdance_http_request(client, artifacts_url, api_key));
    auto content_url = parse_mvdance_artifacts_response(artifacts_answer.body, task_id);
    if (!content_url)
        return std::unexpected(attach_mvdance_request_id(std::move(content_url.error()), artifacts_answer.request_id));
    // The page plays the service's URL itself; the core never fetches it with the key.
    patch.playback_url = std::move(*content_url);
    return patch;
}

MvdanceResult<TaskRecord> query_mvdance_task_command(const shell::AppHandle& app, const TaskCredentialsPayload& payload,
                                                     const MvdanceClientBuilder& builder) {
    const auto answer = [&app](MvdanceResult<TaskRecord> outcome) {
        return task_record_to_json_value(app, std::move(outcome));
    };
    RETURN_IF_ERROR(open_mvdance_task_context(app, payload.attempt_id, app.window_label()));
    ASSIGN_OR_RETURN(const TaskRecord record, load_task_record(app, payload.attempt_id));
    ASSIGN_OR_RETURN(std::string site_root, verify_mvdance_task_credentials(record, payload.base_url, payload.api_key));
    // A settled task is answered as saved: no lease, no request, no write.
    if (is_settled_mvdance_task(record)) return answer(record);
    // Past this point the id can be dereferenced, and a failure patch cannot fall back to
    // "submission_unknown", which is for records without an id. Such records get theirs through
    // link_mvdance_task_command.
    if (!record.task_id) return std::unexpected(mvdance_error_recovery_message("task_requires_id"));

    ASSIGN_OR_RETURN(LeasedExchange exchange,
                     take_lease(app, record, std::move(site_root), payload.api_key, TaskLeaseKind::Query, builder));
    auto outcome = query_mvdance_task_upstream(exchange.client, exchange.site_root, exchange.api_key, *record.task_id,
                                               record, false);
    // An exchange error stops being an error here and becomes a patch on the loaded record: a 401
    // saves "waiting_paused", while a 402 on a "queued" task keeps "queued" unless its code is
    // "invalid_response".
    TaskRecordPatch patch =
        outcome ? std::move(*outcome) : mvdance_query_failure_patch(record, std::move(outcome.error()));
    // Copied now because the patch is moved into the write below, and a failed write must still
    // name the request.
    const std::optional<std::string> request_id = patch.query_request_id;

    // If the write fails the lease is left to run out by itself.
    auto saved = [&]() -> MvdanceResult<TaskRecord> {
        ASSIGN_OR_RETURN(sqlite::Database db, verify_mvdance_storage_context(exchange.context, app));
        return apply_mvdance_task_result(db, exchange.lease, std::move(patch), current_unix_millis());
    }();
    if (!saved) return std::unexpected(attach_mvdance_request_id(std::move(saved.error()), request_id));
    // Needs the record as saved, so it runs after the write and before the move in the return.
    drop_mvdance_kept_part_when_settled(exchange.context, *saved);
    return answer(std::move(*saved));
}

MvdanceResult<TaskRecord> link_mvdance_task_command(const shell::AppHandle& app, const LinkMvdanceTaskPayload& payload,
                                                    const MvdanceClientBuilder& builder) {
    RETURN_IF_ERROR(open_mvdance_task_context(app, payload.attempt_id, app.window_label()));
    ASSIGN_OR_RETURN(const TaskRecord record, load_task_record(app, payload.attempt_id));
    ASSIGN_OR_RETURN(std::string site_root, verify_mvdance_task_credentials(record, payload.base_url, payload.api_key));
    // Checked before the lease, so a malformed id costs neither a lease nor a request.
    if (!validate_mvdance_task_id(payload.task_id))
        return std::unexpected(mvdance_error_recovery_message("invalid_task_id"));

    ASSIGN_OR_RETURN(LeasedExchange exchange,
                     take_lease(app, record, std::move(site_root), payload.api_key, TaskLeaseKind::Link, builder));
    // The id as the user gave it: the service must confirm exactly that id.
    auto outcome = query_mvdance_task_upstream(exchange.client, exchange.site_root, exchange.api_key, payload.task_id,
                                               record, true);
    // Set in both branches below before the outcome is moved from, so an error of the final write
    // can carry the id of the exchange.
    std::optional<std::string> request_id;
    auto saved = [&]() -> MvdanceResult<TaskRecord> {
        if (!outcome) {
            request_id = outcome.error().request_id;
            ASSIGN_OR_RETURN(sqlite::Database db, verify_mvdance_storage_context(exchange.context, app));
            // The record has no task id, so it stays "submission_unknown" with the failure as its last error.
            return apply_mvdance_task_result(db, exchange.lease,
                                             mvdance_query_failure_patch(record, std::move(outcome.error())),
                                             current_unix_millis());
        }
        request_id = outcome->query_request_id;
        ASSIGN_OR_RETURN(sqlite::Database db, verify_mvdance_storage_context(exchange.context, app));
        // Reached only when the service confirmed the id. This write takes the id beside the
        // patch, whereas the failure branch uses the ordinary result write and leaves the id
        // unsaved.
        return link_mvdance_task_record(db, exchange.lease, payload.task_id, std::move(*outcome),
                                        current_unix_millis());
    }();
    if (!saved) return std::unexpected(attach_mvdance_request_id(std::move(saved.error()), request_id));
    return task_record_to_json_value(app, std::move(*saved));
}

}  // namespace quorvane::video::mvdance
