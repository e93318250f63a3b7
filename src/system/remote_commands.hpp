#pragma once
// The remote resource, download, file save and release check commands.
namespace quorvane::ipc {
class CommandRegistry;
}

namespace quorvane::system {

void register_remote_resource_commands(ipc::CommandRegistry& registry);

}  // namespace quorvane::system
