#pragma once
#include "video/gpt_best/gpt_best_video.hpp"

namespace quorvane::ipc {
class CommandRegistry;
}

namespace quorvane::video::gpt_best {

// Registers the gpt_best_video task commands with the product's time limits.
void register_gpt_best_commands(ipc::CommandRegistry& registry);
// The same commands under other time limits.
void register_gpt_best_commands(ipc::CommandRegistry& registry, GptBestVideoLimits limits);

}  // namespace quorvane::video::gpt_best
