#pragma once
namespace quorvane::ipc {
class CommandRegistry;
}

namespace quorvane::generation {

// Registers the AI provider, image generation and generation job commands.
void register_generation_commands(ipc::CommandRegistry& registry);

}  // namespace quorvane::generation
