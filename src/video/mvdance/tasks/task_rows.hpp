#pragma once
// The row layer of the video task store: reading one row, listing records,
// saving a record back under its revision check, the per-operation leases,
// the store's clock, this process's owner identity and the set of
// submissions in flight here. A save always clears the lease columns, so a
// lease never survives a change of its record.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "project/writer_gate.hpp"
#include "shell/shell.hpp"
#include "sqlite/sqlite.hpp"
#include "sqlite/statements.hpp"
#include "video/mvdance/mvdance_error.hpp"
#include "video/mvdance/tasks/task_record.hpp"

namespace quorvane::video::mvdance {

struct TaskRow {
    TaskRecord record;
    std::string process_owner;
    std::optional<std::string> lease_token;
    std::optional<std::int64_t> lease_expires_at;
};

enum class TaskLeaseKind : std::uint8_t { Query = 0, Download = 1, Link = 2 };

inline constexpr std::int64_t kQueryLeaseMillis = 90'000;
inline constexpr std::int64_t kDownloadLeaseMillis = 300'000;
inline constexpr std::int64_t kLinkLeaseMillis = 90'000;
inline constexpr std::int64_t kMaxLeaseMillis = 300'000;

// What an operation holds while it waits on the video service.
struct TaskLease {
    TaskRecord record;  // as saved when the lease was taken
    std::string token;
    std::int64_t expires_at = 0;
    TaskLeaseKind kind = TaskLeaseKind::Query;
};

// Runs inside the caller's transaction, if any.
MvdanceResult<TaskRow> load_mvdance_task_row(sqlite::Database& db, std::string_view attempt_id);

// Newest `createdAt` first, ties by attempt id; all projects when none given.
// Any failure (a record that no longer decodes included) is
// `task_storage_error`, never a partial list.
MvdanceResult<std::vector<TaskRecord>> list_mvdance_task_records(sqlite::Database& db,
                                                                 const std::optional<std::string>& project_id);

// The record's stored text; an encoding failure is `task_storage_error`.
MvdanceResult<std::string> encode_task_record_for_store(const TaskRecord& record);

// Writes `record` with revision expected + 1 and `updatedAt` now (both left in
// the record even when a later step fails), only while the row still has the
// expected revision; then replaces its media reference rows. Runs inside the
// caller's transaction.
MvdanceResult<void> save_mvdance_task_record(const sqlite::Writer& db, TaskRecord& record,
                                             std::int64_t expected_revision, std::int64_t now);

// Who takes a lease: its name goes into the row's `process_owner`, and a
// lease held under a name whose process `is_gone` is free before its end, so
// a killed process does not keep its task from the next one for minutes.
struct TaskLeaseHolder {
    std::string name;
    std::function<bool(std::string_view name)> is_gone;
};

// This process as a lease holder, judged by the data folder's owner leases
// (a lock the kernel frees when its process dies); none when they cannot be
// taken, and leases then end only at their end.
std::optional<TaskLeaseHolder> mvdance_task_lease_holder(const shell::AppHandle& app);

// One immediate transaction: checks the task may be leased for `kind`, saves
// it (revision + 1) and writes a fresh token with its end, now + length, and
// the holder's name (empty with no holder: such a lease ends only with its
// time, whoever held the task before).
MvdanceResult<TaskLease> acquire_mvdance_task_lease(sqlite::Database& db, std::string_view attempt_id,
                                                    std::int64_t expected_revision, TaskLeaseKind kind,
                                                    std::int64_t now, std::int64_t length_millis,
                                                    const std::optional<TaskLeaseHolder>& holder = std::nullopt);

// Moves the end of a lease that still holds (as read_mvdance_task_for_lease
// judges it) to now + length, in one immediate transaction: a long transfer
// keeps its task while it moves. `task_conflict` once the lease is lost.
MvdanceResult<void> extend_mvdance_task_lease(sqlite::Database& db, TaskLease& lease, std::int64_t now,
                                              std::int64_t length_millis);

// The current record while `lease` still holds (same token, end and revision,
// not closed, not terminal, end strictly after now); else `task_conflict`.
MvdanceResult<TaskRecord> read_mvdance_task_for_lease(sqlite::Database& db, const TaskLease& lease, std::int64_t now);

// Milliseconds since the Unix epoch: 0 before it, saturating at the largest
// signed 64-bit value.
std::int64_t current_unix_millis();
std::int64_t unix_millis_saturating(std::chrono::system_clock::time_point time);

// A random identity made on first use and kept for the life of the process.
const std::string& current_process_owner();
// The owner a submission's row names: this process's lease on the data
// folder, so another process can tell a live submission from one whose
// process died; the identity above when no lease can be taken.
std::string mvdance_submission_owner(const shell::AppHandle& app);

// Keeps an attempt id in this process's in-flight set while it lives.
class InflightSubmissionGuard {
public:
    explicit InflightSubmissionGuard(std::string attempt_id) : attempt_id_(std::move(attempt_id)) {}
    InflightSubmissionGuard(InflightSubmissionGuard&& other) noexcept : attempt_id_(std::move(other.attempt_id_)) {
        other.attempt_id_.reset();
    }
    InflightSubmissionGuard& operator=(InflightSubmissionGuard&&) = delete;
    InflightSubmissionGuard(const InflightSubmissionGuard&) = delete;
    ~InflightSubmissionGuard();

    const std::string& attempt_id() const { return *attempt_id_; }

private:
    std::optional<std::string> attempt_id_;
};

// `task_conflict` while the id is already registered; `task_storage_error`
// once the set's lock was marked failed (it stays so).
MvdanceResult<InflightSubmissionGuard> register_inflight_mvdance_submission(std::string_view attempt_id);
MvdanceResult<bool> is_mvdance_submission_inflight(std::string_view attempt_id);

namespace inflight_detail {
// Test seam: runs `action` while holding the set's lock, so a test can show
// that a holder that throws leaves the lock marked failed.
void run_while_holding_inflight_lock(void (*action)());
}  // namespace inflight_detail

// Runs the immediate transaction `body(writer)` (returning MvdanceResult<T>),
// its writes through the writer the gate gives: a failing begin or commit is
// `task_storage_error`, and every failure rolls back while the connection is
// still inside the transaction.
template <class Body>
auto run_mvdance_immediate_transaction(sqlite::Database& db, Body&& body)
    -> std::invoke_result_t<Body&, const sqlite::Writer&> {
    // Our own writers of the file queue here first, so a burst of task
    // changes waits its turn instead of failing with "database is locked".
    const project::WriterLease lease = project::enter_writer_gate(db);
    if (lease.refusal() || !db.execute("BEGIN IMMEDIATE")) return std::unexpected(mvdance_task_storage_error());
    auto roll_back = [&db] {
        if (db.in_transaction()) (void)db.execute("ROLLBACK");
    };
    std::optional<std::invoke_result_t<Body&, const sqlite::Writer&>> result;
    try {
        result.emplace(body(lease.writer(db)));
    } catch (...) {
        roll_back();
        throw;
    }
    if (!*result) {
        roll_back();
        return std::move(*result);
    }
    if (!db.execute("COMMIT")) {
        roll_back();
        return std::unexpected(mvdance_task_storage_error());
    }
    return std::move(*result);
}

}  // namespace quorvane::video::mvdance
