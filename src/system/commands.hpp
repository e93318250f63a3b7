#pragma once
// The system integration commands, registered into the command table.
namespace quorvane::ipc {
class CommandRegistry;
}

namespace quorvane::system {

void register_system_commands(ipc::CommandRegistry& registry);

}  // namespace quorvane::system
