/*
 * Exercises the operations on stored tasks: pausing, closing, binding, leasing, linking and
 * applying results. Most tests put a task into a state through the fixture, run an operation on
 * their own connection and compare both the answer and the row read back. The revision ties the
 * steps together: a lease is asked for at an expected revision, and the lease it returns is then
 * needed to read, extend, apply or link. Most times are passed in as plain numbers, so the ends of
 * leases can be tested to the millisecond. The list of running submissions and the clock are
 * tested without a database.
 */
#include <limits>
#include <regex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "storage/process_owner.hpp"
#include "support/temp_dir.hpp"
#include "task_db_util.hpp"
#include "task_store_fixture.hpp"
#include "video/mvdance/tasks/task_rows.hpp"
#include "video/mvdance/tasks/task_submission.hpp"
#include "video/mvdance/tasks/task_transitions.hpp"

namespace quorvane::video::mvdance {
namespace {

using test_util::side_by_side;
using test_util::TaskStoreFixture;

// The edit runs after the state is set, so it sees the finished patch and may change any field of
// it. An empty function is skipped.
TaskRecordPatch patch_of(std::string state, const std::function<void(TaskRecordPatch&)>& edit = {}) {
    TaskRecordPatch patch;
    patch.local_state = std::move(state);
    if (edit) edit(patch);
    return patch;
}

// "unchanged" (nothing saved), "saved <state>" (revision + 1), "leased", or an error code.
template <class T>
std::string outcome_of(const MvdanceResult<T>& outcome, const TaskRecord& before) {
    if (!outcome) return outcome.error().code;
    // Chosen at compile time because the two results differ in shape: a lease carries its revision
    // inside its record, so the other branch is not meant for it.
    if constexpr (std::is_same_v<T, TaskLease>) {
        return "leased";
    } else {
        if (outcome->revision == before.revision) return "unchanged";
        // A save that skips a revision is reported here, even when the state in the returned text
        // is as expected.
        EXPECT_EQ(outcome->revision, before.revision + 1);
        return "saved " + outcome->local_state;
    }
}

// Takes the database helpers from the fixture by inheritance. The project added in SetUp is the
// one that `insert` uses by default.
class TaskStoreTest : public ::testing::Test, public TaskStoreFixture {
protected:
    void SetUp() override { add_project("p1"); }

