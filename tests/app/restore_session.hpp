#pragma once
// The restore tests' --stdio session on a private home and their fixture.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "codec/value.hpp"
#include "process.hpp"
#include "sqlite/sqlite.hpp"
#include "support/stdio_session.hpp"
#include "support/temp_dir.hpp"

namespace quorvane::app::testing {

inline constexpr auto kPatience = std::chrono::seconds(30);

using Answer = test::StdioAnswer;

// A session on a private home, with the few calls the restore tests read
// rows with; it must end cleanly.
class Session : public test::StdioSession {
public:
    explicit Session(const std::filesystem::path& home)
        : test::StdioSession(QUORVANE_BINARY, child_home_env(home), kPatience) {}
    ~Session() { EXPECT_EQ(end(), 0); }

    // The arguments of upsert_project_record for a small project.
    static codec::Json project_record(const std::string& id) {
        const std::string record =
            R"({"record":{"id":")" + id +
            R"(","name":"P","projectType":"storyboard","createdAt":1,"updatedAt":1,"nodeCount":0,)"
            R"("nodesJson":"[]","edgesJson":"[]","viewportJson":"{}","historyJson":"{}","colorLabelsJson":"{}"}})";
        return *codec::parse_json(record);
    }

    void add_project(const std::string& id) { ok("upsert_project_record", project_record(id)); }

    std::vector<std::string> project_ids() {
        std::vector<std::string> ids;
        const codec::Json listed = ok("list_project_summaries");
        if (listed.is_array())
            for (const auto& summary : listed) ids.push_back(summary.value("id", std::string()));
        std::sort(ids.begin(), ids.end());
        return ids;
    }

    std::filesystem::path storage_root() { return ok("get_storage_info").value("currentPath", std::string()); }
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

inline void exec(const std::filesystem::path& database, const std::string& sql) {
    auto db = sqlite::Database::open(database);
    ASSERT_TRUE(db);
    auto done = db->execute_batch(sql);
    ASSERT_TRUE(done) << done.error().text();
}

}  // namespace quorvane::app::testing
