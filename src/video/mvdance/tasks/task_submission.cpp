/*
 * Follows a task submission from its first record to its outcome. A record is inserted as
 * submitting under the name of the process that owns it, and completion later merges the result,
 * provided that owner, revision and state still fit. Recovery turns submissions left behind by an
 * interrupted process into ones of unknown outcome. Each of the three writes inside an immediate
 * transaction, so the checks and the write they permit belong together.
 */
#include "video/mvdance/tasks/task_submission.hpp"

#include <array>
#include <set>
#include <utility>

#include "base/result.hpp"
#include "base/text.hpp"
#include "video/mvdance/client/service_client.hpp"
#include "video/mvdance/tasks/task_media_refs.hpp"
#include "video/mvdance/tasks/task_rows.hpp"

namespace quorvane::video::mvdance {
namespace {

constexpr std::string_view kProjectName = "SELECT name FROM projects WHERE id=?1";

// Conflicts are of two kinds: the attempt id is already taken, whatever its state, or the source
// node has an open attempt without a service task id. The second condition repeats that of the
// unique index idx_mvdance_pending_source, and the two must change together. An open attempt in
// 'submission_unknown' without a task id therefore blocks the node; once it has a task id or is
// closed, it does not.
constexpr std::string_view kConflictingTask =
    "SELECT EXISTS(SELECT 1 FROM mvdance_video_tasks WHERE attempt_id=?1 OR\n"
    "         (project_id=?2 AND source_node_id=?3 AND closed_at IS NULL\n"
    "         AND task_id IS NULL AND local_state NOT IN ('completed','failed')))";

// The state and revision written here as literals must equal those set in the record, which is
// stored as JSON in the same row. Task id, closing time and lease are left out and start as null.
constexpr std::string_view kInsertTask =
    "INSERT INTO mvdance_video_tasks (attempt_id,project_id,source_node_id,record_json,\n"
    "         local_state,revision,process_owner,created_at) VALUES (?1,?2,?3,?4,'submitting',1,?5,?6)";

// Entries are compared with folded keys, so they must be lower case and free of underscores;
// otherwise they could never match.
constexpr std::array<std::string_view, 5> kCredentialKeys{"apikey", "accesstoken", "authorization", "credential",
                                                          "credentials"};

std::unexpected<MvdanceError> fail(MvdanceErrorCode code) {
    return std::unexpected(mvdance_error(code));
}

// Drops underscores and lowers ASCII letters, then compares the whole key: "Access_Token" becomes
// "accesstoken" and matches.
bool is_credential_key(std::string_view key) {
    std::string folded;
    folded.reserve(key.size());
    for (char c : key) {
        if (c == '_') continue;
        folded.push_back(base::ascii_lower(c));
    }
    return std::ranges::find(kCredentialKeys, folded) != kCredentialKeys.end();
}

// The limit counts bytes, not characters, so an id with non-ASCII letters reaches it sooner.
bool is_valid_id(std::string_view id) {
    return id.size() <= kMaxTaskIdBytes && !base::is_blank(id);
}

bool is_hex_fingerprint(std::string_view text) {
    if (text.size() != 64) return false;
    return std::ranges::all_of(
        text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); });
}

// Looks at the arguments alone and needs no database, so bad input is refused before a transaction
// is opened. The snapshot must be an object without credential keys, because it is stored as part
// of the record.
bool input_is_valid(const SubmittingTaskInput& input, std::string_view process_owner) {
    for (std::string_view id : {input.attempt_id, input.project_id, input.source_node_id, input.result_node_id})
        if (!is_valid_id(id)) return false;
    return !process_owner.empty() && input.snapshot.is_object() && !snapshot_contains_credential_key(input.snapshot) &&
           is_hex_fingerprint(input.fingerprint);
}

TaskError interrupted_error(const TaskRecord& record) {
    return TaskError{std::string(kSubmissionInterruptedCode), std::string(kSubmissionInterruptedMessage), std::nullopt,
                     record.submission_request_id};
}

}  // namespace

// Searches keys at any depth and never looks at values. In {"a":[{"api_key":1}]} it passes the
// object and the array and finds the key in the inner object. A bare string or number gives false.
bool snapshot_contains_credential_key(const codec::Json& value) {
    if (value.is_object()) {
        for (const auto& [key, member] : value.items()) {
            if (is_credential_key(key) || snapshot_contains_credential_key(member)) return true;
        }
        return false;
    }
    if (value.is_array())
        return std::ranges::any_of(value, [](const codec::Json& e) { return snapshot_contains_credential_key(e); });
    return false;
}

