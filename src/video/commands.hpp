#pragma once
namespace quorvane::ipc {
class CommandRegistry;
}

namespace quorvane::video {

// Registers the video-task commands this library answers.
void register_video_commands(ipc::CommandRegistry& registry);

}  // namespace quorvane::video
