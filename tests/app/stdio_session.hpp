/*
 * Drives the executable through a child process, one JSON line per call, and blocks until the
 * answer with the same id comes back. The project and storage helpers go through `ok`, which
 * records a test failure when a call is refused, and `ok` goes through `call`, which numbers the
 * calls. Destroying a session ends its input and expects exit code 0, so its scope decides when
 * the core has stopped. The fixture makes the homes, and `exec` runs SQL on a database file
 * without a session.
 */
#pragma once
// One --stdio session of the real executable on a private home, answering
// calls in turn, with the few calls the restore tests read rows with, and
// their fixture.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "codec/value.hpp"
#include "process.hpp"
#include "sqlite/sqlite.hpp"
#include "support/temp_dir.hpp"

namespace quorvane::app::testing {

inline constexpr auto kPatience = std::chrono::seconds(30);

struct Answer {
    bool ok = false;
    codec::Json value;
    std::string error;
};

class Session {
public:
    explicit Session(const std::filesystem::path& home)
        : child_({QUORVANE_BINARY, "--stdio"}, testing::child_home_env(home)) {}
    ~Session() {
        child_.close_input();
        EXPECT_EQ(child_.wait(kPatience), 0);
    }

    Answer call(const std::string& command, const codec::Json& args = codec::Json::object()) {
        const int id = ++last_id_;
        child_.write(codec::write_json(codec::Json{{"id", id}, {"cmd", command}, {"args", args}}) + "\n");
        for (;;) {
            // The patience bounds the wait for each line, not the whole call: a skipped event
            // starts it anew.
            const auto line = child_.read_line(kPatience);
            if (!line) {
                ADD_FAILURE() << command << ": no answer";
                return {};
            }
            auto message = codec::parse_json(*line);
            // Ids start at 1, so the default 0 of a message without an id matches no call.
            if (!message || !message->is_object() || message->value("id", 0) != id) continue;  // an event
            Answer answer;
            answer.ok = message->value("ok", false);
            if (answer.ok)
                answer.value = (*message)["value"];
            else
                answer.error = message->value("error", std::string());
            return answer;
        }
    }

    // A refusal fails the test without stopping it; the caller then gets the default value.
    codec::Json ok(const std::string& command, const codec::Json& args = codec::Json::object()) {
        Answer answer = call(command, args);
        EXPECT_TRUE(answer.ok) << command << ": " << answer.error;
        return answer.value;
    }

    void add_project(const std::string& id) {
        const std::string record =
            R"({"record":{"id":")" + id +
            R"(","name":"P","projectType":"storyboard","createdAt":1,"updatedAt":1,"nodeCount":0,)"
            R"("nodesJson":"[]","edgesJson":"[]","viewportJson":"{}","historyJson":"{}","colorLabelsJson":"{}"}})";
        // The id is spliced in unescaped, so it must hold no quote or backslash: the parse result
        // is dereferenced unchecked.
        ok("upsert_project_record", *codec::parse_json(record));
    }

    std::vector<std::string> project_ids() {
        std::vector<std::string> ids;
        const codec::Json listed = ok("list_project_summaries");
        if (listed.is_array())
            for (const auto& summary : listed) ids.push_back(summary.value("id", std::string()));
        // Sorted so that a comparison doesn't depend on the order the core lists them in.
        std::sort(ids.begin(), ids.end());
        return ids;
    }

    std::filesystem::path storage_root() { return ok("get_storage_info").value("currentPath", std::string()); }

private:
    Child child_;
    int last_id_ = 0;
};

// Private homes under one folder.
class RestoreFixture : public ::testing::Test {
protected:
    std::filesystem::path home(const std::string& name) {
        const std::filesystem::path path = root.path() / name;
        make_child_home(path);
        return path;
    }

    // A storage with the one project "p-main" and the history's own
    // triggers (made by the first history command); answers a backup of it.
    std::filesystem::path backup_of_one_project(Session& session) {
        session.add_project("p-main");
        session.ok("get_generation_history_count");
        return session.ok("create_database_backup").value("path", std::string());
    }

    test::TempDir root;
};

// ASSERT_TRUE needs a function returning void and leaves only this one: after a failure the
// calling test goes on.
inline void exec(const std::filesystem::path& database, const std::string& sql) {
    auto db = sqlite::Database::open(database);
    ASSERT_TRUE(db);
    auto done = db->execute_batch(sql);
    ASSERT_TRUE(done) << done.error().text();
}

}  // namespace quorvane::app::testing
