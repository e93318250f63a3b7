// The job store: where its table lives, the row operations and their
// failure texts, and the pure readers of meta and results.
#include "generation/job_store.hpp"

#include <filesystem>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "codec/codec.hpp"
#include "generation/job_owner.hpp"
#include "jobs_fixture.hpp"
#include "project/file_connection.hpp"
#include "storage/config.hpp"
#include "storage/process_owner.hpp"
#include "support/stalled_fuse.hpp"

namespace quorvane::generation::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST_F(JobsTest, TableLivesInTheAppDataFolderEvenWithACustomStorageRoot) {
    const std::filesystem::path custom = env.root() / "custom-root";
    std::filesystem::create_directories(custom);
    // A projects.db in the custom root that the project subsystem made.
    { ASSERT_TRUE(sqlite::Database::open(custom / "projects.db")); }
    ASSERT_TRUE(storage::write_storage_config(app(), {custom.string(), {}}));

    const std::string id = submit();
    EXPECT_EQ(final_status(id)["status"], "succeeded");

    auto custom_db = sqlite::Database::open(custom / "projects.db");
    ASSERT_TRUE(custom_db);
    EXPECT_EQ(sqlite::first_integer(*custom_db, "SELECT COUNT(*) FROM sqlite_master WHERE name LIKE 'ai_generation%'")
                  .value(),
              0);
    auto db = jobs_db();
    // The owner column is added to every jobs file, new or earlier, alike.
    EXPECT_EQ(sqlite::first_text(db, "SELECT sql FROM sqlite_master WHERE name = 'ai_generation_jobs'").value(),
              "CREATE TABLE ai_generation_jobs (\n    job_id TEXT PRIMARY KEY,\n    provider_id TEXT NOT NULL,\n"
              "    status TEXT NOT NULL,\n    resumable INTEGER NOT NULL DEFAULT 0,\n    external_task_id TEXT,\n"
              "    external_task_meta_json TEXT,\n    result TEXT,\n    error TEXT,\n"
              "    created_at INTEGER NOT NULL,\n    updated_at INTEGER NOT NULL\n, owner TEXT)");
    EXPECT_EQ(sqlite::first_integer(db, "SELECT COUNT(*) FROM sqlite_master WHERE name LIKE 'idx_ai_generation_jobs_%'")
                  .value(),
              2);
    EXPECT_EQ(sqlite::first_text(db, "PRAGMA journal_mode").value(), "wal");
    // The store claims no storage session.
    EXPECT_FALSE(std::filesystem::exists(env.app_data() / "storage-session.json"));
    EXPECT_FALSE(std::filesystem::exists(custom / "storage-session.json"));
}

// Rows an earlier version kept in the app-data projects.db are copied once,
// when the jobs' own file is made; after that projects.db is never read, so
// a storage operation that replaces it takes no job away.
TEST_F(JobsTest, RowsOfTheEarlierProjectsDatabaseAreAdoptedOnce) {
    {
        std::filesystem::create_directories(env.app_data());
        auto old = sqlite::Database::open(env.app_data() / "projects.db");
        ASSERT_TRUE(old);
        ASSERT_TRUE(ensure_ai_generation_jobs_table(*old));
        ASSERT_TRUE(old->execute_batch(
            "INSERT INTO ai_generation_jobs VALUES ('old', 'fake', 'running', 1, 't-1', NULL, NULL, NULL, 5, 6)"));
    }
    auto loaded = load_generation_job(app(), "old").value();
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->external_task_id, "t-1");
    EXPECT_EQ(loaded->created_at, 5);
    EXPECT_TRUE(std::filesystem::exists(env.app_data() / kJobsDatabaseFileName));

    {
        auto old = sqlite::Database::open(env.app_data() / "projects.db");
        ASSERT_TRUE(old);
        ASSERT_TRUE(old->execute_batch(
            "DELETE FROM ai_generation_jobs; INSERT INTO ai_generation_jobs VALUES ('later', 'fake', 'running', 1, "
            "'t-2', NULL, NULL, NULL, 7, 8)"));
    }
    EXPECT_TRUE(load_generation_job(app(), "old").value().has_value());
    EXPECT_FALSE(load_generation_job(app(), "later").value().has_value());
}

