#pragma once
// An isolated home (the default root is <data home>/com.quorvane.app), the
// project database steps of this library installed, and its commands
// callable the way the dispatcher calls them.
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "codec/value.hpp"
#include "desktop/headless_shell.hpp"
#include "ipc/registry.hpp"
#include "project/database.hpp"
#include "support/command_calls.hpp"
#include "support/temp_dir.hpp"

namespace quorvane::relocation::testing {

class RelocationTest : public ::testing::Test, protected test::CommandCalls {
protected:
    RelocationTest();
    // The passes the test's opens started end before the shell they run on.
    ~RelocationTest() override;

    std::filesystem::path root() const { return env.app_data(); }

    sqlite::Database open_db();
    // A version-1 project row written directly, as an older version left it.
    void insert_project(sqlite::Database& db, const std::string& id, const std::string& nodes_json,
                        const std::string& history_json = R"({"past":[],"future":[]})");

    test::IsolatedEnvironment env;
    desktop::HeadlessShell shell;
    shell::AppHandle app{shell};
    ipc::CommandRegistry registry;
};

// Every row of the query, each column as text (NULL as "NULL").
std::vector<std::vector<std::string>> rows(sqlite::Database& db, std::string_view sql);
// The first column of the single row.
std::string scalar(sqlite::Database& db, std::string_view sql);

// SHA-256 of every file below the folder, keyed by relative path.
std::map<std::string, std::string> file_digests(const std::filesystem::path& folder);

}  // namespace quorvane::relocation::testing
