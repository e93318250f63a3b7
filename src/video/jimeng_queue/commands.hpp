#pragma once
namespace quorvane::ipc {
class CommandRegistry;
}

namespace quorvane::video::jimeng_queue {

// Registers the Jimeng video queue commands.
void register_jimeng_queue_commands(ipc::CommandRegistry& registry);

}  // namespace quorvane::video::jimeng_queue