TEST_F(JobsTest, RowOperationsOnMissingAndDuplicateRows) {
    auto missing = load_generation_job(app(), "nope");
    ASSERT_TRUE(missing) << missing.error();
    EXPECT_FALSE(missing->has_value());
    EXPECT_FALSE(load_generation_job(app(), "").value().has_value());
    EXPECT_TRUE(update_generation_job(app(), "nope", "failed", std::nullopt, "x"));
    EXPECT_TRUE(touch_generation_job(app(), "nope"));
    EXPECT_EQ(row("nope"), "");

    insert_row({"j1", "fake", job_state::kSucceeded, true, "t", R"({"expires_at":5})", "r", std::nullopt});
    auto again = insert_generation_job(app(), NewGenerationJob::queued("j1", "other"));
    ASSERT_FALSE(again);
    EXPECT_THAT(again.error(), StartsWith("Failed to insert generation job: "));
    EXPECT_THAT(again.error(), HasSubstr("UNIQUE constraint failed"));
    EXPECT_EQ(row("j1"), "succeeded|r|NULL");

    auto loaded = load_generation_job(app(), "j1").value();
    ASSERT_TRUE(loaded);
    EXPECT_EQ(codec::to_text(generation_job_status_from_row(*loaded)),
              R"({"job_id":"j1","status":"succeeded","provider_id":"fake","external_task_id":"t",)"
              R"("observation_deadline_at":5000,"result":"r","error":null})");

    ASSERT_TRUE(update_generation_job(app(), "j1", "running", std::nullopt, std::nullopt));
    EXPECT_EQ(row("j1"), "running|NULL|NULL");
    EXPECT_FALSE(update_generation_job_if_status(app(), "j1", "queued", "failed", std::nullopt, "late").value());
    EXPECT_EQ(row("j1"), "running|NULL|NULL");
    EXPECT_TRUE(update_generation_job_if_status(app(), "j1", "running", "failed", std::nullopt, "late").value());
    EXPECT_EQ(row("j1"), "failed|NULL|late");
}

// The submission's answer lands on its "submitting" row, or on one judged
// "unknown" for want of that answer (no task id); never on a row that has a
// task or an outcome of its own.
TEST_F(JobsTest, ASubmissionsAnswerLandsOnlyOnARowAwaitingIt) {
    const struct {
        std::string_view name;
        NewGenerationJob job;
        bool stored;
    } cases[] = {
        {"submitting", NewGenerationJob::submitting("s", "fake", "{}"), true},
        {"unknown without a task",
         {"u", "fake", job_state::kUnknown, true, {}, {}, {}, "may have been submitted"},
         true},
        {"unknown with a task", {"t", "fake", job_state::kUnknown, true, "t-9", {}, {}, "no verdict"}, false},
        {"queued", NewGenerationJob::waiting("q", "fake", "{}"), false},
        {"running", NewGenerationJob::running_task("r", "fake", "t-8", std::nullopt), false},
        {"failed", {"f", "fake", job_state::kFailed, true, {}, {}, {}, "not sent"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NewGenerationJob task = c.job;
        task.job_id += "-task";
        insert_row(task);
        const std::string before = row(task.job_id);
        EXPECT_EQ(store_generation_job_task(app(), task.job_id, job_state::kRunning, "t-1", std::nullopt).value(),
                  c.stored);
        EXPECT_EQ(row(task.job_id), c.stored ? "running|NULL|NULL" : before);

        NewGenerationJob outcome = c.job;
        outcome.job_id += "-outcome";
        insert_row(outcome);
        EXPECT_EQ(
            settle_generation_job_submission(app(), outcome.job_id, job_state::kSucceeded, "r", std::nullopt).value(),
            c.stored);
        EXPECT_EQ(row(outcome.job_id), c.stored ? "succeeded|r|NULL" : before);
    }
}

TEST_F(JobsTest, AStoredRowOfAnotherTypeIsALoadFailure) {
    insert_row(NewGenerationJob::queued("j2", "fake"));
    {
        auto db = jobs_db();
        ASSERT_TRUE(db.execute("UPDATE ai_generation_jobs SET result = x'00' WHERE job_id = 'j2'"));
    }
    auto loaded = load_generation_job(app(), "j2");
    ASSERT_FALSE(loaded);
    EXPECT_THAT(loaded.error(), StartsWith("Failed to load generation job: "));
}

TEST_F(JobsTest, WritersSideBySideNeverFindTheDatabaseLocked) {
    constexpr int kThreads = 8;
    constexpr int kRowsEach = 15;
    std::vector<std::string> failures(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRowsEach; ++i) {
                const std::string id = "w" + std::to_string(t) + "-" + std::to_string(i);
                base::Status step = insert_generation_job(app(), NewGenerationJob::queued(id, "fake"));
                if (step) step = update_generation_job(app(), id, "running", std::nullopt, std::nullopt);
                if (step) step = touch_generation_job(app(), id);
                if (!step) failures[t] = step.error();
            }
        });
    }
    for (auto& thread : threads) thread.join();
    for (const std::string& failure : failures) EXPECT_EQ(failure, "");
    auto db = jobs_db();
    EXPECT_EQ(sqlite::first_integer(db, "SELECT COUNT(*) FROM ai_generation_jobs WHERE status = 'running'").value(),
              kThreads * kRowsEach);
}

