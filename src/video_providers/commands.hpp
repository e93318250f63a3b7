#pragma once
namespace quorvane::ipc {
class CommandRegistry;
}

namespace quorvane::video_providers {

// Registers the Seedance, gpt_best_video and Jimeng video queue commands.
void register_video_provider_commands(ipc::CommandRegistry& registry);

}  // namespace quorvane::video_providers
