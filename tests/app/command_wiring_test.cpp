// Every operation the application registers is reached under its table name
// and decodes its arguments in table order.
#include <gtest/gtest.h>

#include "app/app_commands.hpp"
#include "support/command_host.hpp"
#include "support/temp_dir.hpp"

namespace quorvane::app {
namespace {

TEST(CommandWiring, RegisteredCommandsReportTheirFirstRequiredArgument) {
    test::IsolatedEnvironment env;
    ipc::CommandHost host;
    register_all_commands(host.registry);
    const auto names = host.registry.registered_names();
    ASSERT_FALSE(names.empty());
    std::size_t checked = 0;
    for (const auto& table_entry : ipc::command_table()) {
        if (!host.registry.contains(table_entry.name)) continue;
        // The first argument read from the call that must be there; commands
        // without one would run their operation, which this test leaves alone.
        const ipc::ArgumentDecl* required = nullptr;
        for (const auto& arg : table_entry.args) {
            if (arg.kind != ipc::ArgKind::App && !ipc::is_optional(arg.kind)) {
                required = &arg;
                break;
            }
        }
        if (required == nullptr) continue;
        const auto answer = host.client().call(table_entry.name, "{}");
        EXPECT_FALSE(answer.ok) << table_entry.name;
        EXPECT_EQ(answer.json,
                  codec::to_text("invalid args `" + required->key + "` for command `" + table_entry.name +
                                 "`: command " + table_entry.name + " missing required key " + required->key))
            << table_entry.name;
        ++checked;
    }
    EXPECT_GT(checked, 0u);
}

}  // namespace
}  // namespace quorvane::app
