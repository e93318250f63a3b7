#pragma once
// Databases for the maintenance tests, made and read with our SQLite wrapper
// and the Debian sqlite3 program.
#include <cstdio>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "sqlite/sqlite.hpp"

namespace quorvane::storage::testing {

inline void run_sql(const std::filesystem::path& db_path, const std::string& sql) {
    auto db = sqlite::Database::open(db_path);
    ASSERT_TRUE(db) << db.error().text();
    auto ran = db->execute_batch(sql);
    ASSERT_TRUE(ran) << ran.error().text();
}

// The output of `sqlite3 <db> <command>`.
inline std::string sqlite_cli(const std::filesystem::path& db_path, const std::string& command) {
    auto quote = [](const std::string& text) {
        std::string out = "'";
        for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
        return out + "'";
    };
    const std::string line = "sqlite3 " + quote(db_path.string()) + " " + quote(command) + " 2>&1";
    std::FILE* pipe = ::popen(line.c_str(), "r");
    if (pipe == nullptr) return "popen failed";
    std::string out;
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    ::pclose(pipe);
    return out;
}

// A projects database with a few rows, in WAL mode like the live one.
inline void make_projects_db(const std::filesystem::path& db_path, const std::string& marker = "first") {
    run_sql(db_path,
            "PRAGMA journal_mode=WAL; CREATE TABLE projects(id TEXT PRIMARY KEY, name TEXT);"
            "CREATE TABLE assets(id INTEGER PRIMARY KEY, path TEXT);"
            "INSERT INTO projects VALUES('p1', '" +
                marker + "'); INSERT INTO assets(path) VALUES('a.png');");
}

}  // namespace quorvane::storage::testing
