/*
 * Serves the saved-task commands on top of the task store. The two readers open the store, recover
 * interrupted submissions and only then read, so their answers reflect that recovery. The four
 * changing commands share change_with_context, which opens a context for the attempt, verifies it
 * and runs one transition on the connection the check returns. Both paths end in
 * localize_task_record_media, which works on a copy of the record. When recovery or reading fails
 * with a storage error, the table is scanned to log the damaged records.
 */
#include "video/mvdance/tasks/task_record_commands.hpp"

#include <exception>
#include <utility>

#include "log/log.hpp"
#include "log/targets.hpp"
#include "shell/shell.hpp"
#include "storage/config.hpp"
#include "storage/media_refs_json.hpp"
#include "storage/references.hpp"
#include "video/mvdance/tasks/kept_result_parts.hpp"
#include "video/mvdance/tasks/running_downloads.hpp"
#include "video/mvdance/tasks/task_context.hpp"
#include "video/mvdance/tasks/task_media_refs.hpp"
#include "video/mvdance/tasks/task_rows.hpp"
#include "video/mvdance/tasks/task_submission.hpp"
#include "video/mvdance/tasks/task_transitions.hpp"

namespace quorvane::video::mvdance {
namespace {

constexpr std::string_view kLogTarget = log::targets::kCommandsMvdanceTaskCommands;

std::unexpected<MvdanceError> context_changed() {
    return std::unexpected(mvdance_error(MvdanceErrorCode::StorageContextChanged));
}

// A record that no longer decodes keeps every read failing (and its media
// from being recycled); name it in the log so it can be found and repaired.
void log_undecodable_task_records(sqlite::Database& db) {
    // The scan is best effort: its callers already hold an error to return, so a failed prepare or
    // step simply ends it.
    auto statement = db.prepare("SELECT attempt_id, record_json FROM mvdance_video_tasks ORDER BY attempt_id");
    if (!statement) return;
    for (;;) {
        auto row = statement->step();
        if (!row || !*row) return;
        auto attempt_id = statement->text(0);
        auto text = statement->text(1);
        // A row is passed over only if both columns read and the text decodes, so an unreadable id
        // alone is enough to get the row logged.
        if (attempt_id && text && decode_task_record_text(*text)) continue;
        log::warn(kLogTarget, "Saved video task {} cannot be read: its record is damaged",
                  attempt_id ? *attempt_id : std::string("(unreadable id)"));
    }
}

// Hands the outcome back untouched. The code tested here also covers plain database failures, so
// the scan may find no damaged row to name.
template <class T>
MvdanceResult<T> noting_damage(sqlite::Database& db, MvdanceResult<T> outcome) {
    if (!outcome && outcome.error().code == "task_storage_error") log_undecodable_task_records(db);
    return outcome;
}

// The store with interrupted submissions recovered, for the two readers.
MvdanceResult<sqlite::Database> open_recovered_task_store(const shell::AppHandle& app) {
    auto db = open_mvdance_task_store(app);
    if (!db) return db;
    // Stays empty when this process cannot act as a lease holder; recovery still runs, but without
    // a way to ask whether an owner has died.
    std::function<bool(std::string_view)> owner_is_gone;
    if (auto holder = mvdance_task_lease_holder(app)) owner_is_gone = std::move(holder->is_gone);
    auto recovered = recover_interrupted_mvdance_submissions(*db, mvdance_submission_owner(app), current_unix_millis(),
                                                             owner_is_gone);
    // The error is copied into a throwaway result so that noting_damage can test its code; the
    // original is moved to the caller afterwards.
    if (!recovered) {
        (void)noting_damage(*db, MvdanceResult<std::uint64_t>(std::unexpected(recovered.error())));
        return std::unexpected(std::move(recovered.error()));
    }
    return db;
}

std::optional<std::string> calling_window(const shell::AppHandle& app) {
    return app.window_label();
}

// The preamble of the four changing commands, then `operation` on the
// verified connection.
template <class Operation>
MvdanceResult<TaskRecord> change_with_context(const shell::AppHandle& app, std::string_view attempt_id,
                                              Operation&& operation) {
    auto context = open_mvdance_task_context(app, attempt_id, calling_window(app));
    RETURN_IF_ERROR(context);
    // The operation gets its connection from this check, so it never runs for a context that fails
    // verification.
    auto db = verify_mvdance_storage_context(*context, app);
    RETURN_IF_ERROR(db);
    MvdanceResult<TaskRecord> changed = operation(*db);
    // A closed task resumes no download: its kept bytes go.
    if (changed) drop_mvdance_kept_part_when_settled(*context, *changed);
    // Localizing comes after the operation has returned, so a StorageContextChanged error from
    // this step can follow a change that succeeded.
    return task_record_to_json_value(app, std::move(changed));
}

}  // namespace

// Goes through the JSON form so that one walker can rewrite the media fields, then decodes the
// result back into a record. A rewritten value the decoder refuses is reported as a changed
// storage context.
MvdanceResult<TaskRecord> localize_task_record_media(const std::filesystem::path& root, const TaskRecord& record) {
    codec::Json value;
    try {
        value = encode_task_record_value(record);
    } catch (const std::exception&) {
        return context_changed();
    }
    storage::rewrite_media_fields_in_json_value(
        value, [&root](std::string_view path) { return storage::storage_uri_to_path(root, path); });
    auto localized = decode_task_record_value(value);
    if (!localized) return context_changed();
    return std::move(*localized);
}

// Despite its name this returns a TaskRecord, not JSON. A failed outcome leaves before the storage
// root is resolved, so the first error is the one reported.
MvdanceResult<TaskRecord> task_record_to_json_value(const shell::AppHandle& app, MvdanceResult<TaskRecord> outcome) {
    if (!outcome) return outcome;
    auto root = storage::resolve_storage_root(app);
    if (!root) return context_changed();
    return localize_task_record_media(*root, *outcome);
}

MvdanceResult<TaskRecord> load_mvdance_task_view(const shell::AppHandle& app, const TaskIdPayload& payload) {
    auto db = open_recovered_task_store(app);
    RETURN_IF_ERROR(db);
    auto row = load_mvdance_task_row(*db, payload.attempt_id);
    if (!row) {
        if (row.error().code == "task_storage_error") log_undecodable_task_records(*db);
        return std::unexpected(std::move(row.error()));
    }
    // Only the record goes on to the caller; the row's owner and lease columns stay behind.
    return task_record_to_json_value(app, std::move(row->record));
}

MvdanceResult<std::vector<TaskRecord>> list_mvdance_task_summaries(const shell::AppHandle& app,
                                                                   const ListMvdanceTasksPayload& payload) {
    auto db = open_recovered_task_store(app);
    RETURN_IF_ERROR(db);
    auto records = noting_damage(*db, list_mvdance_task_records(*db, payload.project_id));
    RETURN_IF_ERROR(records);
    // The root is resolved once, so every record in one answer is localized against the same
    // folder.
    auto root = storage::resolve_storage_root(app);
    if (!root) return context_changed();
    std::vector<TaskRecord> answer;
    answer.reserve(records->size());
    for (const TaskRecord& record : *records) {
        auto localized = localize_task_record_media(*root, record);
        // One record that cannot be localized fails the whole list, in keeping with the row layer,
        // which gives no partial list either.
        RETURN_IF_ERROR(localized);
        answer.push_back(std::move(*localized));
    }
    return answer;
}

// The cancel comes before the context is opened, so the transfer is told to stop even if the
// context check then refuses the pause.
MvdanceResult<TaskRecord> pause_mvdance_task_command(const shell::AppHandle& app, const TaskIdPayload& payload) {
    // A running transfer stops first: paused, the task waits for a new
    // download rather than finishing an old one.
    cancel_running_mvdance_download(payload.attempt_id);
    return change_with_context(app, payload.attempt_id, [&](sqlite::Database& db) {
        return pause_mvdance_task_record(db, payload.attempt_id, current_unix_millis());
    });
}

MvdanceResult<TaskRecord> close_mvdance_unknown_command(const shell::AppHandle& app,
                                                        const CloseMvdanceUnknownPayload& payload) {
    // Checked before any context or database is opened, so an unconfirmed request leaves the task
    // untouched.
    if (!payload.confirmed_not_accepted)
        return std::unexpected(mvdance_error_new("confirmation_required", kMvdanceGeneralFailure));
    return change_with_context(app, payload.attempt_id, [&](sqlite::Database& db) -> MvdanceResult<TaskRecord> {
        // The close takes an expected revision, so the row is read first on the same verified
        // connection to obtain the current one.
        auto row = load_mvdance_task_row(db, payload.attempt_id);
        RETURN_IF_ERROR(row);
        return close_mvdance_unknown_record(db, row->record.attempt_id, row->record.revision, current_unix_millis());
    });
}

MvdanceResult<TaskRecord> bind_mvdance_result_node_command(const shell::AppHandle& app,
                                                           const BindMvdanceResultNodePayload& payload) {
    // Capturing by reference is sound because change_with_context runs the operation before it
    // returns, while the payload is still alive.
    return change_with_context(app, payload.attempt_id, [&](sqlite::Database& db) {
        return bind_mvdance_result_node_record(db, payload.attempt_id, payload.result_node_id, current_unix_millis());
    });
}

MvdanceResult<TaskRecord> mark_mvdance_history_registered_command(const shell::AppHandle& app,
                                                                  const TaskIdPayload& payload) {
    return change_with_context(app, payload.attempt_id, [&](sqlite::Database& db) {
        return mark_mvdance_history_registered_record(db, payload.attempt_id, current_unix_millis());
    });
}

}  // namespace quorvane::video::mvdance
