#pragma once
namespace quorvane::ipc {
class CommandRegistry;
}

namespace quorvane::video::seedance {

// Registers the Seedance video task commands.
void register_seedance_commands(ipc::CommandRegistry& registry);

}  // namespace quorvane::video::seedance
