/*
 * Checks the routines that rewrite stored video tasks when the storage root moves, when paths are
 * turned into references and when leases are given up. Each test fills a fresh database through
 * the fixture, runs a routine and reads the rows back. A task is stored as record JSON with some
 * of its fields repeated in columns, and its media paths have a table of their own, so the tests
 * look at more than one of these places. The routines return how many records they changed, and
 * several tests run them a second time to see that 0 comes back.
 */
#include "video/mvdance/tasks/task_storage_moves.hpp"

#include <limits>

#include <gtest/gtest.h>

#include "codec/value.hpp"
#include "desktop/headless_shell.hpp"
#include "log/log.hpp"
#include "support/captured_records.hpp"
#include "support/temp_dir.hpp"
#include "task_db_util.hpp"
#include "video/mvdance/tasks/task_media_refs.hpp"
#include "video/mvdance/tasks/task_record.hpp"
#include "video/mvdance/tasks/task_rows.hpp"
#include "video/mvdance/tasks/task_store_schema.hpp"

namespace quorvane::video::mvdance {
namespace {

using test_util::query_rows;
using test_util::Rows;

class TaskStorageMovesTest : public ::testing::Test {
protected:
    // The tables must exist before insert() can prepare its statement.
    void SetUp() override { ASSERT_TRUE(ensure_mvdance_task_schema(db)); }

    static TaskRecord record(std::string attempt, std::string state) {
        TaskRecord r;
        r.attempt_id = std::move(attempt);
        r.project_id = "p";
        // The name is built from the member because `attempt` has already been moved from.
        r.source_node_id = "node-" + r.attempt_id;  // one open task per source node
        r.result_node_id = "r";
        r.provider_id = "mvdance";
        r.base_url = "https://video.example";
        r.credential_fingerprint = "f";
        r.local_state = std::move(state);
        r.request_trust = "submitted";
        r.revision = 1;
        return r;
    }

    void insert(const TaskRecord& r, std::optional<std::string> lease = std::nullopt, std::int64_t created_at = 0) {
        auto statement = db.prepare(
            "INSERT INTO mvdance_video_tasks (attempt_id, project_id, source_node_id, record_json, task_id, "
            "local_state, closed_at, revision, lease_token, lease_expires_at, created_at) "
            "VALUES (?1, ?2, ?3, ?4, NULL, ?5, ?6, ?7, ?8, ?9, ?10)");
        ASSERT_TRUE(statement);
        ASSERT_TRUE(statement->bind_text(1, r.attempt_id));
        ASSERT_TRUE(statement->bind_text(2, r.project_id));
        ASSERT_TRUE(statement->bind_text(3, r.source_node_id));
        // The record goes in whole as JSON, while the columns around it repeat some of its fields.
        // Both come from the same `r`, so a new row starts out consistent.
        ASSERT_TRUE(statement->bind_text(4, encode_task_record_text(r)));
        ASSERT_TRUE(statement->bind_text(5, r.local_state));
        ASSERT_TRUE(statement->bind_optional_integer(6, r.closed_at));
        ASSERT_TRUE(statement->bind_integer(7, r.revision));
        ASSERT_TRUE(statement->bind_optional_text(8, lease));
        // Token and expiry are set together or are both null; 99 is what tests see for a lease
        // that was left alone.
        ASSERT_TRUE(statement->bind_optional_integer(9, lease ? std::optional<std::int64_t>(99) : std::nullopt));
        ASSERT_TRUE(statement->bind_integer(10, created_at));
        ASSERT_TRUE(statement->run());
        // The media table is filled from the record here, so that a test can later see its paths
        // move along.
        ASSERT_TRUE(sync_mvdance_task_media_refs(sqlite::unshared_writer(db), r));
    }

    TaskRecord stored(const std::string& attempt) {
        auto rows = query_rows(db, "SELECT record_json FROM mvdance_video_tasks WHERE attempt_id = '" + attempt + "'");
        // This throws when the row is missing or doesn't decode, so a test that breaks the JSON of
        // a row has to read that column directly.
        return decode_task_record_text(rows.at(0).at(0)).value();
    }

    // Rows come sorted by attempt id, not in insertion order, with numbers as text and SQL null as
    // "NULL".
    Rows columns() {
        return query_rows(db,
                          "SELECT attempt_id, revision, lease_token, lease_expires_at, local_state "
                          "FROM mvdance_video_tasks ORDER BY attempt_id");
    }

