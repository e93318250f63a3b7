/*
 * Supplies project records whose defaults describe an empty graph with timestamps of 1000, so a
 * test passes just the JSON it cares about. SetUp opens one connection from the app handle, and
 * the row helper, the raw SQL and the text queries then share it.
 */
#pragma once
// A private storage root with projects.db opened through the application's
// opener, and small helpers to put projects and graph rows in place.
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "desktop/headless_shell.hpp"
#include "project/database.hpp"
#include "project/record.hpp"
#include "project/writer_gate.hpp"
#include "project_test_util.hpp"
#include "support/temp_dir.hpp"

namespace quorvane::project::test_util {

inline ProjectRecord basic_record(std::string id, std::string nodes_json = "[]", std::string edges_json = "[]",
                                  std::string history_json = R"({"past":[],"future":[]})") {
    ProjectRecord record;
    record.id = std::move(id);
    record.name = "Film";
    record.project_type = "storyboard";
    record.cover_mode = "auto";
    record.cover_topology_json = R"({"nodes":[],"edges":[]})";
    record.created_at = 1000;
    record.updated_at = 1000;
    record.nodes_json = std::move(nodes_json);
    record.edges_json = std::move(edges_json);
    record.viewport_json = "{}";
    record.history_json = std::move(history_json);
    record.color_labels_json = "{}";
    record.quorvane_state_json = "{}";
    return record;
}

class GraphDatabaseTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto opened = open_project_database(app);
        // A fatal failure here makes GoogleTest skip the test body, so the helpers can dereference
        // db without checking it.
        ASSERT_TRUE(opened) << opened.error();
        db.emplace(std::move(*opened));
    }
    std::filesystem::path storage_root() const { return env.app_data(); }
    void put_project(const ProjectRecord& record) {
        // The gate is entered inside the same expression as the upsert, so a temporary it returns
        // lives until the row is written.
        ASSERT_TRUE(upsert_project_row(project::enter_writer_gate(*db).writer(*db), record));
    }
    void exec(std::string_view sql) {
        auto ran = db->execute_batch(sql);
        ASSERT_TRUE(ran) << ran.error().text() << " in " << sql;
    }
    std::vector<std::string> texts(std::string_view sql) { return query_texts(*db, sql); }

    // Members are destroyed in reverse order: the connection closes first and the environment goes
    // last.
    test::IsolatedEnvironment env;
    desktop::HeadlessShell shell;
    shell::AppHandle app{shell};
    std::optional<sqlite::Database> db;
};

}  // namespace quorvane::project::test_util
