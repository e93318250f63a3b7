/*
 * Runs the Jimeng queue commands (upsert, list by project, list all, delete) against a real SQLite
 * file in the fixture's data directory. Most tests write through the commands and read back
 * through them. Some open a second connection to the same file, to see what was stored, to damage
 * a row or to compete for the write lock. Payload text is converted on the way in and again on the
 * way out, so the stored and the listed form can differ.
 */
#include "video/jimeng_queue/jimeng_queue.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "sqlite/sqlite.hpp"
#include "storage/config.hpp"
#include "support/command_fixture.hpp"
#include "video/jimeng_queue/commands.hpp"

namespace quorvane::video::jimeng_queue {
namespace {

using codec::Json;

// Shared helpers for the tests: building a record, writing it through the command and reaching the
// database file directly.
class JimengQueueTest : public test::RegisteredCommandTest<&register_jimeng_queue_commands> {
protected:
    std::filesystem::path root() const { return env.app_data(); }

    // Sets the 12 required keys of the 18. The six left out (scheduledAt, submitId, lastError,
    // startedAt, nextRetryAt, completedAt) may be absent and are listed as null.
    static Json job(std::string id, std::string project, std::int64_t created, std::string payload = R"({"a":1})") {
        return Json{{"jobId", std::move(id)},
                    {"projectId", std::move(project)},
                    {"sourceNodeId", "s"},
                    {"resultNodeId", "r"},
                    {"title", "t"},
                    {"status", "queued"},
                    {"payloadJson", std::move(payload)},
                    {"attemptCount", 0},
                    {"maxAttempts", 3},
                    {"warningsJson", "[]"},
                    {"createdAt", created},
                    {"updatedAt", created}};
    }
    // The command answers JSON null on success, which a default Json compares equal to.
    void upsert(const Json& record) {
        EXPECT_EQ(commands.ok("upsert_jimeng_video_queue_job", {{"record", record}}), Json());
    }
    std::vector<std::string> ids(const Json& list) {
        std::vector<std::string> out;
        for (const Json& item : list) out.push_back(item["jobId"].get<std::string>());
        return out;
    }
    // Opens a new connection on each call. It sees committed data, since the commands use a
    // connection of their own.
    sqlite::Database raw() { return sqlite::Database::open(root() / storage::kDatabaseFileName).value(); }
    // Reads the column itself, bypassing the conversion that the list commands apply to the
    // payload.
    std::string stored_payload(std::string_view id) {
        auto db = raw();
        return sqlite::first_text(db, "SELECT payload_json FROM jimeng_video_queue_jobs WHERE job_id = ?1", id).value();
    }
};

TEST_F(JimengQueueTest, RoundTripsAndReplacesEveryColumnOnConflict) {
    upsert(job("j1", "p1", 20));
    // Same jobId but another project, an earlier creation time and a new payload. The old row must
    // be replaced whole, so the job disappears from p1.
    Json changed = job("j1", "p2", 5, R"({"b" : 2})");
    changed["scheduledAt"] = -7;
    changed["submitId"] = "sub";
    changed["lastError"] = nullptr;
    // A key the record does not know is accepted and ignored; it is absent from the listing below.
    changed["extra"] = "dropped";
    upsert(changed);
    EXPECT_EQ(commands.ok("list_jimeng_video_queue_jobs", {{"projectId", "p1"}}), Json::array());
    // Keys come back in declaration order.
    EXPECT_EQ(commands.call("list_jimeng_video_queue_jobs", {{"projectId", "p2"}}).json,
              R"([{"jobId":"j1","projectId":"p2","sourceNodeId":"s","resultNodeId":"r","title":"t","status":"queued",)"
              R"("scheduledAt":-7,"submitId":"sub","payloadJson":"{\"b\" : 2}","attemptCount":0,"maxAttempts":3,)"
              R"("lastError":null,"warningsJson":"[]","startedAt":null,"nextRetryAt":null,"completedAt":null,)"
              R"("createdAt":5,"updatedAt":5}])");

    EXPECT_EQ(commands.ok("delete_jimeng_video_queue_job", {{"jobId", "j1"}}), Json());
    // Deleting an unknown id succeeds, so a delete can be repeated.
    EXPECT_EQ(commands.ok("delete_jimeng_video_queue_job", {{"jobId", "unknown"}}), Json());
    EXPECT_EQ(commands.ok("list_all_jimeng_video_queue_jobs"), Json::array());
}

// Creation times run 1, 5, 10, 20, 30 for e, d, b, c, a, unlike the order of insertion, so the
// result has to come from sorting. "P1" and " p1" are other projects than "p1": neither case nor
// blanks are evened out.
TEST_F(JimengQueueTest, ListsOrderByCreationAcrossProjectsAndMatchIdsExactly) {
    upsert(job("a", "p1", 30));
    upsert(job("b", "p2", 10));
    upsert(job("c", "p1", 20));
    upsert(job("d", "P1", 5));
    upsert(job("e", " p1", 1));
    EXPECT_EQ(ids(commands.ok("list_all_jimeng_video_queue_jobs")),
              (std::vector<std::string>{"e", "d", "b", "c", "a"}));
    EXPECT_EQ(ids(commands.ok("list_jimeng_video_queue_jobs", {{"projectId", "p1"}})),
              (std::vector<std::string>{"c", "a"}));
}

TEST_F(JimengQueueTest, MediaPathsAreStoredAsReferencesAndListedAsLocalPaths) {
    const std::string file = (root() / "media/v.mp4").string();
    upsert(job("m", "p", 1, Json{{"videoUrl", file}, {"z", 1}}.dump()));
    EXPECT_EQ(stored_payload("m"), R"({"videoUrl":"sb://storage/media/v.mp4","z":1})");
    const Json listed = commands.ok("list_jimeng_video_queue_jobs", {{"projectId", "p"}});
    // Listing turns the reference back into the full local path that was handed in.
    EXPECT_EQ(Json::parse(listed[0]["payloadJson"].get<std::string>())["videoUrl"], file);

    // Without a media field the text is kept byte for byte.
    upsert(job("n", "p", 2, "{ \"b\":1 ,\"a\":2}"));
    EXPECT_EQ(stored_payload("n"), "{ \"b\":1 ,\"a\":2}");
}

TEST_F(JimengQueueTest, RefusedRecordsWriteNothing) {
    // Each row spoils one key of an otherwise valid record. 3.0 is refused although it is whole,
    // because it is written as a floating point number. 9223372036854775808 is 2^63, one above the
    // largest i64.
    const struct {
        const char* key;
        Json value;  // null: the key removed
        const char* error_part;
    } fields[] = {
        {"attemptCount", nullptr, "missing field `attemptCount`"},
        {"createdAt", nullptr, "missing field `createdAt`"},
        {"warningsJson", nullptr, "missing field `warningsJson`"},
        {"attemptCount", 1.5, "invalid type: floating point `1.5`, expected i64"},
        {"attemptCount", 3.0, "invalid type: floating point `3.0`, expected i64"},
        {"maxAttempts", Json::parse("9223372036854775808"), "invalid value"},
        {"title", 1, "invalid type: integer `1`, expected a string"},
    };
    for (const auto& f : fields) {
        Json record = job("x", "p", 1);
        // A missing key and a key of the wrong type fail with different messages, hence the two
        // ways to spoil the record.
        if (f.value.is_null())
            record.erase(f.key);
        else
            record[f.key] = f.value;
        const std::string error = commands.error("upsert_jimeng_video_queue_job", {{"record", record}});
        EXPECT_NE(error.find(f.error_part), std::string::npos) << f.key << ": " << error;
    }
    EXPECT_EQ(commands.error("upsert_jimeng_video_queue_job", {{"record", 5}}),
              "invalid args `record` for command `upsert_jimeng_video_queue_job`: invalid type: integer `5`, expected "
              "struct JimengVideoQueueJobRecord");
    // The record itself is well formed here, but the text in payloadJson is not JSON, so the
    // failure comes from the payload conversion.
    EXPECT_TRUE(commands.error("upsert_jimeng_video_queue_job", {{"record", job("x", "p", 1, "{oops")}})
                    .starts_with("Failed to parse media ref json payload: "));
    Json negative = job("neg", "p", 1);
    // Negative counts are stored as they are; there is no range check below zero.
    negative["attemptCount"] = -4;
    upsert(negative);
    // Finding this one row also proves that none of the refused records named x was written.
    EXPECT_EQ(ids(commands.ok("list_all_jimeng_video_queue_jobs")), std::vector<std::string>{"neg"});
}

TEST_F(JimengQueueTest, ArrayFormNeedsAllEighteenValues) {
    // Values stand in declaration order, and optional ones must be present as null.
    Json array = Json::array({"arr", "p", "s", "r", "t", "queued", nullptr, nullptr, "{}", 0, 3, nullptr, "[]", nullptr,
                              nullptr, nullptr, 1, 1});
    upsert(array);
    // With 17 values the array is refused even though nothing but the last one is missing.
    array.erase(array.size() - 1);
    EXPECT_NE(commands.error("upsert_jimeng_video_queue_job", {{"record", array}}).find("with 18 elements"),
              std::string::npos);
}

TEST_F(JimengQueueTest, ABadStoredRowFailsTheWholeList) {
    upsert(job("good", "p", 1));
    upsert(job("bad", "p", 2));
    auto db = raw();
    // Goes around the commands, as an upsert would refuse this payload.
    ASSERT_TRUE(db.execute("UPDATE jimeng_video_queue_jobs SET payload_json = '{nope' WHERE job_id = 'bad'"));
    EXPECT_TRUE(commands.error("list_jimeng_video_queue_jobs", {{"projectId", "p"}})
                    .starts_with("Failed to parse media ref json payload: "));
    // The payload is made valid again, so the failure below can come from attempt_count alone.
    // SQLite can hold text in a column meant for integers, and the read then finds the wrong type.
    ASSERT_TRUE(
        db.execute("UPDATE jimeng_video_queue_jobs SET payload_json = '{}', attempt_count = 'x' WHERE job_id = 'bad'"));
    EXPECT_TRUE(
        commands.error("list_all_jimeng_video_queue_jobs").starts_with("Failed to read Jimeng queue job row: "));
}

// A second thread keeps taking the write lock while the commands write, so an upsert has to wait
// for the lock instead of failing as busy.
TEST_F(JimengQueueTest, WritesHoldWhileAnotherConnectionWrites) {
    upsert(job("seed", "p", 0));
    std::atomic<bool> stop = false;
    std::thread other([this, &stop] {
        auto db = raw();
        // Lets this thread wait up to 3 s for the lock when a command holds it.
        ASSERT_TRUE(db.set_busy_timeout(3000));
        for (int i = 0; !stop; ++i) {
            // An immediate transaction takes the write lock at its start, so the lock is held
            // through the 2 ms sleep before the commit.
            auto tx = sqlite::Transaction::begin_immediate(db);
            ASSERT_TRUE(tx);
            ASSERT_TRUE(
                db.execute("UPDATE jimeng_video_queue_jobs SET updated_at = updated_at + 1 WHERE job_id = 'seed'"));
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            ASSERT_TRUE(tx->commit());
            // Another command's writes: short transactions with gaps between them.
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
        }
    });
    for (int i = 1; i <= 40; ++i) upsert(job("j" + std::to_string(i), "p", i));
    // Must come before the join, because the other thread loops until it sees the flag.
    stop = true;
    other.join();
    // The 40 jobs of the loop and the seed row.
    EXPECT_EQ(commands.ok("list_jimeng_video_queue_jobs", {{"projectId", "p"}}).size(), 41u);
}

}  // namespace
}  // namespace quorvane::video::jimeng_queue
