#pragma once
// What sqlite_master says about a database's tables; below the schema and the
// open, so that both and the steps they run can ask.
#include <string_view>

#include "base/result.hpp"
#include "sqlite/sqlite.hpp"

namespace quorvane::project {

// True when sqlite_master holds a table of exactly that name (not a view or
// an index). Error: "Failed to inspect sqlite_master for <table>: " + cause.
[[nodiscard]] base::Result<bool> sqlite_table_exists(sqlite::Database& db, std::string_view table);

}  // namespace quorvane::project