sqlite::DbResult<std::string> read_mvdance_project_name(sqlite::Database& db, std::string_view project_id) {
    return sqlite::first_text(db, kProjectName, project_id);
}

sqlite::DbResult<bool> has_conflicting_mvdance_task(sqlite::Database& db, std::string_view attempt_id,
                                                    std::string_view project_id, std::string_view source_node_id) {
    // EXISTS yields one row holding 0 or 1 in either case, so an error here is a real database
    // failure and not a missing row.
    auto exists = sqlite::first_integer(db, kConflictingTask, attempt_id, project_id, source_node_id);
    RETURN_IF_ERROR(exists);
    return *exists != 0;
}

MvdanceResult<TaskRecord> insert_mvdance_submitting_task(sqlite::Database& db, SubmittingTaskInput input,
                                                         std::string_view process_owner, std::int64_t now) {
    if (!input_is_valid(input, process_owner)) return fail(MvdanceErrorCode::InvalidTaskOperation);
    auto site_root = normalize_mvdance_base_url(input.base_url);
    RETURN_IF_ERROR(site_root);
    // Trailing slashes are cut, however many there are: "host/api//" is stored as "host/api". The
    // test for empty keeps back() away from an empty string.
    std::string base_url = site_root->text();
    while (!base_url.empty() && base_url.back() == '/') base_url.pop_back();

    return run_mvdance_immediate_transaction(db, [&](const sqlite::Writer& writer) -> MvdanceResult<TaskRecord> {
        auto project_name = read_mvdance_project_name(db, input.project_id);
        if (!project_name) {
            // A missing project row is the caller's mistake and gets its own code; other read
            // errors count as storage failures.
            return fail(project_name.error().is_no_rows() ? MvdanceErrorCode::ProjectNotFound
                                                          : MvdanceErrorCode::TaskStorageError);
        }
        auto conflicting = has_conflicting_mvdance_task(db, input.attempt_id, input.project_id, input.source_node_id);
        if (!conflicting) return fail(MvdanceErrorCode::TaskStorageError);
        // Checked ahead of the INSERT so that the caller learns of a conflict. Left to the unique
        // index, the same case would surface as a general storage error.
        if (*conflicting) return fail(MvdanceErrorCode::TaskConflict);

        TaskRecord record;
        record.attempt_id = input.attempt_id;
        record.project_id = input.project_id;
        record.project_name = std::move(*project_name);
        record.source_node_id = input.source_node_id;
        record.result_node_id = input.result_node_id;
        record.provider_id = "mvdance";
        // The address is moved out of the enclosing function, so this body relies on running only
        // once per call.
        record.base_url = std::move(base_url);
        record.credential_fingerprint = input.fingerprint;
        record.request_snapshot = input.snapshot;
        record.local_state = local_state::kSubmitting;
        record.created_at = now;
        record.updated_at = now;
        record.request_trust = request_trust::kSubmitted;
        record.history_registered = false;
        record.revision = 1;

        auto text = encode_task_record_for_store(record);
        RETURN_IF_ERROR(text);
        auto statement = sqlite::prepare_write(writer, kInsertTask);
        if (!statement || !statement->bind_text(1, record.attempt_id) || !statement->bind_text(2, record.project_id) ||
            !statement->bind_text(3, record.source_node_id) || !statement->bind_text(4, *text) ||
            !statement->bind_text(5, process_owner) || !statement->bind_integer(6, now) || !statement->run())
            return fail(MvdanceErrorCode::TaskStorageError);
        // The references are written in the same transaction as the row, so a failure here must
        // fail the insert as well; a task without them would leave its media unlisted.
        if (!sync_mvdance_task_media_refs(writer, record)) return fail(MvdanceErrorCode::TaskStorageError);
        return record;
    });
}

