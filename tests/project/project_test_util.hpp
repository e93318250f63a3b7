#pragma once
// Small helpers shared by the project tests.
#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "sqlite/sqlite.hpp"

namespace quorvane::shell {
class AppHandle;
}  // namespace quorvane::shell

namespace quorvane::desktop {
class HeadlessShell;
}  // namespace quorvane::desktop

namespace quorvane::project::test_util {

// Opens windows with these labels in the headless shell.
void open_windows(desktop::HeadlessShell& shell, std::initializer_list<const char*> labels);

// The first column of every row, as text (fails the test on a non-text value).
std::vector<std::string> query_texts(sqlite::Database& db, std::string_view sql);
// The same, and running statements, on a new connection to the application's
// project database (failing the test when it does not open or a statement fails).
std::vector<std::string> query_project_texts(const shell::AppHandle& app, std::string_view sql);
void exec_project_sql(const shell::AppHandle& app, std::string_view sql);
// PRAGMA table_info's names, in column order.
std::vector<std::string> column_names(sqlite::Database& db, std::string_view table);
// "FROM " + this reads the projects table as the readers answer it: with a
// pending graph-patch stamp in place of the row's own stamp columns.
std::string answered_projects();
// The sqlite3 command-line program's output for one dot-command.
std::string sqlite_cli(const std::filesystem::path& db, std::string_view command);

}  // namespace quorvane::project::test_util
