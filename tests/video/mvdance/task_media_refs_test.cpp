/*
 * Covers the table that lists which media files each saved task still refers to, from finding
 * paths in a task's JSON to writing them under a savepoint. Replacing works per attempt, deleting
 * the old rows and then inserting the current ones, so it relies on a surrounding transaction to
 * undo a half-done change. The savepoint runner supplies one when the connection has none and
 * otherwise nests inside the caller's. The tests run on real database files, because locking and
 * commit failures are part of what is checked.
 */
#include "video/mvdance/tasks/task_media_refs.hpp"

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "codec/value.hpp"
#include "support/temp_dir.hpp"
#include "task_db_util.hpp"
#include "video/mvdance/tasks/task_record.hpp"
#include "video/mvdance/tasks/task_store_schema.hpp"

namespace quorvane::video::mvdance {
namespace {

using test_util::query_rows;
using test_util::Rows;

// A text that does not parse fails the test but still returns a default value, so the caller can
// carry on without reading an empty result.
codec::Json json(std::string_view text) {
    auto value = codec::parse_json(text);
    EXPECT_TRUE(value) << text;
    return value.value_or(codec::Json());
}

TEST(CollectTaskMediaPaths, PicksStringsUnderTheEighteenKeysAtAnyDepth) {
    struct Case {
        const char* name;
        const char* value;
        std::set<std::string> paths;
    };
    // Key names are matched exactly, so "VideoUrl" and "url" find nothing. Blank texts, the
    // ideographic blank included, are left out, but a path that merely starts with a blank is kept
    // as it stands, since trimming it would name a different file. A number or boolean under a
    // media key is ignored, while an object there is searched further. The result is a set, so a
    // path under two keys appears once.
    const Case cases[] = {
        {"three result paths and two references",
         R"({"videoUrl":"v.mp4","previewImageUrl":"poster.png","playbackUrl":"https://cdn/v.mp4",
             "requestSnapshot":{"references":[{"sourceUrl":"r1.png"},{"sourceUrl":"r2.png","kind":"image"}]}})",
         {"v.mp4", "poster.png", "https://cdn/v.mp4", "r1.png", "r2.png"}},
        {"one path under two keys", R"({"videoUrl":"same.mp4","references":[{"sourceUrl":"same.mp4"}]})", {"same.mp4"}},
        {"blank, ideographic blank and empty texts",
         "{\"playbackUrl\":\" \\t \",\"previewImageUrl\":\"\",\"videoUrl\":\"\xE3\x80\x80\"}",
         {}},
        {"a leading blank is kept", R"({"videoUrl":" v.mp4"})", {" v.mp4"}},
        {"other keys do not count", R"({"videoFileName":"/root/v.mp4","VideoUrl":"x","url":"y"})", {}},
        {"a number under a media key", R"({"videoUrl":5,"imageUrl":true})", {}},
        {"an object under a media key is still walked", R"({"imageUrl":{"sourcePath":"inner.png"}})", {"inner.png"}},
        {"the storage keys in snake case",
         R"({"image_path":"a","preview_image_path":"b","waveform_path":"c"})",
         {"a", "b", "c"}},
        {"a top-level array", R"([{"audioUrl":"a.mp3"},[{"playbackUrl":"p"}]])", {"a.mp3", "p"}},
        {"a scalar", R"("v.mp4")", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(collect_task_media_paths(json(c.value)), c.paths);
    }
}

class MediaRefsTest : public ::testing::Test {
protected:
    // The connection is opened raw, without any tables, so the schema has to be put in place
    // before each test.
    void SetUp() override { ASSERT_TRUE(ensure_mvdance_task_schema(db)); }

    Rows refs() {
        // Sorted by attempt and then path, so the expected rows do not depend on insertion order.
        return query_rows(db, "SELECT attempt_id,project_id,path FROM mvdance_task_media_refs ORDER BY 1,3");
    }