    // A task in `state`; a task id for every state a service answer leads to.
    TaskRecord task_in(const std::string& attempt, std::string_view state) {
        // The insert gives revision 1 and the edit below saves revision 2, so a task in
        // "submitting" is at 1 and one in any other state at 2.
        insert(attempt);
        if (state == "submitting") return load(attempt);
        return put(attempt, [&](TaskRecord& r) {
            // "closed" is a name of this test, not a stored state: it stands for an unknown
            // submission with a closing time.
            const bool closed = state == "closed";
            r.local_state = closed ? "submission_unknown" : std::string(state);
            // Attempt "q" gets "task-q". The unknown and closed ones go without, since they stand
            // for submissions whose task id never became known.
            if (!closed && state != "submission_unknown") r.task_id = "task-" + attempt;
            if (closed) r.closed_at = 1500;
            if (state == "completed") r.video_url = "sb://storage/v.mp4";
        });
    }
};

TEST_F(TaskStoreTest, EachOperationInEachState) {
    // The node names no attempt, so the task of every row may bind it.
    add_result_node("p1", "result-2", R"({"id":"result-2","data":{}})");
    struct Row {
        std::string_view state;
        std::string pause, close, bind, mark, query, download, link;
    };
    // The first means that the state does not permit the operation; the second that the task is
    // finished, closed or has moved on since the caller saw it.
    const std::string inv = "invalid_task_operation", conflict = "task_conflict";
    // Read a row as seven separate trials. "acquiring_result", for example, can be paused and
    // saved as "waiting_paused", cannot be closed, and gives out query and download leases but no
    // link lease. A link lease is given only to an unknown submission that is still open, and
    // marking the history works only on a completed task.
    const std::vector<Row> rows{
        {"closed", "unchanged", conflict, conflict, inv, conflict, conflict, conflict},
        {"submitting", inv, inv, "saved submitting", inv, inv, inv, inv},
        {"submission_unknown", "saved submission_unknown", "saved submission_unknown", "saved submission_unknown", inv,
         inv, inv, "leased"},
        {"queued", "saved waiting_paused", inv, "saved queued", inv, "leased", inv, inv},
        {"in_progress", "saved waiting_paused", inv, "saved in_progress", inv, "leased", inv, inv},
        {"unknown", "saved waiting_paused", inv, "saved unknown", inv, "leased", inv, inv},
        {"acquiring_result", "saved waiting_paused", inv, "saved acquiring_result", inv, "leased", "leased", inv},
        {"waiting_paused", "saved waiting_paused", inv, "saved waiting_paused", inv, "leased", "leased", inv},
        {"completed", "unchanged", inv, "saved completed", "saved completed", conflict, conflict, conflict},
        {"failed", "unchanged", inv, "saved failed", inv, conflict, conflict, conflict},
    };
    int n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.state));
        // Each trial gets a task of its own, so one operation cannot change the state the next one
        // meets. Ten rows of seven trials use "t1" to "t70", and each has its own source node,
        // which keeps the open ones from blocking one another.
        auto fresh = [&] { return task_in("t" + std::to_string(++n), row.state); };
        auto db = open();
        // The operation is a generic parameter because the trials return two different result
        // types, a record or a lease.
        auto check = [&](const std::string& expected, auto run) {
            const TaskRecord before = fresh();
            const auto outcome = run(before);
            EXPECT_EQ(outcome_of(outcome, before), expected);
            // Read back over another connection, so the comparison is with what was stored and not
            // with the record in the answer.
            const TaskRecord after = load(before.attempt_id);
            // Refused or unchanged: the row is exactly as before.
            if (!outcome || outcome_of(outcome, before) == "unchanged") {
                EXPECT_EQ(after, before);
            }
        };
        check(row.pause, [&](const TaskRecord& r) { return pause_mvdance_task_record(db, r.attempt_id, 5000); });
        check(row.close,
              [&](const TaskRecord& r) { return close_mvdance_unknown_record(db, r.attempt_id, r.revision, 5000); });
        check(row.bind,
              [&](const TaskRecord& r) { return bind_mvdance_result_node_record(db, r.attempt_id, "result-2", 5000); });
        check(row.mark,
              [&](const TaskRecord& r) { return mark_mvdance_history_registered_record(db, r.attempt_id, 5000); });
        const std::pair<TaskLeaseKind, const std::string*> leases[] = {{TaskLeaseKind::Query, &row.query},
                                                                       {TaskLeaseKind::Download, &row.download},
                                                                       {TaskLeaseKind::Link, &row.link}};
        for (const auto& [kind, expected] : leases) {
            check(*expected, [&](const TaskRecord& r) {
                // The revision passed is the one just read, so a conflict in this table comes from
                // the task's state and not from a stale revision.
                return acquire_mvdance_task_lease(db, r.attempt_id, r.revision, kind, 5000, 90'000);
            });
        }
    }
}

TEST_F(TaskStoreTest, RepeatedChangesAndTheirFields) {
    auto queued = task_in("q", "queued");
    auto db = open();
    auto paused = pause_mvdance_task_record(db, "q", 6000);
    ASSERT_TRUE(paused);
    EXPECT_EQ(paused->updated_at, 6000);
    auto again = pause_mvdance_task_record(db, "q", 7000);
    ASSERT_TRUE(again);
    // Pausing a paused task is saved again each time: from revision 2 the two calls lead to 4.
    EXPECT_EQ(again->revision, queued.revision + 2);
    EXPECT_EQ(again->local_state, "waiting_paused");

    auto done = task_in("c", "completed");
    auto marked = mark_mvdance_history_registered_record(db, "c", 6000);
    ASSERT_TRUE(marked);
    EXPECT_TRUE(marked->history_registered);
    auto remarked = mark_mvdance_history_registered_record(db, "c", 7000);
    ASSERT_TRUE(remarked);
    // Marking is different: the second call returns the identical record, with the update time
    // still 6000, so nothing was saved.
    EXPECT_EQ(*remarked, *marked);

    auto unknown = task_in("u", "submission_unknown");
    // The state would allow closing, so only the outdated revision can be the reason for this
    // refusal.
    auto stale = close_mvdance_unknown_record(db, "u", unknown.revision - 1, 6000);
    EXPECT_EQ(stale.error().code, "task_conflict");
    auto closed = close_mvdance_unknown_record(db, "u", unknown.revision, 6000);
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->closed_at, 6000);
    // The revision is current this time; the attempt is refused because it is closed already.
    EXPECT_EQ(close_mvdance_unknown_record(db, "u", closed->revision, 7000).error().code, "task_conflict");
    // The closed attempt no longer blocks its source node.
    EXPECT_NO_THROW(insert("u2", "p1", unknown.source_node_id));
    // The closing time has to reach the column as well as the record, because the index that
    // blocks a source node looks at the column.
    EXPECT_EQ(test_util::query_rows(db, "SELECT closed_at FROM mvdance_video_tasks WHERE attempt_id='u'"),
              (test_util::Rows{{"6000"}}));
}