    // Runs the routine inside a transaction, as its callers do.
    template <class Routine>
    std::expected<std::uint64_t, std::string> in_transaction(Routine routine) {
        auto transaction = sqlite::Transaction::begin_deferred(db);
        EXPECT_TRUE(transaction);
        auto result = routine();
        // Only a successful result is committed; after an error the transaction goes out of scope
        // uncommitted.
        if (result) {
            EXPECT_TRUE(transaction->commit());
        }
        return result;
    }

    // Members are destroyed in reverse order, so the database is closed before its directory goes
    // away.
    test::TempDir dir;
    sqlite::Database db = test_util::open_raw(dir / "projects.db");
};

TEST_F(TaskStorageMovesTest, MediaUnderTheOldRootFollowTheMove) {
    TaskRecord moved = record("a", "completed");
    // Separators and letter case differ from the root passed below, and between the two fields;
    // both must still count as lying under it. The part after the root is kept and joined to the
    // new one.
    moved.video_url = "C:\\Old\\Root\\projects\\p\\v.mp4";
    moved.playback_url = "c:/old/root/projects/p/v.mp4";
    insert(moved, "lease-token");
    TaskRecord outside = record("b", "completed");
    outside.video_url = "/elsewhere/v.mp4";
    insert(outside);

    auto count = in_transaction([&] { return write_mvdance_task_media_refs(db, "c:/old/root", "/new/root"); });
    ASSERT_TRUE(count) << count.error();
    // Records are counted, not paths: task "a" has two paths rewritten and counts once.
    EXPECT_EQ(*count, 1u);
    EXPECT_EQ(stored("a").video_url, "/new/root/projects/p/v.mp4");
    EXPECT_EQ(stored("a").playback_url, "/new/root/projects/p/v.mp4");
    EXPECT_EQ(stored("a").revision, 2);
    // The moved row gets a new revision and loses its lease; the row outside the old root keeps
    // revision 1.
    EXPECT_EQ(columns(), (Rows{{"a", "2", "NULL", "NULL", "completed"}, {"b", "1", "NULL", "NULL", "completed"}}));
    // The video and playback paths of "a" are now the same, and one reference row stands for both.
    EXPECT_EQ(query_rows(db, "SELECT attempt_id, path FROM mvdance_task_media_refs ORDER BY 1"),
              (Rows{{"a", "/new/root/projects/p/v.mp4"}, {"b", "/elsewhere/v.mp4"}}));

    // Nothing left to move: nothing written.
    EXPECT_EQ(in_transaction([&] { return write_mvdance_task_media_refs(db, "c:/old/root", "/new/root"); }).value(),
              0u);
}

TEST_F(TaskStorageMovesTest, AFailingRecordUndoesTheWholeRun) {
    TaskRecord first = record("a", "completed");
    first.video_url = "/old/v.mp4";
    insert(first);
    TaskRecord full = record("b", "completed");
    full.video_url = "/old/w.mp4";
    // Rewriting a record raises its revision by one, which is impossible from the largest value,
    // so this record makes the run fail.
    full.revision = std::numeric_limits<std::int64_t>::max();
    insert(full);
    // No transaction is opened here, so the change to "a" can only be undone by the routine
    // itself.
    auto failed = write_mvdance_task_media_refs(db, "/old", "/new");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "MVDance task revision overflow");
    EXPECT_EQ(stored("a").video_url, "/old/v.mp4");

