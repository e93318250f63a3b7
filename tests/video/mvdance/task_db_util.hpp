#pragma once
// Small helpers for the video tests that look into projects.db.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "sqlite/sqlite.hpp"

namespace quorvane::video::mvdance::test_util {

using Rows = std::vector<std::vector<std::string>>;

// Every row of the query, each column as text: integers in decimal, NULL as
// "NULL" (fails the test on a statement error).
Rows query_rows(sqlite::Database& db, std::string_view sql);

// A raw connection without the project schema, for fixtures written the way
// an older version left them.
sqlite::Database open_raw(const std::filesystem::path& path);

// Records the SQL of every statement the connection runs while it lives.
class SqlTrace {
public:
    explicit SqlTrace(sqlite::Database& db);
    ~SqlTrace();
    SqlTrace(const SqlTrace&) = delete;
    SqlTrace& operator=(const SqlTrace&) = delete;

    const std::vector<std::string>& statements() const { return statements_; }
    // Statements that begin with `prefix` (e.g. "ALTER", "UPDATE").
    std::vector<std::string> starting_with(std::string_view prefix) const;

private:
    static int record(unsigned kind, void* self, void* statement, void* sql);
    sqlite::Database& db_;
    std::vector<std::string> statements_;
};

}  // namespace quorvane::video::mvdance::test_util