TEST_F(TaskStoreTest, BindChecksTheNode) {
    add_result_node("p1", "mine", R"({"data":{"attemptId":"b"}})");
    add_result_node("p1", "empty-id", R"({"data":{"attemptId":""}})");
    add_result_node("p1", "other", R"({"data":{"attemptId":"someone-else"}})");
    // Cut off in the middle. A node that cannot be read is reported as a storage error, apart from
    // the refusals for a node that reads well but does not fit.
    add_result_node("p1", "broken", R"({"data":)");
    add_result_node("p1", "image", R"({})", "imageNode");
    // The node exists, but in another project than the task, and must count as not found there.
    add_project("p2");
    add_result_node("p2", "foreign", R"({})");
    task_in("b", "queued");
    auto db = open();
    // The order matters for the first two: "empty-id" is bound while "mine" is already set, which
    // shows that a later binding replaces the earlier one. An empty attempt id in a node counts as
    // no owner.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"mine", ""},
        {"empty-id", ""},
        {"other", "invalid_task_operation"},
        {"broken", "task_storage_error"},
        {"image", "invalid_task_operation"},
        {"foreign", "invalid_task_operation"},
        {"missing", "invalid_task_operation"},
    };
    for (const auto& [node, expected] : cases) {
        auto bound = bind_mvdance_result_node_record(db, "b", node, 6000);
        EXPECT_EQ(bound ? "" : bound.error().code, expected) << node;
        if (bound) {
            EXPECT_EQ(bound->result_node_id, node);
        }
    }
}

TEST_F(TaskStoreTest, MergeRules) {
    // The merge works on a record in memory, so the changes below are never stored. They prepare a
    // field that must stay, one that must be cleared and a video to fall back on.
    TaskRecord base = task_in("m", "queued");
    base.submission_request_id = "sub-1";
    base.last_error = TaskError{"x", "y", std::nullopt, std::nullopt};
    base.video_url = "keep.mp4";
    struct Case {
        std::string name;
        TaskRecordPatch patch;
        std::string error;  // empty: accepted
    };
    // The blank id includes an ideographic space, so a test for ASCII blanks alone would let it
    // through. An empty video address is refused even though a stored one exists, whereas a patch
    // without the field leaves the stored one in use.
    const std::vector<Case> cases{
        {"submitting refused", patch_of("submitting"), "invalid_task_operation"},
        {"other state refused", patch_of("paused"), "invalid_task_operation"},
        {"blank task id", patch_of("queued", [](auto& p) { p.task_id = " \u3000"; }), "invalid_task_operation"},
        {"task id with a trailing blank", patch_of("queued", [](auto& p) { p.task_id = "task-m "; }),
         "invalid_task_operation"},
        {"completed with an empty video", patch_of("completed", [](auto& p) { p.video_url = ""; }),
         "invalid_task_operation"},
        {"completed keeps the stored video", patch_of("completed"), ""},
        {"plain", patch_of("in_progress", [](auto& p) { p.progress = 0.5; }), ""},
    };
    for (const auto& c : cases) {
        // Each case works on a copy, or an accepted patch would change the starting point of the
        // next.
        TaskRecord record = base;
        auto merged = merge_mvdance_task_patch(record, c.patch);
        EXPECT_EQ(merged ? "" : merged.error().code, c.error) << c.name;
    }
    TaskRecord bare = base;
    // Without a stored video and without one in the patch a task cannot be completed, which shows
    // that the accepted case above rested on "keep.mp4".
    bare.video_url.reset();
    EXPECT_EQ(merge_mvdance_task_patch(bare, patch_of("completed")).error().code, "invalid_task_operation");
    TaskRecord record = base;
    ASSERT_TRUE(
        merge_mvdance_task_patch(record, patch_of("in_progress", [](auto& p) { p.submission_request_id = "sub-2"; })));
    // The first request id stays, although the patch brings another.
    EXPECT_EQ(record.submission_request_id, "sub-1");
    // The patch has no error, and that clears the stored one; a missing video address, in
    // contrast, leaves the stored value alone.
    EXPECT_EQ(record.last_error, std::nullopt);
    EXPECT_EQ(record.video_url, "keep.mp4");
    EXPECT_EQ(record.local_state, "in_progress");
}