    ASSERT_TRUE(db.execute("UPDATE mvdance_video_tasks SET record_json = '{broken' WHERE attempt_id = 'b'"));
    auto undecodable = write_mvdance_task_media_refs(db, "/old", "/new");
    ASSERT_FALSE(undecodable);
    EXPECT_EQ(undecodable.error(), "Failed to decode MVDance task media");
    EXPECT_EQ(stored("a").video_url, "/old/v.mp4");
}

// The normalisation tests: a home of their own and task "a" whose video lies
// under its root.
class TaskNormalisationTest : public TaskStorageMovesTest {
protected:
    void SetUp() override {
        // The base setup creates the tables that the insert below needs.
        TaskStorageMovesTest::SetUp();
        TaskRecord local = record("a", "completed");
        local.video_url = env.app_data().string() + "/projects/p/v.mp4";
        insert(local);
    }
    test::IsolatedEnvironment env;
    desktop::HeadlessShell shell;
    // Built from `shell`, so it must be declared after it.
    shell::AppHandle app{shell};
};

TEST_F(TaskNormalisationTest, PathsUnderTheRootBecomeReferences) {
    TaskRecord referenced = record("b", "completed");
    referenced.video_url = "sb://storage/projects/p/w.mp4";
    insert(referenced);
    // Task "b" already holds a reference and is not counted; only the path of "a" under the app
    // data root is converted.
    EXPECT_EQ(in_transaction([&] { return rebuild_mvdance_task_media_refs(db, app); }).value(), 1u);
    EXPECT_EQ(stored("a").video_url, "sb://storage/projects/p/v.mp4");
    EXPECT_EQ(in_transaction([&] { return rebuild_mvdance_task_media_refs(db, app); }).value(), 0u);
}

// A move must carry every record along (above); the open-time normalisation
// instead skips a record that does not decode and converts the others.
TEST_F(TaskNormalisationTest, ARecordThatDoesNotDecodeIsSkipped) {
    insert(record("b", "completed"));
    // The row is inserted whole and broken afterwards, because insert() can only write a record
    // that encodes properly.
    ASSERT_TRUE(db.execute("UPDATE mvdance_video_tasks SET record_json = '{broken' WHERE attempt_id = 'b'"));
    // Capturing has to start before the routine runs, or the warning would be missed.
    log::CapturedRecords captured;
    EXPECT_EQ(in_transaction([&] { return rebuild_mvdance_task_media_refs(db, app); }).value(), 1u);
    EXPECT_EQ(stored("a").video_url, "sb://storage/projects/p/v.mp4");
    // The broken text must stay as it was, neither repaired nor removed.
    EXPECT_EQ(query_rows(db, "SELECT record_json FROM mvdance_video_tasks WHERE attempt_id = 'b'"),
              (Rows{{"{broken"}}));
    EXPECT_TRUE(
        captured.contains(log::Level::Warn, kTaskStoreLogTarget, "video task b skipped by stored media normalization"));
}

TEST_F(TaskStorageMovesTest, LeasesAreDroppedAndPendingSubmissionsBecomeUnknown) {
    TaskRecord open_submitting = record("open", "submitting");
    open_submitting.submission_request_id = "req-1";
    insert(open_submitting);
    TaskRecord closed_leased = record("closed", "submitting");
    closed_leased.closed_at = 5;
    insert(closed_leased, "token");
    insert(record("queued", "queued"), "token");
    insert(record("done", "completed"));

    auto count = in_transaction([&] { return migrate_mvdance_storage_leases(db, 1234); });
    ASSERT_TRUE(count) << count.error();
    // Three of the four rows change: "open" has a pending submission but no lease, "closed" has
    // both, and "queued" has only a lease. "done" has neither and keeps its revision. A closed
    // task is converted like an open one.
    EXPECT_EQ(*count, 3u);
    EXPECT_EQ(columns(), (Rows{{"closed", "2", "NULL", "NULL", "submission_unknown"},
                               {"done", "1", "NULL", "NULL", "completed"},
                               {"open", "2", "NULL", "NULL", "submission_unknown"},
                               {"queued", "2", "NULL", "NULL", "queued"}}));
    const TaskRecord open = stored("open");
    ASSERT_TRUE(open.last_error);
    EXPECT_EQ(open.last_error->code, "submission_storage_moved");
    EXPECT_EQ(open.last_error->message,
              "Storage moved while submission was pending. Verify acceptance at the original service.");
    // The request id is taken over from the record's submission request id, so the lost submission
    // can still be looked up.
    EXPECT_EQ(open.last_error->request_id, "req-1");
    // The update time is the one passed to the routine, not read from a clock.
    EXPECT_EQ(open.updated_at, 1234);
    EXPECT_FALSE(stored("queued").last_error);

    // A later time alone is no reason to write: no lease or pending submission is left.
    EXPECT_EQ(in_transaction([&] { return migrate_mvdance_storage_leases(db, 1235); }).value(), 0u);
}

TEST_F(TaskStorageMovesTest, SavingAtAStaleRevisionIsAConflict) {
    insert(record("a", "queued"), "token");
    TaskRecord copy = record("a", "queued");
    // The row and the copy are both at revision 1 while the call names 7, so it is answered with a
    // conflict.
    auto saved = save_mvdance_task_record(sqlite::unshared_writer(db), copy, 7, 1);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().code, "task_conflict");
    // The refused save leaves the row as it was, lease included.
    EXPECT_EQ(columns(), (Rows{{"a", "1", "token", "99", "queued"}}));
}

}  // namespace
}  // namespace quorvane::video::mvdance
