// Every command argument and payload field named like a path is called with
// a NUL in one of the NUL table tests: a command added with such an argument
// and no row there fails here.
#include <gtest/gtest.h>

#include "app/app_commands.hpp"
#include "ipc/command_table.hpp"
#include "ipc/registry.hpp"
#include "support/nul_path_commands.hpp"

namespace quorvane::app {
namespace {

using test_support::has_nul_path_field;
using test_support::kNulPathFields;
using test_support::named_like_a_path;

TEST(NulPathCoverage, EveryPathNamedArgumentAndPayloadFieldHasANulRow) {
    ipc::CommandRegistry registry;
    register_all_commands(registry);
    std::vector<std::string> missing;
    for (const ipc::CommandEntry& entry : ipc::command_table()) {
        const ipc::RegisteredCommand* command = registry.find(entry.name);
        ASSERT_NE(command, nullptr) << entry.name;
        for (std::size_t i = 0; i < entry.args.size(); ++i) {
            const std::string& key = entry.args[i].key;
            if (named_like_a_path(key) && !has_nul_path_field(entry.name, key))
                missing.push_back(entry.name + " " + key);
            for (std::string_view field : command->record_keys[i]) {
                const std::string dotted = key + "." + std::string(field);
                if (named_like_a_path(field) && !has_nul_path_field(entry.name, dotted))
                    missing.push_back(entry.name + " " + dotted);
            }
        }
    }
    EXPECT_EQ(missing, std::vector<std::string>{});
}

// A row names a command and an argument or field it really takes, so the
// list cannot keep rows for what no longer exists.
TEST(NulPathCoverage, EveryRowNamesARealArgument) {
    ipc::CommandRegistry registry;
    register_all_commands(registry);
    for (const auto& row : kNulPathFields) {
        if (row.command.starts_with("plugin:") || row.key == "(stored)") continue;
        SCOPED_TRACE(std::string(row.command) + " " + std::string(row.key));
        const ipc::RegisteredCommand* command = registry.find(row.command);
        ASSERT_NE(command, nullptr);
        const std::string_view argument = row.key.substr(0, row.key.find('.'));
        const auto& args = command->table_entry->args;
        const auto found = std::ranges::find(args, argument, &ipc::ArgumentDecl::key);
        ASSERT_NE(found, args.end());
        if (argument.size() == row.key.size()) continue;
        const auto& fields = command->record_keys[static_cast<std::size_t>(found - args.begin())];
        EXPECT_NE(std::ranges::find(fields, row.key.substr(argument.size() + 1)), fields.end());
    }
}

}  // namespace
}  // namespace quorvane::app