TEST_F(TaskStoreTest, LeaseLengthsEndsAndReReads) {
    const TaskRecord task = task_in("l", "queued");
    auto db = open();
    // The permitted lengths run from 1 to 300'000 milliseconds. These values lie just outside or
    // below zero; both limits themselves are accepted further down.
    for (std::int64_t length : {0, 300'001, -1})
        EXPECT_EQ(acquire_mvdance_task_lease(db, "l", task.revision, TaskLeaseKind::Query, 1, length).error().code,
                  "invalid_task_operation");
    // Now plus length would exceed the integer range here. The request has to be refused, since a
    // wrapped sum would give an end in the past.
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    EXPECT_EQ(acquire_mvdance_task_lease(db, "l", task.revision, TaskLeaseKind::Query, kMax, 1).error().code,
              "invalid_task_operation");

    auto lease = acquire_mvdance_task_lease(db, "l", task.revision, TaskLeaseKind::Query, 10'000, 300'000);
    ASSERT_TRUE(lease);
    EXPECT_EQ(lease->record.revision, task.revision + 1);
    EXPECT_EQ(lease->expires_at, 310'000);
    EXPECT_EQ(lease->token.size(), 36u);
    // The end is exclusive: a lease ending at 310'000 still holds at 309'999 and no longer at
    // 310'000.
    EXPECT_TRUE(read_mvdance_task_for_lease(db, *lease, 309'999));
    EXPECT_EQ(read_mvdance_task_for_lease(db, *lease, 310'000).error().code, "task_conflict");

    // A live lease refuses a second one; one that ends exactly now is gone.
    const auto revision = lease->record.revision;
    // A refused attempt saves nothing, so the same expected revision still fits for the takeover
    // one millisecond later.
    EXPECT_EQ(acquire_mvdance_task_lease(db, "l", revision, TaskLeaseKind::Query, 309'999, 1).error().code,
              "task_conflict");
    auto next = acquire_mvdance_task_lease(db, "l", revision, TaskLeaseKind::Query, 310'000, 1);
    ASSERT_TRUE(next);
    // The first holder lost its lease: its result is refused and nothing is written.
    EXPECT_EQ(apply_mvdance_task_result(db, *lease, patch_of("in_progress"), 310'000).error().code, "task_conflict");
    // Compares the whole record, so a partial write by the former holder would show in any field.
    EXPECT_EQ(load("l"), next->record);
}

// Holders judged by real owner leases: the one that took the lease dies
// (its lock is freed) or lives on.
TEST_F(TaskStoreTest, ALeaseOfAGoneHolderIsFreeBeforeItsEnd) {
    test::TempDir owners("mvdance-owners");
    // A holder is a name together with a test for whether another named owner is gone. The test
    // copies folder and name, so it does not depend on the lease object, which may be released
    // while the holder is in use.
    auto holder_in = [&](const storage::OwnerLease& own) {
        return TaskLeaseHolder{own.name(), [dir = owners.path(), name = own.name()](std::string_view other) {
                                   return storage::owner_state_in(dir, name, other) == storage::OwnerState::Gone;
                               }};
    };
    auto me = storage::OwnerLease::take(owners.path());
    ASSERT_TRUE(me);
    const TaskLeaseHolder mine = holder_in(*me);
    for (const bool dies : {true, false}) {
        SCOPED_TRACE(dies ? "holder died" : "holder lives");
        const std::string attempt = dies ? "dead" : "alive";
        const TaskRecord task = task_in(attempt, "acquiring_result");
        auto db = open();
        // Kept in an optional so that the lease can be released in the middle of the test, which
        // stands for the death of its process.
        std::optional<storage::OwnerLease> other(storage::OwnerLease::take(owners.path()).value());
        auto first = acquire_mvdance_task_lease(db, attempt, task.revision, TaskLeaseKind::Download, 1000, 300'000,
                                                holder_in(*other));
        ASSERT_TRUE(first);
        // Taking a lease replaces the inserting process's name by the holder's, and that stored
        // name is what a later caller judges.
        EXPECT_EQ(test_util::query_rows(
                      db, "SELECT process_owner FROM mvdance_video_tasks WHERE attempt_id='" + attempt + "'"),
                  (test_util::Rows{{other->name()}}));
        if (dies) other.reset();
        // The first lease runs until 301'000, so at 2000 time cannot have freed it; only the
        // holder's death makes the difference.
        auto second = acquire_mvdance_task_lease(db, attempt, first->record.revision, TaskLeaseKind::Download, 2000,
                                                 300'000, mine);
        if (dies) {
            ASSERT_TRUE(second);
            // The dead holder's lease no longer lets it write.
            EXPECT_EQ(apply_mvdance_task_result(db, *first, patch_of("in_progress"), 2001).error().code,
                      "task_conflict");
        } else {
            // A live holder keeps its lease to the end, whoever asks.
            EXPECT_EQ(second.error().code, "task_conflict");
        }
    }
    // Our own live lease is never judged gone.
    const TaskRecord task = task_in("own", "acquiring_result");
    auto db = open();
    auto first = acquire_mvdance_task_lease(db, "own", task.revision, TaskLeaseKind::Download, 1000, 300'000, mine);
    ASSERT_TRUE(first);
    // The same holder asking again is refused like a stranger: a lease is not re-entrant, and more
    // time has to come from extending it.
    EXPECT_EQ(
        acquire_mvdance_task_lease(db, "own", first->record.revision, TaskLeaseKind::Download, 2000, 300'000, mine)
            .error()
            .code,
        "task_conflict");
}

// A lease taken with no holder (the owners' folder did not answer) names
// nobody: the name the row held before, a dead holder's or the submitting
// process's (which never has a lease file), must not make it look free.
TEST_F(TaskStoreTest, ALeaseTakenWithNoHolderEndsOnlyWithItsTime) {
    test::TempDir owners("mvdance-owners");
    auto holder_in = [&](const storage::OwnerLease& own) {
        return TaskLeaseHolder{own.name(), [dir = owners.path(), name = own.name()](std::string_view other) {
                                   return storage::owner_state_in(dir, name, other) == storage::OwnerState::Gone;
                               }};
    };
    auto me = storage::OwnerLease::take(owners.path());
    ASSERT_TRUE(me);
    const TaskLeaseHolder mine = holder_in(*me);
    // The two rounds differ in the name left in the row: that of a holder which has died, or that
    // of the process which inserted the task.
    for (const bool dead_holder_first : {true, false}) {
        SCOPED_TRACE(dead_holder_first ? "after a dead holder's lease" : "with the submission's owner");
        const std::string attempt = dead_holder_first ? "after-dead" : "submitted";
        TaskRecord task = task_in(attempt, "acquiring_result");
        auto db = open();
        std::int64_t now = 1000;
        if (dead_holder_first) {
            std::optional<storage::OwnerLease> dead(storage::OwnerLease::take(owners.path()).value());
            // This lease ends at 2000 and the clock then moves to 3000, so it is out of the way by
            // both rules while its holder's name is still in the row.
            auto ended = acquire_mvdance_task_lease(db, attempt, task.revision, TaskLeaseKind::Download, now, 1000,
                                                    holder_in(*dead));
            ASSERT_TRUE(ended);
            task = ended->record;
            dead.reset();
            now += 2000;  // its lease ran out too
        }
        auto taken =
            acquire_mvdance_task_lease(db, attempt, task.revision, TaskLeaseKind::Download, now, 300'000, std::nullopt);
        ASSERT_TRUE(taken);
        // The empty name has to overwrite the old one; a name left standing would belong to the
        // earlier holder and not to this lease.
        EXPECT_EQ(test_util::query_rows(
                      db, "SELECT process_owner FROM mvdance_video_tasks WHERE attempt_id='" + attempt + "'"),
                  (test_util::Rows{{""}}));
        // One millisecond into the new lease, the asking holder can test for gone owners. It would
        // find the old name gone and take the lease, had that name been kept.
        EXPECT_EQ(acquire_mvdance_task_lease(db, attempt, taken->record.revision, TaskLeaseKind::Download, now + 1,
                                             300'000, mine)
                      .error()
                      .code,
                  "task_conflict");
    }
}

// The holder is judged (a lease file opened and locked in a folder that may
// stall) while no write transaction holds the task store.
TEST_F(TaskStoreTest, TheHolderIsJudgedOutsideTheWriteTransaction) {
    const TaskRecord task = task_in("x", "acquiring_result");
    auto db = open();
    // This holder brings no test for others, which is enough here because the task has no earlier
    // lease to judge.
    auto first = acquire_mvdance_task_lease(db, "x", task.revision, TaskLeaseKind::Download, 1000, 300'000,
                                            TaskLeaseHolder{"11111111-1111-4111-8111-111111111111", {}});
    ASSERT_TRUE(first);
    int judged = 0;
    bool store_free = false;
    // Runs in the middle of the acquisition and tries to take the write lock over a second
    // connection. That works only while no other connection holds it, and without a waiting time a
    // held lock shows at once. The ROLLBACK gives the lock back before the acquisition goes on,
    // and the answer "gone" lets it succeed.
    const TaskLeaseHolder judging{"22222222-2222-4222-8222-222222222222", [&](std::string_view) {
                                      ++judged;
                                      auto other = open();
                                      store_free = other.set_busy_timeout(0) && other.execute("BEGIN IMMEDIATE");
                                      if (store_free) (void)other.execute("ROLLBACK");
                                      return true;
                                  }};
    auto second =
        acquire_mvdance_task_lease(db, "x", first->record.revision, TaskLeaseKind::Download, 2000, 300'000, judging);
    ASSERT_TRUE(second) << second.error().code;
    // One judgement is enough for an acquisition, so a folder that stalls is not asked twice.
    EXPECT_EQ(judged, 1);
    EXPECT_TRUE(store_free);
}

TEST_F(TaskStoreTest, AHeldLeaseIsExtendedALostOneIsNot) {
    const TaskRecord task = task_in("x", "acquiring_result");
    auto db = open();
    auto lease = acquire_mvdance_task_lease(db, "x", task.revision, TaskLeaseKind::Download, 1000, 300'000);
    ASSERT_TRUE(lease);
    // The new end counts from the moment of the call: 250'000 plus 300'000 gives 550'000, not the
    // old end of 301'000 plus the length. The caller's lease object is updated in place.
    ASSERT_TRUE(extend_mvdance_task_lease(db, *lease, 250'000, 300'000));
    EXPECT_EQ(lease->expires_at, 550'000);
    // Past the first end the lease holds and its result is taken.
    EXPECT_TRUE(read_mvdance_task_for_lease(db, *lease, 400'000));
    // The lease's copy of the revision stays in step with the row, so the acquisition below can
    // use it as its expected revision.
    EXPECT_EQ(lease->record.revision, load("x").revision);
    // Once its end passed, it cannot be brought back.
    EXPECT_EQ(extend_mvdance_task_lease(db, *lease, 550'000, 300'000).error().code, "task_conflict");
    auto taken = acquire_mvdance_task_lease(db, "x", lease->record.revision, TaskLeaseKind::Download, 550'000, 1);
    ASSERT_TRUE(taken);
    // Refused now for a second reason as well, since another lease stands in the row.
    EXPECT_EQ(extend_mvdance_task_lease(db, *lease, 550'000, 300'000).error().code, "task_conflict");
    EXPECT_EQ(apply_mvdance_task_result(db, *lease, patch_of("in_progress"), 550'001).error().code, "task_conflict");
}

TEST_F(TaskStoreTest, SavesAtTheLargestRevisionAreRefused) {
    TaskRecord task = task_in("r", "queued");
    auto db = open();
    // The save would have to write a revision one higher, which does not fit in the integer, so it
    // is refused as invalid before any question of a conflict.
    EXPECT_EQ(save_mvdance_task_record(sqlite::unshared_writer(db), task, std::numeric_limits<std::int64_t>::max(), 1)
                  .error()
                  .code,
              "invalid_task_operation");
    // An ordinary number that differs from the stored 2 is a conflict instead.
    EXPECT_EQ(save_mvdance_task_record(sqlite::unshared_writer(db), task, 99, 1).error().code, "task_conflict");
    // Still at the revision the set-up left, so neither refusal changed the row.
    EXPECT_EQ(load("r").revision, 2);
}

TEST_F(TaskStoreTest, PauseDuringAHeldLeaseWinsOverTheHolder) {
    const TaskRecord task = task_in("race", "queued");
    auto holder = open();
    auto other = open();
    const std::int64_t now = current_unix_millis();
    auto lease = acquire_mvdance_task_lease(holder, "race", task.revision, TaskLeaseKind::Query, now, 90'000);
    ASSERT_TRUE(lease);
    // Pausing asks for no lease and no expected revision, so a user's wish does not have to wait
    // for a running query.
    auto paused = pause_mvdance_task_record(other, "race", now + 1);
    ASSERT_TRUE(paused);
    // The pause also removes the lease, and that is what makes the holder's later answer fail
    // although its time is far from over.
    EXPECT_EQ(test_util::query_rows(other,
                                    "SELECT lease_token, lease_expires_at FROM mvdance_video_tasks "
                                    "WHERE attempt_id='race'"),
              (test_util::Rows{{"NULL", "NULL"}}));
    EXPECT_EQ(apply_mvdance_task_result(holder, *lease, patch_of("in_progress"), now + 2).error().code,
              "task_conflict");
    // The paused record stands exactly as saved; the late answer left no trace in it.
    EXPECT_EQ(load("race"), *paused);
}

TEST_F(TaskStoreTest, TwoLeasesAtOnceGiveOneHolder) {
    const TaskRecord task = task_in("two", "acquiring_result");
    auto outcomes = side_by_side(4, [&](int) {
        // Each thread opens its own connection, so the callers compete through the database's
        // locks and share no connection object.
        auto db = open();
        auto lease = acquire_mvdance_task_lease(db, "two", task.revision, TaskLeaseKind::Download,
                                                current_unix_millis(), 300'000);
        return lease ? std::string("leased") : lease.error().code;
    });
    // Which thread wins is open, so the outcomes are sorted before the comparison. All four expect
    // the same revision, and the first save raises it.
    std::ranges::sort(outcomes);
    EXPECT_EQ(outcomes, (std::vector<std::string>{"leased", "task_conflict", "task_conflict", "task_conflict"}));
    // One step up in total: the three losers saved nothing.
    EXPECT_EQ(load("two").revision, task.revision + 1);
}

TEST_F(TaskStoreTest, ConcurrentPausesEachSaveOnce) {
    task_in("p", "queued");
    const std::int64_t before = load("p").revision;
    constexpr int kCallers = 4;
    auto outcomes = side_by_side(kCallers, [&](int) {
        auto db = open();
        auto paused = pause_mvdance_task_record(db, "p", current_unix_millis());
        return paused ? paused->local_state : paused.error().code;
    });
    EXPECT_EQ(outcomes, std::vector<std::string>(kCallers, "waiting_paused"));
    // No caller names an expected revision, so none is refused; each reads the row and saves it as
    // one step. From 2, four pauses lead to 6, and a lower number would mean that one save
    // overwrote another.
    EXPECT_EQ(load("p").revision, before + kCallers);
}

TEST_F(TaskStoreTest, LinkStoresTheIdAsGivenAndTrustsTheUser) {
    const TaskRecord task = task_in("k", "submission_unknown");
    auto db = open();
    auto lease = acquire_mvdance_task_lease(db, "k", task.revision, TaskLeaseKind::Link, 1000, 90'000);
    ASSERT_TRUE(lease);
    // The lease is alive, but one taken for linking cannot be used to apply a service result; that
    // must go through the link function, which sets the task id.
    EXPECT_EQ(apply_mvdance_task_result(db, *lease, patch_of("queued"), 1001).error().code, "invalid_task_operation");
    EXPECT_EQ(link_mvdance_task_record(db, *lease, "  ", patch_of("queued"), 1001).error().code,
              "invalid_task_operation");
    // The two refusals before did not use up the lease. The id is kept with its blanks, whereas a
    // patch whose task id ends in a blank is refused.
    auto linked = link_mvdance_task_record(db, *lease, " task-9 ", patch_of("queued"), 1001);
    ASSERT_TRUE(linked);
    EXPECT_EQ(linked->task_id, " task-9 ");
    EXPECT_EQ(linked->request_trust, "manual");
    // One step for taking the lease and one for the link.
    EXPECT_EQ(linked->revision, task.revision + 2);
}

TEST(InflightSubmissions, RegisterReleaseAndPoisonedLock) {
    {
        // The registration lasts as long as this object; leaving the block releases the id without
        // a further call.
        auto first = register_inflight_mvdance_submission("if-1");
        ASSERT_TRUE(first);
        EXPECT_EQ(register_inflight_mvdance_submission("if-1").error().code, "task_conflict");
        EXPECT_TRUE(*is_mvdance_submission_inflight("if-1"));
    }
    EXPECT_FALSE(*is_mvdance_submission_inflight("if-1"));
    EXPECT_TRUE(register_inflight_mvdance_submission("if-1"));

    // A holder that throws marks the lock failed for good; run in a child
    // process so the rest of this binary keeps a working set.
    EXPECT_EXIT(
        {
            auto kept = register_inflight_mvdance_submission("if-2");
            try {
                // The exception passes through while the lock is held. From then on registering
                // and asking both report a storage error, even for "if-2", which is still
                // registered here, because the list can no longer be relied on.
                inflight_detail::run_while_holding_inflight_lock([] { throw std::runtime_error("holder failed"); });
            } catch (const std::runtime_error&) {
            }
            const bool refused = register_inflight_mvdance_submission("if-3").error().code == "task_storage_error" &&
                                 is_mvdance_submission_inflight("if-2").error().code == "task_storage_error";
            // _Exit: the forked child must not run the parent's static destructors,
            // which remove folders the parent still uses.
            std::_Exit(refused ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(StoreClock, SaturatesAndStopsAtTheEpoch) {
    using namespace std::chrono;
    // A time before the epoch gives 0 and not a negative number.
    EXPECT_EQ(unix_millis_saturating(system_clock::time_point(-seconds(5))), 0);
    // Parts of a millisecond are cut off: 1234.999 becomes 1234, not 1235.
    EXPECT_EQ(unix_millis_saturating(system_clock::time_point(milliseconds(1234) + microseconds(999))), 1234);
    EXPECT_EQ(unix_millis_saturating(system_clock::time_point::max()),
              duration_cast<milliseconds>(system_clock::time_point::max().time_since_epoch()).count());
}

TEST_F(TaskStoreTest, TheProcessOwnerIsOneUuidForEveryThreadAndIsWhatAnInsertStores) {
    const std::string& mine = current_process_owner();
    // The address is compared too: equal text could come from a copy in each thread, the same
    // address only from one shared object.
    const std::string* seen_address = nullptr;
    std::string seen;
    // Joined at once, so both variables are written before they are read and need no lock.
    std::thread([&] {
        seen_address = &current_process_owner();
        seen = *seen_address;
    }).join();
    EXPECT_EQ(seen_address, &mine);
    EXPECT_EQ(seen, mine);
    // The fixed 4 and the group of 8, 9, a or b are the version and variant digits of a random
    // UUID; only lower-case digits are accepted.
    EXPECT_TRUE(
        std::regex_match(mine, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
        << mine;

    // Inserted without an owner, for which the fixture passes the process's own name.
    insert("owned");
    auto db = open();
    auto row = load_mvdance_task_row(db, "owned");
    ASSERT_TRUE(row) << row.error().code;
    EXPECT_EQ(row->process_owner, mine);
    EXPECT_EQ(current_process_owner(), mine);
}

}  // namespace
}  // namespace quorvane::video::mvdance
