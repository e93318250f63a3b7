#pragma once
namespace quorvane::ipc {
class CommandRegistry;
}

namespace quorvane::generation {

// Registers the AI provider and image generation commands.
void register_generation_commands(ipc::CommandRegistry& registry);

}  // namespace quorvane::generation
