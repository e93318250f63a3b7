#pragma once
// The generation history's commands, registered into the command table.
namespace quorvane::ipc {
class CommandRegistry;
}

namespace quorvane::history {

void register_history_commands(ipc::CommandRegistry& registry);

}  // namespace quorvane::history
