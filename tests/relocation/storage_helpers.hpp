/*
 * Builds small SQLite files for the recovery tests: `make_projects_db` composes the schema and
 * rows as one SQL text, and `make_raw_db` creates the folders and runs it.
 */
#pragma once
// Small database files for fixtures.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "storage/sqlite_helpers.hpp"

namespace quorvane::relocation::testing {

inline void make_raw_db(const std::filesystem::path& path, const std::string& sql) {
    std::filesystem::create_directories(path.parent_path());
    storage::testing::run_sql(path, sql);
}

// The oldest projects table the app upgrades, with `count` rows.
inline void make_projects_db(const std::filesystem::path& path, int count) {
    // An existing file would make CREATE TABLE fail, so a repeated call replaces it.
    std::filesystem::remove(path);
    std::string sql =
        "CREATE TABLE projects (id TEXT PRIMARY KEY, name TEXT NOT NULL, created_at INTEGER NOT NULL, "
        "updated_at INTEGER NOT NULL, nodes_json TEXT NOT NULL, edges_json TEXT NOT NULL, "
        "viewport_json TEXT NOT NULL, history_json TEXT NOT NULL);";
    // A count of 2 adds `p0` and `p1`; 0 leaves the table empty.
    for (int i = 0; i < count; ++i)
        sql += "INSERT INTO projects VALUES ('p" + std::to_string(i) + "', 'P', 1, 1, '[]', '[]', '{}', '{}');";
    make_raw_db(path, sql);
}

}  // namespace quorvane::relocation::testing