MvdanceResult<TaskRecord> complete_mvdance_submission(sqlite::Database& db, std::string_view attempt_id,
                                                      std::int64_t expected_revision, std::string_view process_owner,
                                                      TaskRecordPatch outcome, std::int64_t now) {
    return run_mvdance_immediate_transaction(db, [&](const sqlite::Writer& writer) -> MvdanceResult<TaskRecord> {
        auto row = load_mvdance_task_row(db, attempt_id);
        RETURN_IF_ERROR(row);
        TaskRecord& record = row->record;
        // Each condition guards against a late answer. If recovery has meanwhile marked the
        // attempt as of unknown outcome, its state is no longer submitting, and the outcome is
        // refused instead of overwriting that decision.
        if (record.revision != expected_revision || row->process_owner != process_owner ||
            record.local_state != local_state::kSubmitting || record.closed_at)
            return fail(MvdanceErrorCode::TaskConflict);
        RETURN_IF_ERROR(merge_mvdance_task_patch(record, std::move(outcome)));
        // Checked on the merged record: an outcome has to bring a task id, or else say failed or
        // unknown. A patch that claims completion without an id is refused, and nothing has been
        // saved by then.
        if (!record.task_id && record.local_state != local_state::kFailed &&
            record.local_state != local_state::kSubmissionUnknown)
            return fail(MvdanceErrorCode::InvalidTaskOperation);
        RETURN_IF_ERROR(save_mvdance_task_record(writer, record, expected_revision, now));
        // The record is a reference into the loaded row, so without the explicit move the return
        // would copy it.
        return std::move(record);
    });
}

MvdanceResult<std::uint64_t> recover_interrupted_mvdance_submissions(
    sqlite::Database& db, std::string_view process_owner, std::int64_t now,
    const std::function<bool(std::string_view owner)>& owner_is_gone) {
    // Other owners that are gone are found before the write transaction:
    // their leases lie in a folder that may stall, and the store's writers
    // must not wait on it. A row whose owner was not judged here stays.
    std::set<std::string, std::less<>> gone;
    // Without the callback this pass is skipped, and the write pass below then spares no other
    // owner: open submissions are recovered whoever owns them, unless in flight here.
    if (owner_is_gone) {
        auto listed = list_mvdance_task_records(db, std::nullopt);
        RETURN_IF_ERROR(listed);
        for (const TaskRecord& candidate : *listed) {
            if (candidate.local_state != local_state::kSubmitting || candidate.closed_at) continue;
            auto row = load_mvdance_task_row(db, candidate.attempt_id);
            RETURN_IF_ERROR(row);
            // The order of the tests saves calls: the own name is never asked about, and an owner
            // already found gone is not asked about again.
            if (row->process_owner != process_owner && !gone.contains(row->process_owner) &&
                owner_is_gone(row->process_owner))
                gone.insert(row->process_owner);
        }
    }
    // The owner, its lease and the in-flight set decide.
    return run_mvdance_immediate_transaction(db, [&](const sqlite::Writer& writer) -> MvdanceResult<std::uint64_t> {
        // The list is read again inside the transaction, because records may have been finished or
        // added since the first pass.
        auto listed = list_mvdance_task_records(db, std::nullopt);
        RETURN_IF_ERROR(listed);
        std::uint64_t count = 0;
        for (const TaskRecord& candidate : *listed) {
            if (candidate.local_state != local_state::kSubmitting || candidate.closed_at) continue;
            auto row = load_mvdance_task_row(db, candidate.attempt_id);
            RETURN_IF_ERROR(row);
            // This process's own submission in flight stays, whatever owner
            // name it could write.
            auto inflight = is_mvdance_submission_inflight(candidate.attempt_id);
            RETURN_IF_ERROR(inflight);
            if (*inflight) continue;
            // With the callback given, rows of this owner and of owners found gone go on to
            // recovery. If B was found gone and C was not, the rows of B are recovered and those
            // of C stay.
            if (row->process_owner != process_owner && owner_is_gone && !gone.contains(row->process_owner)) continue;
            auto current = load_mvdance_task_row(db, candidate.attempt_id);
            RETURN_IF_ERROR(current);
            TaskRecord& record = current->record;
            // The outcome is set to unknown and not to failed, since the request may have reached
            // the service before the interruption. Without a task id, such an attempt still counts
            // as a conflict for its source node until it is closed.
            record.local_state = local_state::kSubmissionUnknown;
            record.last_error = interrupted_error(record);
            // An error in any save leaves the transaction body at once, so the count is returned
            // only when the whole pass succeeded.
            RETURN_IF_ERROR(save_mvdance_task_record(writer, record, candidate.revision, now));
            ++count;
        }
        return count;
    });
}

}  // namespace quorvane::video::mvdance
