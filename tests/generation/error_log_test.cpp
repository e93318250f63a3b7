// The AI error log through its commands, on a fresh storage root.
#include "generation/error_log.hpp"

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/time.hpp"
#include "codec/codec.hpp"
#include "desktop/headless_shell.hpp"
#include "ipc/registry.hpp"
#include "project/database.hpp"
#include "project/writer_gate.hpp"
#include "support/command_calls.hpp"
#include "support/temp_dir.hpp"

namespace quorvane::generation::error_log_test {
namespace {

using codec::Json;

// The 37 keys in the exact order a listed item must have them. The round trip test builds its
// expected text from this array, so a key that is added or moved in the record has to change here
// too.
constexpr std::string_view kKeys[] = {
    "id",          "userId",      "type",         "content",        "username",
    "tokenName",   "modelName",   "quota",        "promptTokens",   "completionTokens",
    "useTime",     "isStream",    "channel",      "channelName",    "tokenId",
    "group",       "ip",          "requestId",    "other",          "projectId",
    "nodeId",      "sourceType",  "failureStage", "providerId",     "model",
    "requestSize", "aspectRatio", "jobId",        "externalTaskId", "traceId",
    "category",    "statusCode",  "message",      "details",        "contextJson",
    "createdAt",   "updatedAt",
};

// CommandCalls is a base and so is built before the registry and shell members it is given. Its
// constructor may only bind to them, not use them; the commands are registered in the fixture's
// own body, when the members exist.
class ErrorLogTest : public ::testing::Test, protected test::CommandCalls {
protected:
    ErrorLogTest() : test::CommandCalls(registry, shell) { register_error_log_commands(registry); }

    // Serves as a witness: where a command must stop before it opens the database, the tests check
    // that this file was not made.
    std::filesystem::path db_path() const { return env.app_data() / "projects.db"; }

    // A record with the six required keys; created a minute ago by default.
    static Json minimal(std::string id, std::int64_t created_at = base::current_time_millis() - 60'000,
                        std::int64_t updated_at = 0) {
        // An updated_at of 0 stands for "same as created_at", so a caller cannot ask for a stored
        // 0 next to another creation time.
        return Json{{"id", std::move(id)},      {"sourceType", "image"},
                    {"failureStage", "submit"}, {"message", "boom"},
                    {"createdAt", created_at},  {"updatedAt", updated_at ? updated_at : created_at}};
    }
    void upsert(Json record) { ok("upsert_error_log_item", {{"record", std::move(record)}}); }
    Json list() { return ok("list_error_log_items"); }
    // Keeps the order of the list, which the sorting test relies on. Listing also removes expired
    // records, so the ids of such records do not show up here.
    std::vector<std::string> ids() {
        std::vector<std::string> out;
        for (const auto& item : list()) out.push_back(item["id"].get<std::string>());
        return out;
    }

    // A connection of the test's own, for counting or preparing rows without going through a
    // command that would prune them.
    sqlite::Database database() {
        auto db = project::open_project_database(app);
        EXPECT_TRUE(db) << db.error();
        return std::move(*db);
    }

