#pragma once
// The graph persistence commands, registered by register_project_commands.
namespace quorvane::ipc {
class CommandRegistry;
}

namespace quorvane::project {

void register_project_graph_commands(ipc::CommandRegistry& registry);

}  // namespace quorvane::project
