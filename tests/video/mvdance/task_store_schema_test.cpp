/*
 * Checks how the task tables are created, migrated and indexed, and what a failed run leaves
 * behind. Tests build an old or damaged layout over a raw connection, then run the schema step,
 * either through the opening of the project database or by calling it directly, and read the
 * result back as rows of text. The step copies fields from each record's JSON into columns,
 * rebuilds the media references from the same JSON and then relies on a unique index. When one
 * part fails, the whole run must be undone, so many tests look at the layout again after the
 * error.
 */
#include "video/mvdance/tasks/task_store_schema.hpp"

#include <gtest/gtest.h>

#include "desktop/headless_shell.hpp"
#include "log/log.hpp"
#include "project/database.hpp"
#include "project/schema.hpp"
#include "support/captured_records.hpp"
#include "support/temp_dir.hpp"
#include "task_db_util.hpp"
#include "video/mvdance/tasks/task_media_refs.hpp"

namespace quorvane::video::mvdance {
namespace {

using test_util::query_rows;
using test_util::Rows;
using test_util::SqlTrace;

// In table order. The first four are the old layout's columns and the others follow in the order
// in which a migration appends them, so a new and a migrated table compare equal to the same list.
const std::vector<std::string> kTaskColumns = {
    "attempt_id", "project_id", "source_node_id", "record_json", "task_id",          "local_state",
    "closed_at",  "revision",   "process_owner",  "lease_token", "lease_expires_at", "created_at",
};

constexpr std::string_view kColumnNames = "SELECT name FROM pragma_table_info('mvdance_video_tasks') ORDER BY cid";
// The name filter leaves out the indexes SQLite makes by itself for primary keys, and covers the
// indexes of both tables.
constexpr std::string_view kVideoIndexes =
    "SELECT name FROM sqlite_master WHERE type='index' AND name LIKE 'idx_mvdance%' ORDER BY name";
constexpr std::string_view kAllRefs =
    "SELECT attempt_id,project_id,path FROM mvdance_task_media_refs ORDER BY attempt_id,path";
// Leaves out the columns the old layout already had, apart from the key. Owner and lease are
// included although they have no source in the JSON, to show that a back-fill does not touch them.
constexpr std::string_view kCopiedColumns =
    "SELECT attempt_id,task_id,local_state,closed_at,revision,process_owner,lease_token,lease_expires_at,created_at "
    "FROM mvdance_video_tasks ORDER BY attempt_id";

// The table as the first versions wrote it.
constexpr std::string_view kFourColumnTable =
    "CREATE TABLE mvdance_video_tasks (attempt_id TEXT PRIMARY KEY, project_id TEXT NOT NULL, "
    "source_node_id TEXT NOT NULL, record_json TEXT NOT NULL)";
// Whether this table exists matters by itself: when the task table is current, a missing reference
// table is what makes a rebuild due.
constexpr std::string_view kOldMediaRefsTable =
    "CREATE TABLE mvdance_task_media_refs (attempt_id TEXT NOT NULL, project_id TEXT NOT NULL, "
    "path TEXT NOT NULL, PRIMARY KEY(attempt_id,path))";

Rows column(const std::vector<std::string>& values) {
    Rows rows;
    for (const auto& value : values) rows.push_back({value});
    return rows;
}

// The assertion ends this helper only. The calling test is marked failed but goes on with its next
// statement.
void exec(sqlite::Database& db, std::string_view sql) {
    auto done = db.execute_batch(sql);
    ASSERT_TRUE(done) << sql << ": " << done.error().text();
}

// Values are bound rather than pasted into the SQL, so a record may hold quotes or broken JSON
// without changing the statement.
void insert_old_row(sqlite::Database& db, std::string_view attempt, std::string_view project, std::string_view source,
                    std::string_view json) {
    auto insert = db.prepare(
        "INSERT INTO mvdance_video_tasks(attempt_id,project_id,source_node_id,record_json) VALUES (?1,?2,?3,?4)");
    ASSERT_TRUE(insert);
    ASSERT_TRUE(insert->bind(attempt, project, source, json));
    auto ran = insert->run();
    ASSERT_TRUE(ran) << ran.error().text();
}

class TaskStoreSchemaTest : public ::testing::Test {
protected:
    void SetUp() override { install_video_task_schema(); }
    // The step is a hook shared by the whole process; clearing it keeps a later test that opens a
    // project database from running it unasked.
    void TearDown() override { project::set_video_task_schema_step(nullptr); }