    // Declared first, so the isolated environment stands before the shell and app are built and is
    // taken down after them.
    test::IsolatedEnvironment env;
    desktop::HeadlessShell shell;
    shell::AppHandle app{shell};
    ipc::CommandRegistry registry;
};

TEST_F(ErrorLogTest, EmptyLogListsAsEmptyArray) {
    const auto answer = call("list_error_log_items");
    ASSERT_TRUE(answer.ok) << answer.json;
    EXPECT_EQ(answer.json, "[]");
}

TEST_F(ErrorLogTest, FullRecordRoundTripsWithAllKeysInOrder) {
    // The time has to be recent, or the list would drop the record as expired before it could be
    // compared.
    const std::int64_t now = base::current_time_millis();
    Json full = Json::object();
    // The texts all differ from each other, and so do the numbers, so two columns swapped on the
    // way in or out would show.
    full["id"] = "e1";
    full["userId"] = 7;
    full["type"] = 2;
    full["content"] = "c";
    full["username"] = "u";
    full["tokenName"] = "t";
    full["modelName"] = "m";
    full["quota"] = -3;
    full["promptTokens"] = 11;
    full["completionTokens"] = 12;
    full["useTime"] = 13;
    full["isStream"] = true;
    full["channel"] = 4;
    full["channelName"] = "ch";
    // The largest 64-bit signed value, which a detour through a double would round to
    // 9223372036854775808.
    full["tokenId"] = 9223372036854775807LL;
    full["group"] = "g";
    full["ip"] = "127.0.0.1";
    full["requestId"] = "r";
    full["other"] = "o";
    full["projectId"] = "p";
    full["nodeId"] = "n";
    full["sourceType"] = "image";
    full["failureStage"] = "poll";
    full["providerId"] = "ppio";
    full["model"] = "x";
    full["requestSize"] = "1024x1024";
    full["aspectRatio"] = "1:1";
    full["jobId"] = "j";
    full["externalTaskId"] = "et";
    full["traceId"] = "tr";
    full["category"] = "cat";
    full["statusCode"] = 502;
    full["message"] = "bad gateway";
    full["details"] = "d";
    // Text that happens to hold JSON: it must come back as a quoted string, not as a nested
    // object.
    full["contextJson"] = "{\"a\":1}";
    full["createdAt"] = now;
    full["updatedAt"] = now + 1;
    upsert(full);

    const auto answer = call("list_error_log_items");
    ASSERT_TRUE(answer.ok);
    // Compared as text, because comparing parsed objects might not notice a changed key order.
    std::string expected = "[{";
    for (std::string_view key : kKeys) {
        // The opening "[{" is two characters long, so the first key gets no comma and each later
        // one does.
        if (expected.size() > 2) expected += ",";
        expected += fmt::format("\"{}\":{}", key, codec::to_text(full[std::string(key)]));
    }
    expected += "}]";
    EXPECT_EQ(answer.json, expected);
}

TEST_F(ErrorLogTest, AbsentKeysTakeTheirDefaultsAndOptionalsListAsNull) {
    // Leaves out everything but the required keys, yet the listed item still has all 37.
    upsert(minimal("e1"));
    const Json item = list().at(0);
    ASSERT_EQ(item.size(), 37u);
    EXPECT_EQ(item["type"], 5);
    EXPECT_EQ(item["userId"], 0);
    EXPECT_EQ(item["isStream"], false);
    EXPECT_EQ(item["group"], "");
    for (std::string_view key : {"requestId", "projectId", "statusCode", "contextJson"})
        EXPECT_TRUE(item[std::string(key)].is_null()) << key;
}

TEST_F(ErrorLogTest, ListsNewestFirstThenByUpdatedAt) {
    // Ten seconds back, so that even t + 100 does not lie in the future.
    const std::int64_t t = base::current_time_millis() - 10'000;
    // Creation time decides first: "old" was updated at t but created at t - 5, so it comes last.
    // The two created at t are settled by their update time, t + 9 ahead of t + 1.
    upsert(minimal("old", t - 5, t));
    upsert(minimal("same-early", t, t + 1));
    upsert(minimal("same-late", t, t + 9));
    upsert(minimal("new", t + 100, t));
    EXPECT_EQ(ids(), (std::vector<std::string>{"new", "same-late", "same-early", "old"}));
}

TEST_F(ErrorLogTest, SecondUpsertReplacesFieldsButOnlyMovesCreatedAtEarlier) {
    const std::int64_t t = base::current_time_millis() - 60'000;
    struct Case {
        std::int64_t second_created;
        std::int64_t stored;
    };
    // The earlier creation time wins, but only a positive one counts. With t stored, t + 500
    // leaves t, t - 500 replaces it, and 0 and -5 are ignored although they are smaller.
    const Case cases[] = {{t + 500, t}, {t - 500, t - 500}, {0, t}, {-5, t}};
    int n = 0;
    for (const auto& c : cases) {
        // A new id for each case, since rows of earlier cases stay in the log; the list is
        // filtered by id below for the same reason.
        const std::string id = "e" + std::to_string(n++);
        upsert(minimal(id, t, t));
        Json second = minimal(id, c.second_created, t + 77);
        second["message"] = "second";
        second["type"] = 1;
        upsert(second);
        std::vector<Json> matches;
        for (const auto& item : list())
            if (item["id"] == id) matches.push_back(item);
        // A second row under the same id would mean that the upsert had inserted instead of
        // replaced.
        ASSERT_EQ(matches.size(), 1u) << "rows with id " << id;
        const Json& item = matches.front();
        EXPECT_EQ(item["createdAt"], c.stored) << c.second_created;
        EXPECT_EQ(item["updatedAt"], t + 77);
        EXPECT_EQ(item["message"], "second");
        EXPECT_EQ(item["type"], 1);
    }
}

TEST_F(ErrorLogTest, UnreadableRecordsAreRefusedBeforeAnythingIsOpened) {
    struct Case {
        std::string_view name;
        Json record;
        std::string reader_text;
    };
    // Both helpers start from a fresh valid record, so each case has a single thing wrong with it.
    auto without = [](std::string_view key) {
        Json r = minimal("e1");
        r.erase(std::string(key));
        return r;
    };
    auto with = [](std::string_view key, Json value) {
        Json r = minimal("e1");
        r[std::string(key)] = std::move(value);
        return r;
    };
    // A snake case key does not stand in for the camel case one: the reader reports sourceType as
    // missing.
    Json snake = minimal("e1");
    snake.erase("sourceType");
    snake["source_type"] = "image";
    // An explicit null is not the same as an absent key: without "type" a record takes the default
    // 5, with "type": null it is refused. Numbers are not converted either, so 1.5 or "1" is no
    // quota and 1 is no isStream.
    const Case cases[] = {
        {"no sourceType", without("sourceType"), "missing field `sourceType`"},
        {"no id", without("id"), "missing field `id`"},
        {"no updatedAt", without("updatedAt"), "missing field `updatedAt`"},
        {"snake case", snake, "missing field `sourceType`"},
        {"type null", with("type", nullptr), ""},
        {"quota fraction", with("quota", 1.5), ""},
        {"quota text", with("quota", "1"), ""},
        {"isStream 1", with("isStream", 1), ""},
        {"message null", with("message", nullptr), ""},
        {"not an object", Json("e1"), "struct ErrorLogItemRecord"},
    };
    for (const auto& c : cases) {
        const std::string error = this->error("upsert_error_log_item", {{"record", c.record}});
        // A result of 0 from rfind at position 0 means that the error starts with this prefix.
        EXPECT_EQ(error.rfind("invalid args `record` for command `upsert_error_log_item`: ", 0), 0u)
            << c.name << ": " << error;
        EXPECT_NE(error.find(c.reader_text), std::string::npos) << c.name << ": " << error;
    }
    EXPECT_FALSE(std::filesystem::exists(db_path()));
}

TEST_F(ErrorLogTest, ExpiredRecordIsStoredThenRemovedByTheNextListOrPrune) {
    // A full minute past the retention time, so the time the test takes cannot change the outcome.
    const std::int64_t old = base::current_time_millis() - kErrorLogRetentionMs - 60'000;
    upsert(minimal("old", old));
    {
        // Counted directly in the table, because the list command would remove the row and hide
        // that it had been stored at all.
        auto db = database();
        EXPECT_EQ(sqlite::first_integer(db, "SELECT COUNT(*) FROM ai_error_logs").value(), 1);
    }
    EXPECT_EQ(ok("prune_error_log_items"), Json());
    EXPECT_TRUE(list().empty());

    // The second round leaves out the prune command, so here it is the list itself that drops the
    // old record.
    upsert(minimal("old", old));
    upsert(minimal("fresh"));
    EXPECT_EQ(ids(), std::vector<std::string>{"fresh"});
}

TEST_F(ErrorLogTest, PruneCutoffBeforeTheEpochKeepsEveryNonNegativeRow) {
    // By the real clock this row expired long ago, so the test must not list it: that would remove
    // it. It is counted in the table instead.
    upsert(minimal("zero", 0, 1));
    auto db = database();
    {
        // Pruning takes a writer that only a lease of the gate gives out; the block ends the lease
        // before the count.
        const project::WriterLease lease = project::enter_writer_gate(db);
        ASSERT_TRUE(prune_expired_error_logs(lease.writer(db), 0));
    }
    EXPECT_EQ(sqlite::first_integer(db, "SELECT COUNT(*) FROM ai_error_logs").value(), 1);
}

TEST_F(ErrorLogTest, DeleteAndClear) {
    upsert(minimal(""));
    upsert(minimal("a"));
    upsert(minimal("b"));
    EXPECT_EQ(ok("delete_error_log_item", {{"itemId", "nope"}}), Json());
    // Ids are matched exactly: the leading blank makes this another id, so the row "a" stays. An
    // id that matches nothing is no error, and all three rows are still there afterwards.
    EXPECT_EQ(ok("delete_error_log_item", {{"itemId", " a"}}), Json());
    EXPECT_EQ(ids().size(), 3u);
    EXPECT_EQ(ok("delete_error_log_item", {{"itemId", ""}}), Json());
    EXPECT_EQ(ok("delete_error_log_item", {{"itemId", "a"}}), Json());
    EXPECT_EQ(ids(), std::vector<std::string>{"b"});
    EXPECT_EQ(ok("clear_error_log_items"), Json());
    EXPECT_TRUE(list().empty());
}

TEST_F(ErrorLogTest, OlderTableGainsTheUsageColumnsWithTheirDefaults) {
    {
        auto db = database();
        // There is no IF NOT EXISTS, so this also shows that opening the database does not create
        // the log table; the log's own calls see to that.
        ASSERT_TRUE(db.execute_batch(
            "CREATE TABLE ai_error_logs (id TEXT PRIMARY KEY, project_id TEXT, node_id TEXT, source_type TEXT NOT "
            "NULL, failure_stage TEXT NOT NULL, provider_id TEXT, model TEXT, request_size TEXT, aspect_ratio TEXT, "
            "job_id TEXT, external_task_id TEXT, trace_id TEXT, category TEXT, status_code INTEGER, message TEXT NOT "
            "NULL, details TEXT, context_json TEXT, created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL);"));
        // Current, so the listing below upgrades the row and does not prune it.
        const std::int64_t now = base::current_time_millis();
        ASSERT_TRUE(db.execute(
            fmt::format("INSERT INTO ai_error_logs (id, source_type, failure_stage, message, created_at, updated_at) "
                        "VALUES ('legacy', 'image', 'submit', 'm', {}, {})",
                        now, now)));
    }
    // This first command on the older table adds the missing columns; the old row then reads with
    // the same defaults as a new record that leaves those keys out.
    const Json items = list();
    ASSERT_EQ(items.size(), 1u);
    const Json& item = items[0];
    EXPECT_EQ(item["type"], 5);
    EXPECT_EQ(item["userId"], 0);
    EXPECT_EQ(item["quota"], 0);
    EXPECT_EQ(item["tokenId"], 0);
    EXPECT_EQ(item["isStream"], false);
    EXPECT_EQ(item["group"], "");
    EXPECT_EQ(item["content"], "");
    EXPECT_TRUE(item["requestId"].is_null());
    // The quoted column was added once and is found by its bare name later.
    upsert(minimal("next"));
    // The legacy row and the new one: the upgrade kept what the table held.
    EXPECT_EQ(ids().size(), 2u);
}

TEST_F(ErrorLogTest, AnotherInstanceHoldingTheStorageBlocksEveryCommand) {
    // The folder must exist before the foreign session can be written into it; no command has run
    // yet that could have made it.
    std::filesystem::create_directories(env.app_data());
    test::write_foreign_storage_session(env.app_data());
    const std::pair<std::string_view, Json> calls[] = {
        {"list_error_log_items", Json::object()},          {"upsert_error_log_item", Json{{"record", minimal("e1")}}},
        {"delete_error_log_item", Json{{"itemId", "e1"}}}, {"clear_error_log_items", Json::object()},
        {"prune_error_log_items", Json::object()},
    };
    for (const auto& [name, args] : calls) {
        // The message names process 4242, the foreign holder, and must be the same for reading and
        // writing commands.
        const std::string error = this->error(name, args);
        EXPECT_EQ(error.rfind("Storage is active in another app instance (process id 4242).", 0), 0u)
            << name << ": " << error;
    }
    EXPECT_FALSE(std::filesystem::exists(db_path()));
}

TEST_F(ErrorLogTest, WritersSideBySideLoseNothing) {
    constexpr int kThreads = 6;
    constexpr int kEach = 15;
    // One slot for each thread, so the threads never write to the same string and need no lock. A
    // slot keeps its thread's last failure.
    std::vector<std::string> failures(kThreads);
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < kThreads; ++t) {
            // The thread number is captured by copy, since the loop goes on changing t while the
            // threads run.
            threads.emplace_back([&, t] {
                for (int i = 0; i < kEach; ++i) {
                    // The thread and step make the id unique, from t0-0 to t5-14, so no upsert
                    // replaces another's row.
                    auto record = codec::from_value<ErrorLogItemRecord>(minimal(fmt::format("t{}-{}", t, i)));
                    if (auto done = upsert_error_log_item(app, *record); !done) failures[t] = done.error();
                    // Readers and the other deletes interleave with the writes.
                    if (i % 5 == 0) {
                        if (auto listed = list_error_log_items(app); !listed) failures[t] = listed.error();
                        // No record has the id "none", so these deletes compete for the storage
                        // without lowering the final count.
                        if (auto gone = delete_error_log_item(app, "none"); !gone) failures[t] = gone.error();
                    }
                }
            });
        }
    }
    // The threads were joined when their vector left the block, so the slots and the log are read
    // at rest.
    for (const auto& failure : failures) EXPECT_EQ(failure, "");
    // Six threads with 15 records each: all 90 must be there.
    EXPECT_EQ(ids().size(), static_cast<std::size_t>(kThreads * kEach));
}

}  // namespace
}  // namespace quorvane::generation::error_log_test
