/*
 * Moves a stored video task from one state to the next. Result and link changes go through
 * change_leased_task, which checks the caller's lease; pause, close, bind and history changes go
 * through change_task, which needs only the attempt id. Both hand the loaded record to a callback
 * that edits it in memory, and save only when the callback reports no error, so a record left half
 * edited by a refusal is dropped. The field rules that results and links share sit in
 * merge_mvdance_task_patch.
 */
#include "video/mvdance/tasks/task_transitions.hpp"

#include <array>
#include <utility>

#include "base/result.hpp"
#include "base/text.hpp"
#include "codec/value.hpp"

namespace quorvane::video::mvdance {
namespace {

// The node type is part of the lookup and the project comes from the record, so a node of another
// type or project looks the same as a missing one.
constexpr std::string_view kResultNode =
    "SELECT node_json FROM project_nodes WHERE project_id=?1 AND node_id=?2 AND node_type='mvdanceVideoResultNode'";

// kSubmitting is not listed, so no patch can put a record back into the state it had before its
// outcome was known.
constexpr std::array<std::string_view, 8> kPatchStates{
    local_state::kQueued,  local_state::kInProgress, local_state::kAcquiringResult, local_state::kWaitingPaused,
    local_state::kUnknown, local_state::kCompleted,  local_state::kFailed,          local_state::kSubmissionUnknown,
};

std::unexpected<MvdanceError> fail(MvdanceErrorCode code) {
    return std::unexpected(mvdance_error(code));
}

// An unknown submission is not terminal, since linking can still take it forward; once closed it
// keeps its state and is told apart by `closed_at`, which callers must test separately.
bool is_terminal(std::string_view state) {
    return state == local_state::kCompleted || state == local_state::kFailed;
}

// An empty source means "not reported", not "clear": a record with progress 40 keeps 40 when the
// patch carries none.
template <class T>
void take_if_present(std::optional<T>& target, std::optional<T>& source) {
    if (source) target = std::move(source);
}

// Loads the row of `attempt_id` inside an immediate transaction, lets
// `change` decide (an error, "unchanged", or a save at the revision it
// names), and saves.
enum class Decision { Save, Unchanged };

template <class Change>
MvdanceResult<TaskRecord> change_task(sqlite::Database& db, std::string_view attempt_id, std::int64_t now,
                                      Change&& change) {
    return run_mvdance_immediate_transaction(db, [&](const sqlite::Writer& writer) -> MvdanceResult<TaskRecord> {
        auto row = load_mvdance_task_row(db, attempt_id);
        RETURN_IF_ERROR(row);
        TaskRecord& record = row->record;
        // Taken before `change` runs, so the save is checked against the revision that was loaded,
        // whatever the callback does to the record.
        const std::int64_t expected = record.revision;
        MvdanceResult<Decision> decision = change(db, record);
        RETURN_IF_ERROR(decision);
        // Leaving before the save keeps the revision, and with it any lease that a save would have
        // ended.
        if (*decision == Decision::Unchanged) return std::move(record);
        RETURN_IF_ERROR(save_mvdance_task_record(writer, record, expected, now));
        return std::move(record);
    });
}

// Re-checks the lease inside the transaction, lets `change` edit the record
// and saves it at the lease's revision, which ends the lease.
template <class Change>
MvdanceResult<TaskRecord> change_leased_task(sqlite::Database& db, const TaskLease& lease, std::int64_t now,
                                             Change&& change) {
    return run_mvdance_immediate_transaction(db, [&](const sqlite::Writer& writer) -> MvdanceResult<TaskRecord> {
        auto record = read_mvdance_task_for_lease(db, lease, now);
        // A refused lease ends the call with the read's own error, before `change` has touched
        // anything.
        if (!record) return record;
        RETURN_IF_ERROR(change(*record));
        RETURN_IF_ERROR(save_mvdance_task_record(writer, *record, lease.record.revision, now));
        return record;
    });
}

// The `attemptId` inside the node's "data", when it names another attempt.
MvdanceResult<bool> node_belongs_to_other_attempt(std::string_view node_json, std::string_view attempt_id) {
    // Text that does not parse is a storage error, but valid JSON without a string at
    // data.attemptId counts as unbound, so a node that was never bound can be taken.
    auto node = codec::parse_json(node_json);
    if (!node) return fail(MvdanceErrorCode::TaskStorageError);
    if (!node->is_object()) return false;
    const auto data = node->find("data");
    if (data == node->end() || !data->is_object()) return false;
    const auto bound = data->find("attemptId");
    if (bound == data->end() || !bound->is_string()) return false;
    const auto& text = bound->get_ref<const codec::Json::string_t&>();
    // For attempt "a1", a node holding "" or "a1" is free to bind, which lets the same attempt
    // bind again; one holding "a2" is not.
    return !text.empty() && text != attempt_id;
}

}  // namespace

// State and task id are checked before the first write, but the video check comes last, so an
// error can leave `record` partly merged. A caller must then discard it and not save.
MvdanceResult<void> merge_mvdance_task_patch(TaskRecord& record, TaskRecordPatch patch) {
    if (std::ranges::find(kPatchStates, patch.local_state) == kPatchStates.end())
        return fail(MvdanceErrorCode::InvalidTaskOperation);
    if (patch.task_id) {
        if (base::is_blank(*patch.task_id)) return fail(MvdanceErrorCode::InvalidTaskOperation);
        // A stored id is never replaced: repeating the same id passes, a different one is refused.
        if (record.task_id && *record.task_id != *patch.task_id) return fail(MvdanceErrorCode::InvalidTaskOperation);
    }
    // The first submission request id stays for good, while the query and download ids below
    // follow the latest patch that carries one.
    if (!record.submission_request_id) record.submission_request_id = std::move(patch.submission_request_id);
    record.local_state = std::move(patch.local_state);
    take_if_present(record.task_id, patch.task_id);
    take_if_present(record.query_request_id, patch.query_request_id);
    take_if_present(record.download_request_id, patch.download_request_id);
    take_if_present(record.upstream_status, patch.upstream_status);
    take_if_present(record.progress, patch.progress);
    take_if_present(record.upstream_created_at, patch.upstream_created_at);
    take_if_present(record.upstream_completed_at, patch.upstream_completed_at);
    take_if_present(record.video_url, patch.video_url);
    take_if_present(record.preview_image_url, patch.preview_image_url);
    take_if_present(record.video_file_name, patch.video_file_name);
    take_if_present(record.duration, patch.duration);
    take_if_present(record.width, patch.width);
    take_if_present(record.height, patch.height);
    take_if_present(record.playback_url, patch.playback_url);
    // Assigned even when empty, unlike the fields above: a patch without an error clears the one
    // an earlier exchange left behind.
    record.last_error = std::move(patch.last_error);
    // Tests the merged record, not the patch, so a video URL stored by an earlier patch is enough
    // to complete the task.
    if (record.local_state == local_state::kCompleted && (!record.video_url || record.video_url->empty()))
        return fail(MvdanceErrorCode::InvalidTaskOperation);
    return {};
}

MvdanceResult<TaskRecord> apply_mvdance_task_result(sqlite::Database& db, const TaskLease& lease, TaskRecordPatch patch,
                                                    std::int64_t now) {
    // Under a link lease only a failed look-up is applied; a found task goes through linking.
    if (lease.kind == TaskLeaseKind::Link &&
        (patch.local_state != local_state::kSubmissionUnknown || patch.task_id.has_value()))
        return fail(MvdanceErrorCode::InvalidTaskOperation);
    // The callback moves the patch out, so it is good for a single run.
    return change_leased_task(db, lease, now,
                              [&](TaskRecord& record) { return merge_mvdance_task_patch(record, std::move(patch)); });
}

MvdanceResult<TaskRecord> link_mvdance_task_record(sqlite::Database& db, const TaskLease& lease,
                                                   std::string_view task_id, TaskRecordPatch patch, std::int64_t now) {
    if (lease.kind != TaskLeaseKind::Link || base::is_blank(task_id))
        return fail(MvdanceErrorCode::InvalidTaskOperation);
    return change_leased_task(db, lease, now, [&](TaskRecord& record) -> MvdanceResult<void> {
        // The patch may leave the id out or repeat it: for "t1", a patch with no id or "t1" goes
        // on, one with "t2" is refused.
        if (record.task_id || record.local_state != local_state::kSubmissionUnknown ||
            (patch.task_id && *patch.task_id != task_id))
            return fail(MvdanceErrorCode::InvalidTaskOperation);
        // Put into the patch so that the merge stores the id and the new state together, under its
        // own checks.
        patch.task_id = std::string(task_id);
        RETURN_IF_ERROR(merge_mvdance_task_patch(record, std::move(patch)));
        // The patch has no trust field, so it is set here and reaches the store in the same save
        // as the id.
        record.request_trust = request_trust::kManual;
        return {};
    });
}

MvdanceResult<TaskRecord> pause_mvdance_task_record(sqlite::Database& db, std::string_view attempt_id,
                                                    std::int64_t now) {
    // No revision from the caller and no lease check: a pause wins, and the
    // save ends any lease, so the holder's later write is a conflict.
    return change_task(db, attempt_id, now, [](sqlite::Database&, TaskRecord& record) -> MvdanceResult<Decision> {
        if (record.closed_at || is_terminal(record.local_state)) return Decision::Unchanged;
        // A save here would move the revision on, while the submission's outcome is written
        // against the revision its caller expects.
        if (record.local_state == local_state::kSubmitting) return fail(MvdanceErrorCode::InvalidTaskOperation);
        // Without a task id the state stays as it is, but the record is still saved, which ends
        // the lease of a link look-up in progress.
        if (record.task_id) record.local_state = local_state::kWaitingPaused;
        return Decision::Save;
    });
}

MvdanceResult<TaskRecord> close_mvdance_unknown_record(sqlite::Database& db, std::string_view attempt_id,
                                                       std::int64_t expected_revision, std::int64_t now) {
    return change_task(db, attempt_id, now, [&](sqlite::Database&, TaskRecord& record) -> MvdanceResult<Decision> {
        // Unlike a pause, closing holds only for the revision the caller saw; a record changed or
        // closed since then is a conflict.
        if (record.revision != expected_revision || record.closed_at) return fail(MvdanceErrorCode::TaskConflict);
        if (record.local_state != local_state::kSubmissionUnknown || record.task_id)
            return fail(MvdanceErrorCode::InvalidTaskOperation);
        // The state remains submission_unknown; this time stamp alone marks the record as closed.
        record.closed_at = now;
        return Decision::Save;
    });
}

MvdanceResult<TaskRecord> bind_mvdance_result_node_record(sqlite::Database& db, std::string_view attempt_id,
                                                          std::string_view result_node_id, std::int64_t now) {
    return change_task(db, attempt_id, now, [&](sqlite::Database& conn, TaskRecord& record) -> MvdanceResult<Decision> {
        if (record.closed_at) return fail(MvdanceErrorCode::TaskConflict);
        auto node = sqlite::first_text(conn, kResultNode, record.project_id, result_node_id);
        if (!node) {
            // No row means the caller named an unsuitable node; any other failure is the store's.
            return fail(node.error().is_no_rows() ? MvdanceErrorCode::InvalidTaskOperation
                                                  : MvdanceErrorCode::TaskStorageError);
        }
        auto other = node_belongs_to_other_attempt(*node, attempt_id);
        RETURN_IF_ERROR(other);
        if (*other) return fail(MvdanceErrorCode::InvalidTaskOperation);
        // Replaces an earlier binding and saves even when the id is the same, so a repeat also
        // raises the revision. The node's own JSON is only read here.
        record.result_node_id = std::string(result_node_id);
        return Decision::Save;
    });
}

MvdanceResult<TaskRecord> mark_mvdance_history_registered_record(sqlite::Database& db, std::string_view attempt_id,
                                                                 std::int64_t now) {
    return change_task(db, attempt_id, now, [](sqlite::Database&, TaskRecord& record) -> MvdanceResult<Decision> {
        // Comes before the state check, so a repeated call succeeds without a write.
        if (record.history_registered) return Decision::Unchanged;
        if (record.local_state != local_state::kCompleted || !record.video_url || record.video_url->empty())
            return fail(MvdanceErrorCode::InvalidTaskOperation);
        record.history_registered = true;
        return Decision::Save;
    });
}

}  // namespace quorvane::video::mvdance
