/*
 * Reads and writes task rows and guards them with revisions and leases. A save succeeds only
 * against the revision its caller expects, raises it by one and clears the lease columns. Taking a
 * lease therefore saves first and writes the token second, inside one immediate transaction. Later
 * checks compare the caller's copy of the lease with the row, so a save in between ends the lease.
 * Separately, a locked set in memory tracks the submissions this process has in flight.
 */
#include "video/mvdance/tasks/task_rows.hpp"

#include <exception>
#include <limits>
#include <set>

#include "base/guarded_lock.hpp"
#include "base/lazy.hpp"
#include "base/result.hpp"
#include "base/uuid.hpp"
#include "storage/config.hpp"
#include "storage/process_owner.hpp"
#include "video/mvdance/tasks/task_media_refs.hpp"

namespace quorvane::video::mvdance {
namespace {

// The column order is a contract with load_mvdance_task_row, which reads these columns by
// position, 0 to 3.
constexpr std::string_view kLoadRow =
    "SELECT record_json, process_owner, lease_token, lease_expires_at\n"
    "         FROM mvdance_video_tasks WHERE attempt_id=?1";

// A null ?1 makes the first test true for each row, which is how one statement serves both a
// single project and all of them.
constexpr std::string_view kListRecords =
    "SELECT record_json FROM mvdance_video_tasks WHERE (?1 IS NULL OR project_id=?1)\n"
    "         ORDER BY created_at DESC, attempt_id";

// The revision test in the WHERE clause makes this a compare-and-swap: a writer holding an old
// revision matches no row.
constexpr std::string_view kSaveRecord =
    "UPDATE mvdance_video_tasks SET record_json=?1, task_id=?2, local_state=?3,\n"
    "         closed_at=?4, revision=?5, lease_token=NULL, lease_expires_at=NULL\n"
    "         WHERE attempt_id=?6 AND revision=?7";

// Matching the token keeps this from moving the end of a lease that someone else has taken since.
constexpr std::string_view kExtendLease =
    "UPDATE mvdance_video_tasks SET lease_expires_at=?1 WHERE attempt_id=?2 AND lease_token=?3";

// Parameters are numbered out of textual order: ?3 is the attempt id and ?4 the owner. There is no
// revision test because this runs right after the save in the same transaction.
constexpr std::string_view kWriteLease =
    "UPDATE mvdance_video_tasks SET lease_token=?1,lease_expires_at=?2,\n"
    "         process_owner=?4 WHERE attempt_id=?3";

std::unexpected<MvdanceError> fail(MvdanceErrorCode code) {
    return std::unexpected(mvdance_error(code));
}

// Covers the two end states only; closing is recorded in closed_at, so callers test that
// separately.
bool is_terminal(std::string_view state) {
    return state == local_state::kCompleted || state == local_state::kFailed;
}

// Query and Download need a task id, and Download also one of two states. Link is the opposite
// case: no task id yet, with the submission's fate unknown.
bool fits_lease_kind(const TaskRecord& record, TaskLeaseKind kind) {
    switch (kind) {
        case TaskLeaseKind::Query: return record.task_id.has_value();
        case TaskLeaseKind::Download:
            return record.task_id.has_value() && (record.local_state == local_state::kWaitingPaused ||
                                                  record.local_state == local_state::kAcquiringResult);
        case TaskLeaseKind::Link: return !record.task_id && record.local_state == local_state::kSubmissionUnknown;
    }
    return false;
}

using InflightSet = base::GuardedMutex<std::set<std::string, std::less<>>>;

// The language makes initialization of a local static thread-safe. The transparent comparator lets
// lookups use a string_view without building a string.
InflightSet& inflight_set() {
    static InflightSet set;  // created empty on first use
    return set;
}

}  // namespace

MvdanceResult<TaskRow> load_mvdance_task_row(sqlite::Database& db, std::string_view attempt_id) {
    auto statement = db.prepare(kLoadRow);
    if (!statement || !statement->bind_text(1, attempt_id)) return fail(MvdanceErrorCode::TaskStorageError);
    auto found = statement->step();
    if (!found) return fail(MvdanceErrorCode::TaskStorageError);
    // A step that works but yields no row means the id is unknown, which is kept apart from a
    // database failure.
    if (!*found) return fail(MvdanceErrorCode::TaskNotFound);
    std::string record_json;
    TaskRow row;
    // The two lease columns are read as optional because a save sets them to NULL.
    if (!sqlite::RowReader(*statement)
             .text(0, record_json)
             .text(1, row.process_owner)
             .optional_text(2, row.lease_token)
             .optional_integer(3, row.lease_expires_at)
             .finish())
        return fail(MvdanceErrorCode::TaskStorageError);
    auto record = decode_task_record_text(record_json);
    if (!record) return fail(MvdanceErrorCode::TaskStorageError);
    row.record = std::move(*record);
    return row;
}

MvdanceResult<std::vector<TaskRecord>> list_mvdance_task_records(sqlite::Database& db,
                                                                 const std::optional<std::string>& project_id) {
    auto statement = db.prepare(kListRecords);
    if (!statement || !statement->bind_optional_text(1, project_id)) return fail(MvdanceErrorCode::TaskStorageError);
    std::vector<TaskRecord> records;
    for (;;) {
        auto row = statement->step();
        if (!row) return fail(MvdanceErrorCode::TaskStorageError);
        if (!*row) break;
        auto text = statement->text(0);
        if (!text) return fail(MvdanceErrorCode::TaskStorageError);
        auto record = decode_task_record_text(*text);
        if (!record) return fail(MvdanceErrorCode::TaskStorageError);
        records.push_back(std::move(*record));
    }
    return records;
}

// Turns an encoder exception into an error result, so a caller inside a transaction rolls back by
// the ordinary failure path.
MvdanceResult<std::string> encode_task_record_for_store(const TaskRecord& record) {
    try {
        return encode_task_record_text(record);
    } catch (const std::exception&) {
        return fail(MvdanceErrorCode::TaskStorageError);
    }
}

MvdanceResult<void> save_mvdance_task_record(const sqlite::Writer& db, TaskRecord& record,
                                             std::int64_t expected_revision, std::int64_t now) {
    // Refuses the one revision for which adding 1 would overflow a signed 64-bit integer.
    if (expected_revision == std::numeric_limits<std::int64_t>::max())
        return fail(MvdanceErrorCode::InvalidTaskOperation);
    // Both fields are set before encoding so that the stored JSON agrees with the revision column.
    record.revision = expected_revision + 1;
    record.updated_at = now;
    auto text = encode_task_record_for_store(record);
    RETURN_IF_ERROR(text);
    auto statement = sqlite::prepare_write(db, kSaveRecord);
    if (!statement) return fail(MvdanceErrorCode::TaskStorageError);
    // The task id, state, closing time and revision are stored both in the JSON and in their own
    // columns, so they must be bound from the same record.
    const bool bound = statement->bind_text(1, *text) && statement->bind_optional_text(2, record.task_id) &&
                       statement->bind_text(3, record.local_state) &&
                       statement->bind_optional_integer(4, record.closed_at) &&
                       statement->bind_integer(5, record.revision) && statement->bind_text(6, record.attempt_id) &&
                       statement->bind_integer(7, expected_revision);
    if (!bound || !statement->run()) return fail(MvdanceErrorCode::TaskStorageError);
    // No changed row means the row is gone or its revision has moved. With 4 expected and 5
    // stored, the WHERE clause matches nothing and the caller gets a conflict.
    if (db.changes() != 1) return fail(MvdanceErrorCode::TaskConflict);
    // A failure here comes after the row was updated, so the caller's transaction has to roll back
    // to keep the row and its media references in step.
    if (!sync_mvdance_task_media_refs(db, record)) return fail(MvdanceErrorCode::TaskStorageError);
    return {};
}

std::optional<TaskLeaseHolder> mvdance_task_lease_holder(const shell::AppHandle& app) {
    auto own = storage::own_process_owner(app);
    auto data = storage::ensure_app_data_dir(app);
    if (!own || !data) return std::nullopt;
    std::filesystem::path dir = *data / storage::kOwnerLeaseFolder;
    // The closure owns copies of the folder and name, so it can outlive this call. Only the Gone
    // state counts as dead; any other answer leaves the lease standing.
    return TaskLeaseHolder{*own, [dir = std::move(dir), own = *own](std::string_view name) {
                               return storage::owner_state_in(dir, own, name) == storage::OwnerState::Gone;
                           }};
}

MvdanceResult<TaskLease> acquire_mvdance_task_lease(sqlite::Database& db, std::string_view attempt_id,
                                                    std::int64_t expected_revision, TaskLeaseKind kind,
                                                    std::int64_t now, std::int64_t length_millis,
                                                    const std::optional<TaskLeaseHolder>& holder) {
    // Accepts 1 to 300000 milliseconds; 0 and 300001 are both refused.
    if (length_millis < 1 || length_millis > kMaxLeaseMillis) return fail(MvdanceErrorCode::InvalidTaskOperation);
    std::int64_t expires_at = 0;
    // The builtin returns true when the sum does not fit, so no lease gets a wrapped end time.
    if (__builtin_add_overflow(now, length_millis, &expires_at)) return fail(MvdanceErrorCode::InvalidTaskOperation);
    // The live lease's holder is judged before the write transaction: its
    // lease file lies in a folder that may stall, and the store's writers
    // must not wait on it. The verdict holds only for the holder judged.
    std::optional<std::string> gone_holder;
    if (holder && holder->is_gone) {
        auto row = load_mvdance_task_row(db, attempt_id);
        RETURN_IF_ERROR(row);
        // A lease taken with no holder names nobody: it ends only with its time.
        const bool live = row->lease_expires_at && *row->lease_expires_at > now;
        // A lease under our own name is not put to the test, so this process cannot take over its
        // own live lease.
        if (live && !row->process_owner.empty() && row->process_owner != holder->name &&
            holder->is_gone(row->process_owner))
            gone_holder = std::move(row->process_owner);
    }
    return run_mvdance_immediate_transaction(db, [&](const sqlite::Writer& writer) -> MvdanceResult<TaskLease> {
        // Read again because the row may have changed since the check outside the transaction; the
        // earlier verdict applies only if the same owner is still named.
        auto row = load_mvdance_task_row(db, attempt_id);
        RETURN_IF_ERROR(row);
        TaskRecord& record = row->record;
        if (record.revision != expected_revision || record.closed_at) return fail(MvdanceErrorCode::TaskConflict);
        if (is_terminal(record.local_state)) return fail(MvdanceErrorCode::TaskConflict);
        // A lease whose end is now or earlier is gone, and so is one whose
        // holder died; its token is not looked at.
        const bool holder_gone = gone_holder && row->process_owner == *gone_holder;
        // With now at 1000, an end of 1000 counts as expired, while 1001 is a conflict unless the
        // holder is gone.
        if (row->lease_expires_at && *row->lease_expires_at > now && !holder_gone)
            return fail(MvdanceErrorCode::TaskConflict);
        if (!fits_lease_kind(record, kind)) return fail(MvdanceErrorCode::InvalidTaskOperation);
        // Must come before the token is written, since the save sets the lease columns to NULL.
        // The raised revision also invalidates the lease copy of an earlier holder.
        RETURN_IF_ERROR(save_mvdance_task_record(writer, record, expected_revision, now));
        std::string token;
        // An exception here becomes an error result, and the transaction then undoes the save
        // above.
        try {
            token = base::new_uuid_v4();
        } catch (const std::exception&) {
            return fail(MvdanceErrorCode::TaskStorageError);
        }
        auto statement = sqlite::prepare_write(writer, kWriteLease);
        if (!statement || !statement->bind_text(1, token) || !statement->bind_integer(2, expires_at) ||
            !statement->bind_text(3, record.attempt_id) ||
            !statement->bind_text(4, holder ? std::string_view(holder->name) : std::string_view("")) ||
            !statement->run())
            return fail(MvdanceErrorCode::TaskStorageError);
        // The record handed out carries the raised revision, which read_mvdance_task_for_lease
        // later compares with the row.
        return TaskLease{std::move(record), std::move(token), expires_at, kind};
    });
}

MvdanceResult<void> extend_mvdance_task_lease(sqlite::Database& db, TaskLease& lease, std::int64_t now,
                                              std::int64_t length_millis) {
    if (length_millis < 1 || length_millis > kMaxLeaseMillis) return fail(MvdanceErrorCode::InvalidTaskOperation);
    std::int64_t expires_at = 0;
    if (__builtin_add_overflow(now, length_millis, &expires_at)) return fail(MvdanceErrorCode::InvalidTaskOperation);
    return run_mvdance_immediate_transaction(db, [&](const sqlite::Writer& writer) -> MvdanceResult<void> {
        // Checked inside the write transaction, so no other writer can take the lease between the
        // check and the update.
        RETURN_IF_ERROR(read_mvdance_task_for_lease(db, lease, now));
        // An extension never shortens a lease. With an end of 400000, now at 50000 and a length of
        // 300000, the new end would be 350000, so the call succeeds without writing.
        if (expires_at <= lease.expires_at) return {};
        auto statement = sqlite::prepare_write(writer, kExtendLease);
        if (!statement || !statement->bind_integer(1, expires_at) ||
            !statement->bind_text(2, lease.record.attempt_id) || !statement->bind_text(3, lease.token) ||
            !statement->run() || db.changes() != 1)
            return fail(MvdanceErrorCode::TaskStorageError);
        // The caller's copy has to follow the row, because the lease check demands that both ends
        // be equal.
        lease.expires_at = expires_at;
        return {};
    });
}

MvdanceResult<TaskRecord> read_mvdance_task_for_lease(sqlite::Database& db, const TaskLease& lease, std::int64_t now) {
    auto row = load_mvdance_task_row(db, lease.record.attempt_id);
    RETURN_IF_ERROR(row);
    const TaskRecord& record = row->record;
    // A save by anyone breaks several of these conditions at once: the revision moves and the
    // token and end become NULL, which equal no held value.
    const bool held = record.revision == lease.record.revision && !record.closed_at &&
                      !is_terminal(record.local_state) && row->lease_token == lease.token &&
                      row->lease_expires_at.has_value() && lease.expires_at > now &&
                      *row->lease_expires_at == lease.expires_at;
    if (!held) return fail(MvdanceErrorCode::TaskConflict);
    return std::move(row->record);
}

std::int64_t unix_millis_saturating(std::chrono::system_clock::time_point time) {
    using namespace std::chrono;
    const auto since = time.time_since_epoch();
    if (since < system_clock::duration::zero()) return 0;
    // Whole seconds and the remainder are converted separately, so the multiplication can be
    // range-checked first. For 1.234567890 s this gives 1 * 1000 + 234 = 1234.
    const auto seconds = duration_cast<std::chrono::seconds>(since);
    const auto sub_nanos = duration_cast<nanoseconds>(since - seconds).count();
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    const auto whole = static_cast<std::uint64_t>(seconds.count());
    // Tested before multiplying, so the product below stays within unsigned 64 bits.
    if (whole > static_cast<std::uint64_t>(kMax) / 1000) return kMax;
    const std::uint64_t millis = whole * 1000 + static_cast<std::uint64_t>(sub_nanos / 1'000'000);
    // Still needed after the first test: 9223372036854775 s passes it, yet with 999 ms added the
    // total is 9223372036854775999, above the signed maximum of 9223372036854775807.
    if (millis >= static_cast<std::uint64_t>(kMax)) return kMax;
    return static_cast<std::int64_t>(millis);
}

std::int64_t current_unix_millis() {
    return unix_millis_saturating(std::chrono::system_clock::now());
}

const std::string& current_process_owner() {
    static base::Lazy<std::string> owner([] { return base::new_uuid_v4(); });
    return owner.get();
}

std::string mvdance_submission_owner(const shell::AppHandle& app) {
    auto own = storage::own_process_owner(app);
    return own ? std::move(*own) : current_process_owner();
}

InflightSubmissionGuard::~InflightSubmissionGuard() {
    // A moved-from guard has no id and must leave before locking. Registration destroys such a
    // guard while it still holds the set's lock, and removing the id there would also undo the
    // registration just made.
    if (!attempt_id_) return;
    // A lock marked failed keeps its set as it is; nothing to report here.
    auto set = inflight_set().lock();
    if (!set) return;
    if (auto found = (*set)->find(*attempt_id_); found != (*set)->end()) (*set)->erase(found);
}

MvdanceResult<InflightSubmissionGuard> register_inflight_mvdance_submission(std::string_view attempt_id) {
    auto set = inflight_set().lock();
    if (!set) return fail(MvdanceErrorCode::TaskStorageError);
    // The insert doubles as the duplicate test, so two threads registering the same id cannot both
    // succeed.
    if (!(*set)->emplace(attempt_id).second) return fail(MvdanceErrorCode::TaskConflict);
    return InflightSubmissionGuard(std::string(attempt_id));
}

// Answers for this process only, as the set lives in memory; submissions made by other processes
// do not show up here.
MvdanceResult<bool> is_mvdance_submission_inflight(std::string_view attempt_id) {
    auto set = inflight_set().lock();
    if (!set) return fail(MvdanceErrorCode::TaskStorageError);
    return (*set)->contains(attempt_id);
}

namespace inflight_detail {
void run_while_holding_inflight_lock(void (*action)()) {
    // The local keeps the lock until after the action has returned or thrown; if the lock cannot
    // be had, the action is not run.
    auto set = inflight_set().lock();
    if (!set) return;
    action();
}
}  // namespace inflight_detail

}  // namespace quorvane::video::mvdance
