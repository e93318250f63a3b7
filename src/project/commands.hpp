#pragma once
// The project subsystem's commands, registered into the command table.
namespace quorvane::ipc {
class CommandRegistry;
}

namespace quorvane::project {

void register_project_commands(ipc::CommandRegistry& registry);

}  // namespace quorvane::project
