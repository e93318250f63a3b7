#pragma once
// Small helpers shared by the project tests.
#include "project/sqlite.hpp"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::project::test_util {

// The first column of every row, as text (fails the test on a non-text value).
std::vector<std::string> query_texts(Database& db, std::string_view sql);
// PRAGMA table_info's names, in column order.
std::vector<std::string> column_names(Database& db, std::string_view table);
// The sqlite3 command-line program's output for one dot-command.
std::string sqlite_cli(const std::filesystem::path& db, std::string_view command);

}  // namespace quorvane::project::test_util
