#pragma once
namespace quorvane::ipc {
class CommandRegistry;
}

namespace quorvane::video::gpt_best {

// Registers the gpt_best_video task commands.
void register_gpt_best_commands(ipc::CommandRegistry& registry);

}  // namespace quorvane::video::gpt_best
