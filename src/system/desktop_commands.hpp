#pragma once
// The desktop integration commands: file drag-out, the clipboard's file list
// and the runtime system information.
namespace quorvane::ipc {
class CommandRegistry;
}

namespace quorvane::system {

void register_desktop_integration_commands(ipc::CommandRegistry& registry);

}  // namespace quorvane::system
