#pragma once
// A storage root in an isolated home with the history commands registered,
// called through the shared command harness.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "codec/value.hpp"
#include "desktop/headless_shell.hpp"
#include "history/commands.hpp"
#include "ipc/registry.hpp"
#include "project/database.hpp"
#include "support/command_calls.hpp"
#include "support/temp_dir.hpp"

namespace quorvane::history::testing {

class HistoryTest : public ::testing::Test, protected test::CommandCalls {
protected:
    HistoryTest() : test::CommandCalls(registry, shell) { register_history_commands(registry); }

    std::filesystem::path root() const { return env.app_data(); }

    // A payload for record_generation_output with the required keys.
    static codec::Json output(std::string source_path, std::string project_id = "p1",
                              std::string media_type = "image") {
        return codec::Json{{"projectId", project_id},
                           {"projectName", "Project " + project_id},
                           {"mediaType", media_type},
                           {"sourcePath", std::move(source_path)},
                           {"fileName", ""}};
    }
    // Records the output, adding the project it names first (an output is
    // stored only under a project that exists).
    codec::Json record(codec::Json payload) {
        std::string project_id = payload.value("projectId", std::string());
        project_id.erase(0, project_id.find_first_not_of(' '));
        project_id.erase(project_id.find_last_not_of(' ') + 1);
        add_project(project_id);
        return ok("record_generation_output", {{"payload", std::move(payload)}});
    }
    void add_project(const std::string& id) {
        if (id.empty()) return;
        auto db = database();
        auto added = db.prepare(
            "INSERT OR IGNORE INTO projects (id, name, created_at, updated_at, nodes_json, edges_json, viewport_json, "
            "history_json) VALUES (?1, 'P', 1, 1, '[]', '[]', '{}', '{}')");
        ASSERT_TRUE(added) << added.error().text();
        ASSERT_TRUE(added->bind(id)) << "bind";
        ASSERT_TRUE(added->run()) << "insert project " << id;
    }

    // A connection of the test's own to projects.db.
    sqlite::Database database() {
        auto db = project::open_project_database(app);
        EXPECT_TRUE(db) << db.error();
        return std::move(*db);
    }
    // Column 0 of every row as text ("NULL" for null, integers in decimal).
    std::vector<std::string> column(std::string_view sql) {
        auto db = database();
        std::vector<std::string> out;
        auto statement = db.prepare(sql);
        EXPECT_TRUE(statement) << statement.error().text();
        if (!statement) return out;
        while (statement->step().value_or(false)) {
            if (statement->is_null(0))
                out.push_back("NULL");
            else if (auto i = statement->integer(0))
                out.push_back(std::to_string(*i));
            else
                out.push_back(statement->text(0).value_or("<error>"));
        }
        return out;
    }
    void exec(std::string_view sql) {
        auto db = database();
        auto ran = db.execute_batch(sql);
        EXPECT_TRUE(ran) << ran.error().text();
    }

    test::IsolatedEnvironment env;
    desktop::HeadlessShell shell;
    shell::AppHandle app{shell};
    ipc::CommandRegistry registry;
};

}  // namespace quorvane::history::testing