    std::filesystem::path db_path() const { return env.app_data() / "projects.db"; }
    // Opens the file without the schema step, so a test can plant an old layout or see exactly
    // what a failed open left.
    sqlite::Database raw() const { return test_util::open_raw(db_path()); }

    test::IsolatedEnvironment env;
    // Must stand before `app`, which is built from it; members are initialised in the order they
    // are declared.
    desktop::HeadlessShell shell;
    shell::AppHandle app{shell};
};

TEST_F(TaskStoreSchemaTest, FirstOpenCreatesBothTablesAndTheFourIndexes) {
    auto db = project::open_project_database(app);
    ASSERT_TRUE(db) << db.error();
    EXPECT_EQ(query_rows(*db, kColumnNames), column(kTaskColumns));
    EXPECT_EQ(query_rows(*db, kVideoIndexes),
              column({"idx_mvdance_pending_source", "idx_mvdance_project_tasks", "idx_mvdance_task_media_path",
                      "idx_mvdance_task_media_project"}));
    EXPECT_EQ(query_rows(*db, "SELECT name FROM pragma_table_info('mvdance_task_media_refs') ORDER BY cid"),
              column({"attempt_id", "project_id", "path"}));
    EXPECT_TRUE(query_rows(*db, kAllRefs).empty());
    // The defaults of a row inserted with the identity columns only.
    exec(*db,
         "INSERT INTO mvdance_video_tasks(attempt_id,project_id,source_node_id,record_json) VALUES ('a','p','n','{}')");
    // A null column reads as "NULL" and an empty text as "". The row therefore has no task id,
    // counts as open and stands at revision 1 with nobody as its owner.
    EXPECT_EQ(query_rows(*db, kCopiedColumns),
              (Rows{{"a", "NULL", "submission_unknown", "NULL", "1", "", "NULL", "NULL", "0"}}));
}

// The submission fence: one open attempt without a service task id per
// project and source node; closed, finished or linked attempts do not count.
TEST_F(TaskStoreSchemaTest, PendingSourceIndexFencesOneOpenAttemptPerSourceNode) {
    struct Case {
        const char* name;
        const char* second_row;  // task_id, local_state, closed_at of the second attempt
        bool accepted;
    };
    const Case cases[] = {
        {"another open attempt", "NULL,'queued',NULL", false},
        {"another open submitting attempt", "NULL,'submitting',NULL", false},
        {"closed", "NULL,'queued',5", true},
        {"has a task id", "'t-2','queued',NULL", true},
        {"completed", "NULL,'completed',NULL", true},
        {"failed", "NULL,'failed',NULL", true},
    };
    auto db = project::open_project_database(app);
    ASSERT_TRUE(db) << db.error();
    exec(*db,
         "INSERT INTO mvdance_video_tasks(attempt_id,project_id,source_node_id,record_json,local_state) "
         "VALUES ('first','p','n','{}','submitting')");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string insert =
            "INSERT INTO mvdance_video_tasks(attempt_id,project_id,source_node_id,record_json,task_id,local_state,"
            "closed_at) VALUES ('second','p','n','{}'," +
            std::string(c.second_row) + ")";
        // Runs the statement directly because a refusal is an expected outcome here, where `exec`
        // would report it as a failure.
        EXPECT_EQ(db->execute(insert).has_value(), c.accepted);
        // Puts the table back to the first attempt alone, so an accepted row cannot cause the next
        // case's refusal. After a refused insert it deletes nothing.
        exec(*db, "DELETE FROM mvdance_video_tasks WHERE attempt_id='second'");
    }
    // Another source node or project is never fenced.
    exec(*db,
         "INSERT INTO mvdance_video_tasks(attempt_id,project_id,source_node_id,record_json) "
         "VALUES ('other-node','p','n2','{}'), ('other-project','q','n','{}')");
}

TEST_F(TaskStoreSchemaTest, NewDatabaseIssuesNoMigrationAndASecondRunChangesNothing) {
    auto db = raw();
    {
        SqlTrace trace(db);
        ASSERT_TRUE(ensure_mvdance_task_schema(db));
        EXPECT_TRUE(trace.starting_with("ALTER").empty());
        EXPECT_TRUE(trace.starting_with("UPDATE").empty());
    }
    // The step ends the transaction it began itself; one left open would keep the write lock for
    // as long as the connection lives.
    EXPECT_FALSE(db.in_transaction());
    // SQLite raises this number with every change of the schema, so an equal value later proves
    // that no table or index was dropped and made again, which the trace below does not look for.
    const auto schema_version = query_rows(db, "PRAGMA schema_version");
    {
        SqlTrace trace(db);
        ASSERT_TRUE(ensure_mvdance_task_schema(db));
        for (std::string_view write : {"ALTER", "UPDATE", "DELETE", "INSERT"})
            EXPECT_TRUE(trace.starting_with(write).empty()) << write;
    }
    EXPECT_EQ(query_rows(db, "PRAGMA schema_version"), schema_version);
    EXPECT_EQ(query_rows(db, kColumnNames), column(kTaskColumns));
}

// The run happens on every open: on a current layout it must not need the
// write lock, or every open would wait behind any writer.
TEST_F(TaskStoreSchemaTest, CurrentLayoutRunsBesideAnotherConnectionsWrite) {
    auto writer = raw();
    ASSERT_TRUE(ensure_mvdance_task_schema(writer));
    auto reader = raw();
    // Without a waiting time, a need for the write lock fails at once instead of being hidden by a
    // wait.
    ASSERT_TRUE(reader.set_busy_timeout(0));
    // The write lock is held with an uncommitted row from here until the COMMIT.
    exec(writer, "BEGIN IMMEDIATE; INSERT INTO mvdance_task_media_refs VALUES ('a','p','v.mp4');");
    EXPECT_TRUE(ensure_mvdance_task_schema(reader));
    exec(writer, "COMMIT");
}

// The road of a database written by the first versions: four columns, the
// copied fields only in the JSON, and a reference table that is out of date.
TEST_F(TaskStoreSchemaTest, FourColumnTableMigratesFromItsJsonAndRebuildsTheMediaReferences) {
    {
        auto old = raw();
        exec(old, kFourColumnTable);
        exec(old, kOldMediaRefsTable);
        exec(old, "INSERT INTO mvdance_task_media_refs VALUES ('a-1','p','stale/path.mp4')");
        // The project column says "p-column" and the JSON says "p", so the references show which
        // of the two the rebuild goes by. The record holds six paths, but the video's address
        // stands both at the top and in the second reference, which leaves five rows. The file
        // name is not a path and must not be listed.
        insert_old_row(
            old, "a-1", "p-column", "n-1",
            R"({"attemptId":"a-1","projectId":"p","sourceNodeId":"n-1","taskId":"t-9",)"
            R"("localState":"completed","revision":7,"createdAt":1700000000000,"closedAt":1700000001000,)"
            R"("videoUrl":"sb://storage/projects/p/v.mp4","previewImageUrl":"/root/p/poster.png",)"
            R"("playbackUrl":"https://cdn.example/v.mp4","videoFileName":"v.mp4","requestSnapshot":)"
            R"({"references":[{"sourceUrl":"sb://storage/ref/a.png","previewImageUrl":"sb://storage/ref/a-thumb.png"},)"
            R"({"sourceUrl":"sb://storage/projects/p/v.mp4"}]}})");
        // Holds the identity fields only: every copied column has to fall back to its default
        // instead of failing on a missing key.
        insert_old_row(old, "b-2", "p", "n-2", R"({"attemptId":"b-2","projectId":"p","sourceNodeId":"n-2"})");
    }
    auto db = project::open_project_database(app);
    ASSERT_TRUE(db) << db.error();
    EXPECT_EQ(query_rows(*db, kColumnNames), column(kTaskColumns));
    EXPECT_EQ(query_rows(*db, kCopiedColumns),
              (Rows{{"a-1", "t-9", "completed", "1700000001000", "7", "", "NULL", "NULL", "1700000000000"},
                    {"b-2", "NULL", "submission_unknown", "NULL", "1", "", "NULL", "NULL", "0"}}));
    // Paths verbatim, once each, under the JSON's project id.
    EXPECT_EQ(query_rows(*db, kAllRefs), (Rows{{"a-1", "p", "/root/p/poster.png"},
                                               {"a-1", "p", "https://cdn.example/v.mp4"},
                                               {"a-1", "p", "sb://storage/projects/p/v.mp4"},
                                               {"a-1", "p", "sb://storage/ref/a-thumb.png"},
                                               {"a-1", "p", "sb://storage/ref/a.png"}}));
    EXPECT_EQ(query_rows(*db, kVideoIndexes).size(), 4u);
}

TEST_F(TaskStoreSchemaTest, TableLackingOnlyCreatedAtGetsThatColumnAndAFullBackfill) {
    auto db = raw();
    exec(db,
         "CREATE TABLE mvdance_video_tasks (attempt_id TEXT PRIMARY KEY, project_id TEXT NOT NULL, "
         "source_node_id TEXT NOT NULL, record_json TEXT NOT NULL, task_id TEXT, "
         "local_state TEXT NOT NULL DEFAULT 'submission_unknown', closed_at INTEGER, "
         "revision INTEGER NOT NULL DEFAULT 1, process_owner TEXT NOT NULL DEFAULT '', lease_token TEXT, "
         "lease_expires_at INTEGER)");
    // The reference table is there already, yet the added column still forces a rebuild, which
    // must throw out the stale path.
    exec(db, kOldMediaRefsTable);
    exec(db, "INSERT INTO mvdance_task_media_refs VALUES ('a','p','stale.png')");
    // Copied columns that disagree with the JSON; owner and lease are not copies.
    exec(
        db,
        "INSERT INTO mvdance_video_tasks VALUES ('a','p','n',"
        R"('{"projectId":"p","taskId":"t-1","localState":"in_progress","revision":3,"createdAt":42,"videoUrl":"v.mp4"}',)"
        "'stale','queued',5,99,'owner-x','token',10)");

    // Starts after the set-up, so the statements counted are those of the schema step alone.
    SqlTrace trace(db);
    ASSERT_TRUE(ensure_mvdance_task_schema(db));
    EXPECT_EQ(
        trace.starting_with("ALTER"),
        std::vector<std::string>{"ALTER TABLE mvdance_video_tasks ADD COLUMN created_at INTEGER NOT NULL DEFAULT 0"});
    // One statement fills all copied columns for the whole table, including those that were there
    // before.
    EXPECT_EQ(trace.starting_with("UPDATE").size(), 1u);
    // Every copy follows the JSON: "stale" becomes "t-1", revision 99 becomes 3, and the closing
    // time 5 becomes null because the record has none. Owner, token and lease end keep their
    // values.
    EXPECT_EQ(query_rows(db, kCopiedColumns),
              (Rows{{"a", "t-1", "in_progress", "NULL", "3", "owner-x", "token", "10", "42"}}));
    EXPECT_EQ(query_rows(db, kAllRefs), (Rows{{"a", "p", "v.mp4"}}));
}

TEST_F(TaskStoreSchemaTest, EarlierFenceIndexIsDropped) {
    auto db = raw();
    ASSERT_TRUE(ensure_mvdance_task_schema(db));
    // The query for index names would match this one too, so a count of four afterwards already
    // means it is gone.
    exec(db, "CREATE INDEX idx_mvdance_active_source ON mvdance_video_tasks(project_id,source_node_id)");
    ASSERT_TRUE(ensure_mvdance_task_schema(db));
    EXPECT_EQ(query_rows(db, kVideoIndexes).size(), 4u);
    EXPECT_TRUE(query_rows(db, "SELECT name FROM sqlite_master WHERE name='idx_mvdance_active_source'").empty());
}

// Two open attempts of one source node cannot both stand behind the fence:
// the open fails and the migration of this run is undone, on every open.
TEST_F(TaskStoreSchemaTest, RowsBreakingTheFenceFailTheOpenAndLeaveTheOldLayout) {
    {
        auto old = raw();
        exec(old, kFourColumnTable);
        for (std::string_view attempt : {"a-1", "a-2"}) {
            // The old columns cannot show the clash. It appears once the JSON is copied: both
            // attempts are queued, with no task id and no closing time, for the same project and
            // source node, and the unique index cannot be built.
            insert_old_row(old, attempt, "p", "n", R"({"projectId":"p","localState":"queued","videoUrl":"v.mp4"})");
        }
    }
    // The second round shows that the first left nothing half done that would let a later open
    // pass or fail with another message.
    for (int open = 0; open < 2; ++open) {
        auto db = project::open_project_database(app);
        ASSERT_FALSE(db);
        EXPECT_EQ(db.error(), "Failed to initialize MVDance task indexes");
    }
    auto db = raw();
    // The columns had been added and filled before the index failed, so seeing the old four proves
    // that they were rolled back.
    EXPECT_EQ(query_rows(db, kColumnNames), column({"attempt_id", "project_id", "source_node_id", "record_json"}));
    EXPECT_TRUE(query_rows(db, kVideoIndexes).empty());
    EXPECT_TRUE(query_rows(db, "SELECT name FROM sqlite_master WHERE name='mvdance_task_media_refs'").empty());
    EXPECT_FALSE(db.in_transaction());
}

TEST_F(TaskStoreSchemaTest, RecordWithoutProjectIdFailsTheRebuildAndKeepsTheEarlierReferences) {
    {
        auto old = raw();
        exec(old, kFourColumnTable);
        exec(old, kOldMediaRefsTable);
        exec(old, "INSERT INTO mvdance_task_media_refs VALUES ('a-1','p','kept.png')");
        insert_old_row(old, "a-1", "p", "n-1", R"({"projectId":"p","videoUrl":"new.png"})");
        // The column holds a usable project, but the rebuild reads the JSON, where the project id
        // is a number and not text.
        insert_old_row(old, "bad-2", "p", "n-2", R"({"projectId":5,"videoUrl":"x.png"})");
    }
    // Must exist before the open, or the warning that names the attempt would not be captured.
    log::CapturedRecords records;
    auto db = project::open_project_database(app);
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error(), "MVDance task has no project association");
    EXPECT_TRUE(records.contains(log::Level::Warn, kTaskStoreLogTarget, "bad-2"));
    auto check = raw();
    // The sound first record does not get its new path in either: the rebuild replaces all
    // references or none, and the earlier ones survive.
    EXPECT_EQ(query_rows(check, kAllRefs), (Rows{{"a-1", "p", "kept.png"}}));
    EXPECT_EQ(query_rows(check, kColumnNames).size(), 4u);
}

// One record that cannot give its paths stops the open while a rebuild is
// due, so no media file in use goes unlisted; the log names the attempt.
TEST_F(TaskStoreSchemaTest, UnreadableRecordWhileARebuildIsDue) {
    struct Case {
        const char* name;
        const char* record_json;  // SQL literal
        // The two cases fail at different steps: a text value is read and then cannot be decoded,
        // while a blob is not accepted as text at all.
        const char* sentence;
    };
    const Case cases[] = {
        {"JSON text that does not parse", R"('{"projectId":"p","videoUrl":')", "Failed to decode MVDance task media"},
        {"a blob", "X'7B7D'", "Failed to read MVDance task media"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs a new file; the connection of the round before was closed when its scope
        // ended.
        std::filesystem::remove(db_path());
        auto db = raw();
        ASSERT_TRUE(ensure_mvdance_task_schema(db));
        exec(db, std::string("INSERT INTO mvdance_video_tasks(attempt_id,project_id,source_node_id,record_json) "
                             "VALUES ('broken-1','p','n',") +
                     c.record_json + ")");
        // The columns are current by now, so dropping this table makes the rebuild the only work
        // due and keeps the back-fill from failing first.
        exec(db, "DROP TABLE mvdance_task_media_refs");
        log::CapturedRecords records;
        // A failed run must leave the rebuild due. If it left an empty reference table behind, the
        // second run would succeed with the paths missing.
        for (int run = 0; run < 2; ++run) {
            auto ensured = ensure_mvdance_task_schema(db);
            ASSERT_FALSE(ensured);
            EXPECT_EQ(ensured.error(), c.sentence);
        }
        EXPECT_TRUE(records.contains(log::Level::Warn, kTaskStoreLogTarget, "broken-1"));
        EXPECT_TRUE(query_rows(db, "SELECT name FROM sqlite_master WHERE name='mvdance_task_media_refs'").empty());
        EXPECT_FALSE(db.in_transaction());

        // With the reference table in place no rebuild is due: the open works.
        exec(db, kOldMediaRefsTable);
        // The broken record is still stored; it is simply not read when nothing has to be rebuilt.
        EXPECT_TRUE(ensure_mvdance_task_schema(db));
    }
}

// The back-fill reads the JSON with SQLite's own functions and fails first.
TEST_F(TaskStoreSchemaTest, UnparsableRecordJsonWhileAMigrationIsDue) {
    auto db = raw();
    exec(db, kFourColumnTable);
    insert_old_row(db, "broken-1", "p", "n", R"({"projectId":"p","videoUrl":)");
    // The same kind of broken text as in the test above gives another message here, because added
    // columns bring the back-fill in before the media references are read.
    auto ensured = ensure_mvdance_task_schema(db);
    ASSERT_FALSE(ensured);
    EXPECT_EQ(ensured.error(), "Failed to restore MVDance task index columns");
    EXPECT_EQ(query_rows(db, kColumnNames).size(), 4u);
}

// SQLite refuses a BEGIN inside an open transaction, so the step has to work within the caller's.
// It must not commit either: the caller's ROLLBACK has to take both tables away again.
TEST_F(TaskStoreSchemaTest, NestsInTheCallersTransaction) {
    auto db = raw();
    exec(db, "BEGIN IMMEDIATE");
    ASSERT_TRUE(ensure_mvdance_task_schema(db));
    EXPECT_TRUE(db.in_transaction());
    exec(db, "ROLLBACK");
    EXPECT_TRUE(query_rows(db, "SELECT name FROM sqlite_master WHERE name LIKE 'mvdance%'").empty());
}

}  // namespace
}  // namespace quorvane::video::mvdance
