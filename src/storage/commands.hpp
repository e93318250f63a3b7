#pragma once
// The storage subsystem's commands, all synchronous.
namespace quorvane::ipc {
class CommandRegistry;
}

namespace quorvane::storage {

void register_storage_commands(ipc::CommandRegistry& registry);

}  // namespace quorvane::storage