    // Must stay above the connection: the database path is built from it, and members are
    // destroyed in reverse order, so the connection goes first.
    test::TempDir dir;
    sqlite::Database db = test_util::open_raw(dir / "projects.db");
};

// Two attempts share "old.mp4" so that a delete by path alone would be noticed: replacing the rows
// of "a" must leave the one of "b" in place.
TEST_F(MediaRefsTest, ReplaceKeepsExactlyTheCurrentPathsOfOneAttempt) {
    ASSERT_TRUE(
        replace_mvdance_task_media_refs(sqlite::unshared_writer(db), "a", json(R"({"projectId":"p","videoUrl":"old.mp4",
        "previewImageUrl":"poster.png"})")));
    ASSERT_TRUE(replace_mvdance_task_media_refs(sqlite::unshared_writer(db), "b",
                                                json(R"({"projectId":"q","videoUrl":"old.mp4"})")));
    EXPECT_EQ(refs(), (Rows{{"a", "p", "old.mp4"}, {"a", "p", "poster.png"}, {"b", "q", "old.mp4"}}));

    ASSERT_TRUE(replace_mvdance_task_media_refs(sqlite::unshared_writer(db), "a",
                                                json(R"({"projectId":"p","videoUrl":"new.mp4"})")));
    EXPECT_EQ(refs(), (Rows{{"a", "p", "new.mp4"}, {"b", "q", "old.mp4"}}));

    // A record without media paths is valid and simply clears the attempt's rows.
    ASSERT_TRUE(replace_mvdance_task_media_refs(sqlite::unshared_writer(db), "a", json(R"({"projectId":"p"})")));
    EXPECT_EQ(refs(), (Rows{{"b", "q", "old.mp4"}}));
}

TEST_F(MediaRefsTest, ReplaceWithoutAStringProjectIdWritesNothing) {
    ASSERT_TRUE(replace_mvdance_task_media_refs(sqlite::unshared_writer(db), "a",
                                                json(R"({"projectId":"p","videoUrl":"kept.mp4"})")));
    // The project id must be a string, so a missing one, null, a number and a record that is not
    // an object all fail alike. The check has to come before the delete, otherwise "kept.mp4"
    // would be gone after the error.
    for (const char* record : {R"({"videoUrl":"new.mp4"})", R"({"projectId":null,"videoUrl":"new.mp4"})",
                               R"({"projectId":7,"videoUrl":"new.mp4"})", R"(["p","new.mp4"])"}) {
        SCOPED_TRACE(record);
        auto replaced = replace_mvdance_task_media_refs(sqlite::unshared_writer(db), "a", json(record));
        ASSERT_FALSE(replaced);
        EXPECT_EQ(replaced.error(), "MVDance task has no project association");
        EXPECT_EQ(refs(), (Rows{{"a", "p", "kept.mp4"}}));
    }
}

TEST_F(MediaRefsTest, ReplaceFailuresAreFixedSentences) {
    // A table that refuses writes stands in for a database failing under us.
    ASSERT_TRUE(db.execute_batch(
        "CREATE TRIGGER refuse_insert BEFORE INSERT ON mvdance_task_media_refs BEGIN SELECT RAISE(ABORT,'no'); END;"));
    // Attempt "a" has no rows yet, so the delete step finds nothing and the failure comes from the
    // insert.
    auto inserted = replace_mvdance_task_media_refs(sqlite::unshared_writer(db), "a",
                                                    json(R"({"projectId":"p","videoUrl":"v.mp4"})"));
    ASSERT_FALSE(inserted);
    EXPECT_EQ(inserted.error(), "Failed to persist MVDance media reference");

    // A row trigger fires only when there is a row to delete, so one has to exist. It can be
    // inserted only after the first trigger has been dropped, which makes the order of these
    // statements matter.
    ASSERT_TRUE(db.execute_batch(
        "CREATE TRIGGER refuse_delete BEFORE DELETE ON mvdance_task_media_refs BEGIN SELECT RAISE(ABORT,'no'); END;"
        "DROP TRIGGER refuse_insert;"
        "INSERT INTO mvdance_task_media_refs VALUES ('a','p','v.mp4');"));
    auto deleted = replace_mvdance_task_media_refs(sqlite::unshared_writer(db), "a", json(R"({"projectId":"p"})"));
    ASSERT_FALSE(deleted);
    // The sentence names the step that failed and leaves out SQLite's own text, here "no".
    EXPECT_EQ(deleted.error(), "Failed to refresh MVDance media references");
}

TEST_F(MediaRefsTest, SyncUsesTheRecordsJsonForm) {
    TaskRecord record;
    record.attempt_id = "a";
    record.project_id = "p";
    record.request_snapshot = json(R"({"references":[{"sourceUrl":"ref.png","previewImageUrl":"ref-thumb.png"}]})");
    record.video_url = "sb://storage/projects/p/v.mp4";
    record.playback_url = "https://cdn/v.mp4";
    record.video_file_name = "v.mp4";
    ASSERT_TRUE(sync_mvdance_task_media_refs(sqlite::unshared_writer(db), record));
    // The paths inside the request snapshot count as well as the record's own, while the bare file
    // name does not. The order is by bytes: "ref-thumb.png" precedes "ref.png" because "-" sorts
    // before ".".
    EXPECT_EQ(refs(), (Rows{{"a", "p", "https://cdn/v.mp4"},
                            {"a", "p", "ref-thumb.png"},
                            {"a", "p", "ref.png"},
                            {"a", "p", "sb://storage/projects/p/v.mp4"}}));
}

// The body's own work, and only it, is undone when the run fails.
TEST_F(MediaRefsTest, SavepointOnAConnectionWithoutTransaction) {
    ASSERT_TRUE(
        db.execute_batch("CREATE TABLE parent (id INTEGER PRIMARY KEY);"
                         "CREATE TABLE child (parent_id INTEGER REFERENCES parent(id) "
                         "DEFERRABLE INITIALLY DEFERRED);"
                         "PRAGMA foreign_keys=ON;"));
    using Body = std::function<std::expected<int, std::string>(const sqlite::Writer&)>;
    struct Case {
        const char* name;
        Body body;
        std::expected<int, std::string> result;
        // The cases share one database, so this is a running total: the first run adds a row and
        // the three failing ones must leave it at 1.
        std::int64_t rows_after;
    };
    const Case cases[] = {
        {"success commits", [&](const sqlite::Writer&) { return db.execute("INSERT INTO parent VALUES (1)") ? 1 : -1; },
         1, 1},
        {"a failed body",
         [&](const sqlite::Writer&) -> std::expected<int, std::string> {
             (void)db.execute("INSERT INTO parent VALUES (2)");
             return std::unexpected("body failed");
         },
         std::unexpected("body failed"), 1},
        // The release commits, and a deferred constraint refuses the commit.
        {"a failed release",
         [&](const sqlite::Writer&) -> std::expected<int, std::string> {
             (void)db.execute("INSERT INTO parent VALUES (3)");
             (void)db.execute("INSERT INTO child VALUES (99)");
             // The body succeeds, but the commit does not, so the caller gets the commit error in
             // place of the 3 and row 3 is undone.
             return 3;
         },
         std::unexpected("Failed to commit MVDance media transaction"), 1},
        {"a body that ended the transaction itself",
         [&](const sqlite::Writer&) -> std::expected<int, std::string> {
             (void)db.execute("ROLLBACK");
             // The rollback has already removed the savepoint, so undoing to it fails. That error
             // takes the place of the body's own, because the state of the database is then the
             // more important news.
             return std::unexpected("body failed");
         },
         std::unexpected("Failed to roll back MVDance media transaction"), 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(run_in_media_write_savepoint(db, c.body), c.result);
        // A transaction left open here would make the next case run nested, and its release would
        // no longer commit.
        EXPECT_FALSE(db.in_transaction());
        EXPECT_EQ(query_rows(db, "SELECT count(*) FROM parent"), (Rows{{std::to_string(c.rows_after)}}));
    }
    // An exception must undo the work just as an error does and then reach the caller unchanged.
    EXPECT_THROW(run_in_media_write_savepoint(db,
                                              [&](const sqlite::Writer&) -> std::expected<void, std::string> {
                                                  (void)db.execute("INSERT INTO parent VALUES (4)");
                                                  throw std::runtime_error("boom");
                                              }),
                 std::runtime_error);
    EXPECT_FALSE(db.in_transaction());
    EXPECT_EQ(query_rows(db, "SELECT count(*) FROM parent"), (Rows{{"1"}}));
}

// Outside a transaction the run writes in one of its own, queued with the
// file's other writers: each reads and then writes, and none fails on another
// ("database is locked") or writes over another's update.
TEST_F(MediaRefsTest, RunsOnSeveralConnectionsAtOnceNeitherFailNorLoseAnUpdate) {
    ASSERT_TRUE(
        db.execute_batch("PRAGMA journal_mode=WAL; CREATE TABLE counter (n INTEGER);"
                         "INSERT INTO counter VALUES (0);"));
    constexpr int kWriters = 8;
    constexpr int kRounds = 25;
    std::atomic<int> failures = 0;
    {
        // The threads are joined when this block ends, so the counter and the table are read only
        // after the last run is over.
        std::vector<std::jthread> writers;
        for (int w = 0; w < kWriters; ++w) {
            writers.emplace_back([&] {
                // A connection of its own for each thread, as the contention to be tested is
                // between connections to one file.
                auto own = test_util::open_raw(dir / "projects.db");
                // The short timeout leaves little room for waiting inside SQLite. If this check
                // fails, it ends just this thread, and the final total then falls short.
                ASSERT_TRUE(own.set_busy_timeout(50));
                for (int round = 0; round < kRounds; ++round) {
                    auto ran = run_in_media_write_savepoint(
                        own, [&](const sqlite::Writer&) -> std::expected<void, std::string> {
                            const auto rows = query_rows(own, "SELECT n FROM counter");
                            // The new value depends on the one just read. If two runs could both
                            // read 7, both would write 8 and one update would be lost, so the read
                            // and the write must belong to the same exclusive turn.
                            const int next = std::stoi(rows.at(0).at(0)) + 1;
                            if (!own.execute("UPDATE counter SET n = " + std::to_string(next)))
                                return std::unexpected(own.last_error().text());
                            return {};
                        });
                    if (!ran) ++failures;
                }
            });
        }
    }
    EXPECT_EQ(failures.load(), 0);
    // Eight writers with 25 rounds each have to arrive at exactly 200; a lower number means lost
    // updates even when no run reported an error.
    EXPECT_EQ(query_rows(db, "SELECT n FROM counter"), (Rows{{std::to_string(kWriters * kRounds)}}));
}

TEST_F(MediaRefsTest, SavepointInsideATransactionLeavesTheCommitToTheCaller) {
    // The caller's transaction is open before either run starts, so both work as savepoints within
    // it.
    ASSERT_TRUE(db.execute("BEGIN IMMEDIATE"));
    ASSERT_TRUE(run_in_media_write_savepoint(db, [&](const sqlite::Writer& writer) -> std::expected<void, std::string> {
        return replace_mvdance_task_media_refs(writer, "a", json(R"({"projectId":"p","videoUrl":"v.mp4"})"));
    }));
    auto failed =
        run_in_media_write_savepoint(db, [&](const sqlite::Writer& writer) -> std::expected<void, std::string> {
            (void)replace_mvdance_task_media_refs(writer, "b", json(R"({"projectId":"p","videoUrl":"w.mp4"})"));
            // The rows of "b" are already written at this point, so the failure has something to
            // undo.
            return std::unexpected("later step failed");
        });
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "later step failed");
    // Only the inner work is gone: the transaction is still open and the rows of "a" from the
    // first run are still visible in it.
    EXPECT_TRUE(db.in_transaction());
    EXPECT_EQ(refs(), (Rows{{"a", "p", "v.mp4"}}));
    // Rolling back also removes the rows of the run that succeeded, which shows that its release
    // did not commit anything.
    ASSERT_TRUE(db.execute("ROLLBACK"));
    EXPECT_TRUE(refs().empty());
}

}  // namespace
}  // namespace quorvane::video::mvdance
