// A FIFO renamed in and out as a database's journal while calls come, through
// the real executable. SQLite opens a leftover journal itself on the first
// read of a connection, long after any check of the path ran; only the open
// it makes through our checked open keeps such a call from waiting on the
// FIFO, and the whole core with it. Every call must answer within seconds (a
// blocked one never would), a refusal must name the file, and once the FIFO
// is gone everything is as before.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "codec/value.hpp"
#include "process.hpp"
#include "support/stdio_session.hpp"
#include "support/temp_dir.hpp"

namespace quorvane::app::journal_race {
namespace {

namespace fs = std::filesystem;
using codec::Json;

// Far above any answer on a loaded machine; a call held by a FIFO never
// answers at all.
constexpr auto kPatience = std::chrono::seconds(8);
constexpr auto kRaceLength = std::chrono::seconds(2);

using Answer = test::StdioAnswer;

// One --stdio session of the executable, taking calls several at a time.
struct Session : test::StdioSession {
    explicit Session(const fs::path& home)
        : test::StdioSession(QUORVANE_BINARY, testing::checked_child_home_env(home), kPatience) {}
};

// Renames a FIFO in as `journal` and out again, over and over, until stopped.
class FifoRacer {
public:
    explicit FifoRacer(fs::path journal) : journal_(std::move(journal)), fifo_(journal_.parent_path() / "race.fifo") {
        if (::mkfifo(fifo_.c_str(), 0600) != 0) throw std::runtime_error("mkfifo " + fifo_.string());
        thread_ = std::thread([this] {
            while (!stop_) {
                std::rename(fifo_.c_str(), journal_.c_str());
                std::this_thread::sleep_for(std::chrono::microseconds(500));
                std::rename(journal_.c_str(), fifo_.c_str());
                std::this_thread::sleep_for(std::chrono::microseconds(500));
            }
        });
    }
    ~FifoRacer() {
        stop_ = true;
        thread_.join();
        // A FIFO left as the journal would hold whoever opens it next.
        fs::remove(fifo_);
        if (struct stat info{}; ::lstat(journal_.c_str(), &info) == 0 && S_ISFIFO(info.st_mode)) fs::remove(journal_);
    }
    FifoRacer(const FifoRacer&) = delete;
    FifoRacer& operator=(const FifoRacer&) = delete;

private:
    fs::path journal_;
    fs::path fifo_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

std::vector<std::string> project_ids(const Answer& listed) {
    std::vector<std::string> ids;
    if (listed.ok && listed.value.is_array())
        for (const auto& summary : listed.value) ids.push_back(summary.value("id", std::string()));
    return ids;
}

TEST(JournalRace, AFifoRenamedInAndOutAsAJournalHoldsNoCall) {
    struct Case {
        std::string name;
        // The journal to race for the call that reads its database.
        std::function<fs::path(Session&, const fs::path& storage, Json& args)> journal;
        std::string command;
    };
    const std::vector<Case> cases{
        {"the project database's journal",
         [](Session&, const fs::path& storage, Json&) { return storage / "projects.db-journal"; },
         "list_project_summaries"},
        {"a backup's journal during its restore",
         [](Session& session, const fs::path&, Json& args) {
             const Answer made = session.call("create_database_backup");
             EXPECT_TRUE(made.ok) << made.error;
             const fs::path backup = made.value.value("path", std::string());
             args = Json{{"backupId", backup.filename().string()}};
             fs::path journal = backup;
             journal += "-journal";
             return journal;
         },
         "restore_database_backup"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir home;
        testing::make_child_home(home.path());
        Session session(home.path());
        const std::string record =
            R"({"record":{"id":"p-main","name":"P","projectType":"storyboard","createdAt":1,"updatedAt":1,)"
            R"("nodeCount":0,"nodesJson":"[]","edgesJson":"[]","viewportJson":"{}","historyJson":"{}",)"
            R"("colorLabelsJson":"{}"}})";
        ASSERT_TRUE(session.call("upsert_project_record", *codec::parse_json(record)).ok);
        const Answer info = session.call("get_storage_info");
        ASSERT_TRUE(info.ok) << info.error;
        const fs::path storage = info.value.value("currentPath", std::string());
        Json args = Json::object();
        const fs::path journal = c.journal(session, storage, args);
        ASSERT_FALSE(HasFailure());

        int rounds = 0;
        int refused = 0;
        {
            FifoRacer racer(journal);
            const auto end = std::chrono::steady_clock::now() + kRaceLength;
            while (std::chrono::steady_clock::now() < end && !HasFailure()) {
                ++rounds;
                // The call that reads the raced database, and beside it one
                // that the core must go on answering.
                const auto answers = session.calls({{c.command, args}, {"get_runtime_network_policy", Json::object()}});
                ASSERT_TRUE(answers[0]) << c.command << " held for " << kPatience.count() << " s";
                ASSERT_TRUE(answers[1]) << "get_runtime_network_policy held for " << kPatience.count() << " s";
                EXPECT_TRUE(answers[1]->ok) << answers[1]->error;
                if (answers[0]->ok) continue;
                ++refused;
                // The refusal names the file (whichever check saw the FIFO).
                // A journal that SQLite saw and that was renamed away before
                // its open is taken for one to roll back, which a read-only
                // check of a backup may not do; SQLite says so itself. A
                // restore copies a backup's journal with it: one renamed away
                // between its listing and its copy is named as gone.
                const std::string& error = answers[0]->error;
                EXPECT_TRUE(error.find("-journal: not a regular file") != std::string::npos ||
                            error.find("-journal: No such file or directory") != std::string::npos ||
                            error.ends_with(": attempt to write a readonly database"))
                    << error;
            }
        }
        std::printf("[ %s ] %d rounds, %d refused\n", c.name.c_str(), rounds, refused);

        EXPECT_EQ(project_ids(session.call("list_project_summaries")), std::vector<std::string>{"p-main"});
        if (!args.empty()) {
            EXPECT_TRUE(session.call(c.command, args).ok);
        }
        session.child().close_input();
        EXPECT_EQ(session.child().wait(kPatience), 0);
    }
}

}  // namespace
}  // namespace quorvane::app::journal_race
