#pragma once
namespace quorvane::ai {
class AiProviderRegistry;
}
namespace quorvane::ipc {
class CommandRegistry;
}

namespace quorvane::generation {

// Registers the AI provider, image generation and generation job commands, the
// connection test and the AI error log.
void register_generation_commands(ipc::CommandRegistry& registry);
// The same with the registry the connection test looks providers up in.
void register_generation_commands(ipc::CommandRegistry& registry, const ai::AiProviderRegistry& text_providers);

}  // namespace quorvane::generation
