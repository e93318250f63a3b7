/*
 * Gives the project tests direct SQL access beside the code they check. Failures are reported
 * through EXPECT macros, so a failed open or prepare marks the test as failed and the helper
 * answers with an empty result. The helpers that take an application handle open a connection for
 * one call and close it on return, so they see just what other connections have committed.
 */
#include "project_test_util.hpp"

#include <array>
#include <cstdio>
#include <memory>

#include <gtest/gtest.h>

#include "desktop/headless_shell.hpp"
#include "project/database.hpp"

namespace quorvane::project::test_util {

void open_windows(desktop::HeadlessShell& shell, std::initializer_list<const char*> labels) {
    for (const char* label : labels) {
        shell::WindowConfig config;
        config.label = label;
        auto created = shell.create_window(config);
        // The streamed text is evaluated only on failure, so error() is not asked of a window that
        // was created.
        EXPECT_TRUE(created) << created.error();
    }
}

std::vector<std::string> query_texts(sqlite::Database& db, std::string_view sql) {
    std::vector<std::string> texts;
    auto statement = db.prepare(sql);
    EXPECT_TRUE(statement) << statement.error().text();
    if (!statement) return texts;
    for (;;) {
        auto row = statement->step();
        EXPECT_TRUE(row) << row.error().text();
        // Two ways to stop: an error, or a good step that found no further row. After an error the
        // rows read so far are returned.
        if (!row || !*row) break;
        auto text = statement->text(0);
        EXPECT_TRUE(text) << text.error().text();
        // The placeholder keeps the row in the result, so a non-text value does not also shift the
        // rows after it.
        texts.push_back(text.value_or("<error>"));
    }
    return texts;
}

std::vector<std::string> query_project_texts(const shell::AppHandle& app, std::string_view sql) {
    auto db = open_project_database(app);
    EXPECT_TRUE(db) << db.error();
    if (!db) return {};
    return query_texts(*db, sql);
}

void exec_project_sql(const shell::AppHandle& app, std::string_view sql) {
    auto db = open_project_database(app);
    EXPECT_TRUE(db) << db.error();
    if (!db) return;
    auto ran = db->execute_batch(sql);
    EXPECT_TRUE(ran) << ran.error().text() << " in " << sql;
}

std::vector<std::string> column_names(sqlite::Database& db, std::string_view table) {
    std::vector<std::string> names;
    auto statement = db.prepare("SELECT name FROM pragma_table_info(?1) ORDER BY cid");
    EXPECT_TRUE(statement);
    if (!statement) return names;
    EXPECT_TRUE(statement->bind_text(1, table));
    while (statement->step().value_or(false)) names.push_back(statement->text(0).value_or("<error>"));
    return names;
}

std::string sqlite_cli(const std::filesystem::path& db, std::string_view command) {
    // Test paths come from mkdtemp and hold no quote.
    const std::string line = "sqlite3 '" + db.string() + "' '" + std::string(command) + "'";
    // The deleter closes the pipe on each way out and is not run for a null pointer. Only standard
    // output is captured.
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(line.c_str(), "r"), ::pclose);
    EXPECT_TRUE(pipe) << line;
    std::string output;
    if (!pipe) return output;
    std::array<char, 4096> buffer{};
    while (std::size_t got = std::fread(buffer.data(), 1, buffer.size(), pipe.get())) output.append(buffer.data(), got);
    return output;
}

// The LEFT JOIN keeps projects that have no stamp, and COALESCE then falls back to their own
// columns: a row at revision 1 with a stamp at 2 reads 2, without one 1. A stamp also makes the
// backup read as dirty. The subquery is named projects again, so conditions written for the table
// still fit.
std::string answered_projects() {
    return "(SELECT id, name, project_type, asset_library_id, clip_library_id, clip_last_folder_id, "
           "linked_script_project_id, linked_ad_project_id, cover_mode, cover_source_node_id, cover_preview_path, "
           "cover_topology_json, created_at, COALESCE(stamp.updated_at, projects.updated_at) AS updated_at, "
           "COALESCE(stamp.node_count, projects.node_count) AS node_count, nodes_json, edges_json, viewport_json, "
           "history_json, color_labels_json, script_welcome_skipped, quorvane_state_json, persistence_version, "
           "COALESCE(stamp.graph_revision, projects.graph_revision) AS graph_revision, "
           "COALESCE(stamp.graph_updated_at, projects.graph_updated_at) AS graph_updated_at, "
           "graph_backup_updated_at, "
           "CASE WHEN stamp.project_id IS NULL THEN graph_backup_dirty ELSE 1 END AS graph_backup_dirty "
           "FROM projects LEFT JOIN project_graph_stamps stamp ON stamp.project_id = projects.id) AS projects";
}

}  // namespace quorvane::project::test_util
