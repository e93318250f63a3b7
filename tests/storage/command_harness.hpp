#pragma once
// Runs storage commands through the shared command harness.
#include "ipc/registry.hpp"
#include "storage/commands.hpp"
#include "storage_fixture.hpp"
#include "support/command_calls.hpp"

namespace quorvane::storage::testing {

class CommandTest : public StorageTest, protected test::CommandCalls {
protected:
    CommandTest() : test::CommandCalls(registry, shell) { register_storage_commands(registry); }

    ipc::CommandRegistry registry;
};

}  // namespace quorvane::storage::testing