// Each job operation opens a connection of its own. Were its close the
// file's last, it would fold the log into the file and delete it, holding
// every other operation's open meanwhile, on a slow disk past its busy
// time-out: a row then stayed "submitting" with its task accepted. An idle
// connection kept on the file takes that close; its release folds the log.
TEST_F(JobsTest, AnOperationsCloseLeavesTheLogToTheConnectionKeptOnTheFile) {
    ASSERT_TRUE(insert_generation_job(app(), NewGenerationJob::queued("k1", "fake")));
    const std::filesystem::path file = env.app_data() / kJobsDatabaseFileName;
    EXPECT_TRUE(std::filesystem::exists(file.string() + "-wal"));

    project::release_kept_database_connection();
    EXPECT_FALSE(std::filesystem::exists(file.string() + "-wal"));
    test::TempDir copy;
    std::filesystem::copy_file(file, copy / "alone.db");
    auto alone = sqlite::Database::open(copy / "alone.db");
    ASSERT_TRUE(alone);
    EXPECT_EQ(sqlite::first_integer(*alone, "SELECT COUNT(*) FROM ai_generation_jobs WHERE job_id = 'k1'").value(), 1);
    // The next operation keeps one again.
    EXPECT_EQ(row("k1"), "queued|NULL|NULL");
    EXPECT_TRUE(std::filesystem::exists(file.string() + "-wal"));
}

TEST(ObservationDeadline, ReadsExpiresAtAsSecondsOrMilliseconds) {
    struct Case {
        std::optional<std::string> meta;
        std::optional<std::int64_t> expected;
    };
    const Case cases[] = {
        {R"({"expires_at":1700000000})", 1'700'000'000'000},
        {R"({"expires_at":1700000000000})", 1'700'000'000'000},
        {R"({"expires_at":99999999999})", 99'999'999'999'000},
        {R"({"expires_at":100000000000})", 100'000'000'000},
        {R"({"expires_at":"1700000000"})", std::nullopt},
        {R"({"expires_at":0})", std::nullopt},
        {R"({"expires_at":-5})", std::nullopt},
        {R"({"expires_at":1.5})", std::nullopt},
        {R"({"expires_at":18446744073709551615})", std::nullopt},
        {R"({"other":1})", std::nullopt},
        {R"([1700000000])", std::nullopt},
        {"not json", std::nullopt},
        {std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(observation_deadline_from_meta(c.meta), c.expected) << c.meta.value_or("-");
}

TEST(InlineImageData, DataUrlsAndLongBase64Only) {
    const std::string base64_1024(1024, 'A');
    struct Case {
        std::string text;
        bool inline_data;
    };
    const Case cases[] = {
        {"data:image/png;base64,AAAA", true},
        {" \u3000data:image/webp;base64,AAAA", true},
        {"DATA:image/png;base64,AAAA", false},
        {base64_1024, false},
        {base64_1024 + "=", true},
        {base64_1024 + "+/", true},
        {base64_1024 + "-", false},
        {"https://cdn.example/" + base64_1024, false},
        {"/home/user/" + base64_1024 + ".png", false},
    };
    for (const Case& c : cases) EXPECT_EQ(looks_like_inline_image_data(c.text), c.inline_data) << c.text.substr(0, 30);
}

// The job owners' folder may be a link onto a share that stopped answering:
// a submission is told so by name instead of waiting with it, and an owner
// the folder would tell of is judged alive (its rows are left alone).
TEST_F(JobsTest, AJobOwnersFolderThatDoesNotAnswerRefusesSubmissionsByNameAndJudgesNobody) {
    auto data = storage::ensure_app_data_dir(app());
    ASSERT_TRUE(data) << data.error();
    test::StalledFuse share(data->parent_path() / "share");
    if (!share.unavailable().empty()) GTEST_SKIP() << share.unavailable();
    const auto folder = *data / std::string(storage::kOwnerLeaseFolder);
    std::filesystem::create_directory_symlink(share.mount_point() / "held-walk-owners", folder);

    for (int round = 0; round < 2; ++round) {
        EXPECT_THAT(calls().error("submit_generate_image_job", {{"request", request()}}),
                    HasSubstr("The job owners' folder " + folder.string() + " does not answer"));
    }
    EXPECT_EQ(generation_owner_state(app(), "0b4a3c1e-7f0e-4d4e-9a51-6a0d2c9e1f00"), storage::OwnerState::Alive);
    EXPECT_EQ(fake->submit_calls + fake->generate_calls, 0);
}

}  // namespace
}  // namespace quorvane::generation::testing
