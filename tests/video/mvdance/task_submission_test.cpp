/*
 * Tests how a submission row in mvdance_video_tasks is inserted, completed and recovered after its
 * process is gone, against a real task store. A row starts as "submitting" at revision 1 under an
 * owner name; completion moves it on only if revision and owner both match, and recovery turns
 * abandoned rows into "submission_unknown". The tests compare returned error codes and then read
 * the rows back, so a refused call must also be shown to have changed nothing. The fixture saves
 * project p1 before each test, because an insert for an unsaved project is refused.
 */
#include "video/mvdance/tasks/task_submission.hpp"

#include <gtest/gtest.h>

#include "codec/value.hpp"
#include "storage/config.hpp"
#include "storage/process_owner.hpp"
#include "task_db_util.hpp"
#include "task_store_fixture.hpp"
#include "video/mvdance/tasks/task_rows.hpp"

namespace quorvane::video::mvdance {
namespace {

using test_util::query_rows;
using test_util::Rows;

class TaskSubmissionTest : public ::testing::Test, public test_util::TaskStoreFixture {
protected:
    void SetUp() override { add_project("p1", "Film One"); }

    SubmittingTaskInput input(std::string attempt) {
        return {attempt,
                "p1",
                "src-" + attempt,
                "res-1",
                "https://Video.Example/",
                std::string(test_util::kFingerprint),
                codec::Json::object()};
    }
    // Returns the error code, or an empty string when the row was inserted, so a whole outcome
    // fits in one comparison. Each call opens its own connection, which lets the race test call it
    // from several threads at once.
    std::string try_insert(SubmittingTaskInput in, std::string_view owner = "owner-1") {
        auto db = open();
        auto record = insert_mvdance_submitting_task(db, std::move(in), owner, 1000);
        return record ? "" : record.error().code;
    }
    // Reads through a fresh connection, so it shows committed state only. Ordering by attempt id
    // keeps the expected rows independent of insertion order.
    Rows task_rows() {
        auto db = open();
        return query_rows(db, "SELECT attempt_id, local_state, revision FROM mvdance_video_tasks ORDER BY attempt_id");
    }
};

TEST_F(TaskSubmissionTest, InputChecks) {
    const std::string k256(256, 'a');
    // One change to an otherwise valid input; an empty error means the insert must succeed.
    struct Case {
        std::string name;
        std::function<void(SubmittingTaskInput&)> edit;
        std::string error;
    };
    // The id limit is 256 bytes and counts blanks: one space plus 256 letters is refused. A
    // project id made only of blanks is refused too, including the wide space U+3000. Credential
    // names are matched against snapshot keys at any depth and in any letter case, but not against
    // values, so the value "apikey" passes, as do the keys "api-key" and "token".
    const std::vector<Case> cases{
        {"256-byte attempt id", [&](auto& in) { in.attempt_id = k256; }, ""},
        {"257-byte attempt id", [&](auto& in) { in.attempt_id = k256 + "b"; }, "invalid_task_operation"},
        {"blank project id", [](auto& in) { in.project_id = " \u3000"; }, "invalid_task_operation"},
        {"empty result node", [](auto& in) { in.result_node_id = ""; }, "invalid_task_operation"},
        {"257 bytes with blanks", [&](auto& in) { in.source_node_id = " " + k256; }, "invalid_task_operation"},
        {"array snapshot", [](auto& in) { in.snapshot = codec::Json::array(); }, "invalid_task_operation"},
        {"nested Access_Token",
         [](auto& in) { in.snapshot = codec::Json::parse(R"({"refs":[{"x":{"Access_Token":1}}]})"); },
         "invalid_task_operation"},
        {"key AUTHORIZATION", [](auto& in) { in.snapshot = codec::Json::parse(R"({"AUTHORIZATION":""})"); },
         "invalid_task_operation"},
        {"api-key and a value apikey",
         [](auto& in) { in.snapshot = codec::Json::parse(R"({"api-key":"apikey","token":1})"); }, ""},
        {"63-digit fingerprint", [](auto& in) { in.fingerprint.pop_back(); }, "invalid_task_operation"},
        {"upper-case fingerprint", [](auto& in) { in.fingerprint = std::string(64, 'F'); }, ""},
        {"fingerprint with g", [](auto& in) { in.fingerprint[3] = 'g'; }, "invalid_task_operation"},
        {"http site", [](auto& in) { in.base_url = "http://video.example"; }, "invalid_base_url"},
        {"unsaved project", [](auto& in) { in.project_id = "p-none"; }, "project_not_found"},
    };
    int n = 0;
    for (const auto& c : cases) {
        // A new number per case gives each one its own source node, so an accepted case cannot
        // make a later one fail with task_conflict.
        auto in = input("in-" + std::to_string(++n));
        c.edit(in);
        EXPECT_EQ(try_insert(std::move(in)), c.error) << c.name;
    }
    EXPECT_EQ(try_insert(input("x"), ""), "invalid_task_operation");
    // Refused inputs leave no row and no media reference behind.
    auto db = open();
    // Three cases above expect an empty error: the 256-byte id, the "api-key" snapshot and the
    // upper-case fingerprint. Adding an accepted case means raising this count.
    EXPECT_EQ(query_rows(db, "SELECT count(*) FROM mvdance_video_tasks"), (Rows{{"3"}}));
    EXPECT_EQ(query_rows(db, "SELECT count(*) FROM mvdance_task_media_refs"), (Rows{{"0"}}));
}

TEST_F(TaskSubmissionTest, TheNewRecord) {
    // The surrounding blanks must survive: the id is stored as given, both in the returned record
    // and in the row.
    auto in = input(" a-1 ");
    in.snapshot = codec::Json::parse(R"({"references":[{"sourceUrl":"sb://storage/r.png"}]})");
    auto db = open();
    auto record = insert_mvdance_submitting_task(db, in, "owner-1", 1234);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->attempt_id, " a-1 ");
    EXPECT_EQ(record->project_name, "Film One");
    EXPECT_EQ(record->base_url, "https://video.example");
    EXPECT_EQ(record->revision, 1);
    EXPECT_EQ(record->request_trust, "submitted");
    EXPECT_EQ(record->created_at, 1234);
    EXPECT_EQ(query_rows(db,
                         "SELECT attempt_id, local_state, process_owner, created_at, task_id, lease_token "
                         "FROM mvdance_video_tasks"),
              (Rows{{" a-1 ", "submitting", "owner-1", "1234", "NULL", "NULL"}}));
    EXPECT_EQ(query_rows(db, "SELECT path FROM mvdance_task_media_refs"), (Rows{{"sb://storage/r.png"}}));
}

TEST_F(TaskSubmissionTest, OnePendingAttemptPerSourceNode) {
    EXPECT_EQ(try_insert(input("f1")), "");
    auto second = input("f2");
    second.source_node_id = "src-f1";
    EXPECT_EQ(try_insert(second), "task_conflict");
    // Repeats both the attempt id and the source node of f1.
    EXPECT_EQ(try_insert(input("f1")), "task_conflict");
    {
        auto db = open();
        auto done = complete_mvdance_submission(
            db, "f1", 1, "owner-1",
            [] {
                TaskRecordPatch p;
                p.local_state = "submission_unknown";
                return p;
            }(),
            2000);
        ASSERT_TRUE(done);
    }
    EXPECT_EQ(try_insert(second), "task_conflict");  // unknown without a task id still blocks
    // With a task id the outcome is no longer in doubt, so f1 stops blocking its node and f2 can
    // take it.
    put("f1", [](TaskRecord& r) { r.task_id = "t"; });
    EXPECT_EQ(try_insert(second), "");
    // Same node in another project is not affected.
    add_project("p2");
    // f2 is now pending on src-f1 in p1, so this insert succeeds only because the rule is applied
    // per project.
    auto other = input("f3");
    other.project_id = "p2";
    other.source_node_id = "src-f1";
    EXPECT_EQ(try_insert(other), "");

    // Racing submissions for one node: one row, the others conflict.
    auto outcomes = test_util::side_by_side(4, [&](int i) {
        auto race = input("race-" + std::to_string(i));
        race.source_node_id = "src-race";
        return try_insert(std::move(race));
    });
    // Which thread wins is not fixed. Sorting puts the single empty string, the success, first.
    std::ranges::sort(outcomes);
    EXPECT_EQ(outcomes, (std::vector<std::string>{"", "task_conflict", "task_conflict", "task_conflict"}));
}

TEST_F(TaskSubmissionTest, Completion) {
    struct Case {
        std::string name;
        std::string state;
        std::optional<std::string> task_id;
        std::int64_t revision;
        std::string owner;
        std::string expected;  // error code or the saved state
    };
    // Ending as "submission_unknown" or "failed" needs no task id, while the state "unknown"
    // without one is refused. The last two cases are valid patches that fail only on the revision
    // or the owner.
    const std::vector<Case> cases{
        {"queued with id", "queued", "t-1", 1, "owner-1", "queued"},
        {"unknown without id", "submission_unknown", std::nullopt, 1, "owner-1", "submission_unknown"},
        {"failed without id", "failed", std::nullopt, 1, "owner-1", "failed"},
        {"in progress without id", "unknown", std::nullopt, 1, "owner-1", "invalid_task_operation"},
        {"stale revision", "queued", "t-1", 2, "owner-1", "task_conflict"},
        {"other owner", "queued", "t-1", 1, "owner-2", "task_conflict"},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string attempt = "c-" + std::to_string(++n);
        ASSERT_EQ(try_insert(input(attempt)), "");
        TaskRecordPatch patch;
        patch.local_state = c.state;
        patch.task_id = c.task_id;
        auto db = open();
        auto done = complete_mvdance_submission(db, attempt, c.revision, c.owner, patch, 3000);
        EXPECT_EQ(done ? done->local_state : done.error().code, c.expected) << c.name;
        const auto stored = load(attempt);
        // An accepted completion raises the revision from 1 to 2; a refused one leaves the row
        // "submitting" at 1, so the caller can still complete it.
        EXPECT_EQ(stored.revision, done ? 2 : 1) << c.name;
        EXPECT_EQ(stored.local_state, done ? c.expected : "submitting") << c.name;
    }
}

TEST_F(TaskSubmissionTest, RecoveryByOwnerAndInFlightSet) {
    auto mine_running = input("r-running");
    auto mine_ended = input("r-ended");
    auto foreign = input("r-foreign");
    auto closed = input("r-closed");
    auto other_project = input("r-other");
    add_project("p2");
    other_project.project_id = "p2";
    const std::string& me = current_process_owner();
    ASSERT_EQ(try_insert(mine_running, me), "");
    ASSERT_EQ(try_insert(mine_ended, me), "");
    ASSERT_EQ(try_insert(foreign, "earlier-run"), "");
    ASSERT_EQ(try_insert(closed, "earlier-run"), "");
    ASSERT_EQ(try_insert(other_project, "earlier-run"), "");
    // These edits through put also raise the revision, which is why r-closed ends at 2 without
    // being recovered and r-foreign at 3 after recovery.
    put("r-closed", [](TaskRecord& r) { r.closed_at = 5; });
    put("r-foreign", [](TaskRecord& r) { r.submission_request_id = "req-7"; });
    // r-running and r-ended have the same owner, this process. Only the registration tells them
    // apart, and it keeps r-running from being treated as interrupted.
    auto running = register_inflight_mvdance_submission("r-running");
    ASSERT_TRUE(running);

    auto db = open();
    auto count = recover_interrupted_mvdance_submissions(db, me, 9000);
    ASSERT_TRUE(count);
    // Recovered are r-ended, r-foreign and r-other, across both projects. The closed row and the
    // registered one are left out.
    EXPECT_EQ(*count, 3u);
    EXPECT_EQ(task_rows(), (Rows{{"r-closed", "submitting", "2"},
                                 {"r-ended", "submission_unknown", "2"},
                                 {"r-foreign", "submission_unknown", "3"},
                                 {"r-other", "submission_unknown", "2"},
                                 {"r-running", "submitting", "1"}}));
    // The request id saved on the row is carried into the error, so the submission can still be
    // traced at the service; r-ended had none and gets none.
    EXPECT_EQ(load("r-foreign").last_error,
              (TaskError{"submission_interrupted",
                         "Submission was interrupted. Verify acceptance at the original service before retrying.",
                         std::nullopt, "req-7"}));
    EXPECT_EQ(load("r-ended").last_error->request_id, std::nullopt);
    // A second pass finds nothing left to change, so recovery can be repeated without raising
    // revisions again.
    EXPECT_EQ(*recover_interrupted_mvdance_submissions(db, me, 9001), 0u);
}

// Another process's submission may wait minutes for its answer: it is left
// alone while that process holds its lease, and recovered once the kernel
// has freed the lease (the process died).
TEST_F(TaskSubmissionTest, AnotherLiveProcesssSubmissionIsLeftAlone) {
    auto data = storage::ensure_app_data_dir(app());
    ASSERT_TRUE(data);
    // Held in an optional so that the test can release the lease midway with reset.
    std::optional<storage::OwnerLease> other(*storage::OwnerLease::take(*data / storage::kOwnerLeaseFolder));
    ASSERT_EQ(try_insert(input("a-live"), other->name()), "");
    ASSERT_EQ(try_insert(input("b-gone"), "earlier-run"), "");
    // Reads the state through the get_mvdance_task command instead of calling recovery directly,
    // so the command itself must bring about the recovery seen below. The id is pasted into the
    // JSON unescaped, which suits plain ids only.
    const auto state = [&](std::string_view attempt) {
        const shell::Answer answer =
            call("get_mvdance_task", R"({"payload":{"attempt_id":")" + std::string(attempt) + R"("}})");
        EXPECT_TRUE(answer.ok) << answer.json;
        return codec::parse_json(answer.json).value().value("localState", "");
    };
    EXPECT_EQ(state("a-live"), "submitting");
    EXPECT_EQ(state("b-gone"), "submission_unknown");
    other.reset();
    EXPECT_EQ(state("a-live"), "submission_unknown");
}

TEST_F(TaskSubmissionTest, FailedRecoveryKeepsEvenItsSavedRecords) {
    ASSERT_EQ(try_insert(input("a-first"), "gone"), "");
    ASSERT_EQ(try_insert(input("b-second"), "gone"), "");
    // The TEMP trigger exists only on this connection, so recovery has to run on the same one to
    // hit it.
    auto db = open();
    // Newest first, then by id: "a-first" is saved before "b-second" fails.
    ASSERT_TRUE(
        db.execute("CREATE TEMP TRIGGER refuse_second BEFORE UPDATE ON mvdance_video_tasks "
                   "WHEN NEW.attempt_id='b-second' BEGIN SELECT RAISE(ABORT, 'refused'); END"));
    auto count = recover_interrupted_mvdance_submissions(db, current_process_owner(), 9000);
    ASSERT_FALSE(count);
    EXPECT_EQ(count.error().code, "task_storage_error");
    // RAISE(ABORT) undoes just the failing statement and leaves the transaction open with the
    // change to a-first in it. Recovery must therefore roll back itself, or the connection would
    // stay inside a half-done transaction.
    EXPECT_FALSE(db.in_transaction());
    EXPECT_EQ(task_rows(), (Rows{{"a-first", "submitting", "1"}, {"b-second", "submitting", "1"}}));
}

}  // namespace
}  // namespace quorvane::video::mvdance
