#pragma once
namespace quorvane::ipc {
class CommandRegistry;
}

namespace quorvane::video::mvdance {

// Registers the video-task commands this library answers.
void register_mvdance_commands(ipc::CommandRegistry& registry);

}  // namespace quorvane::video::mvdance
