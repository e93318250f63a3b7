#pragma once
#include "video/mvdance/media/media_import.hpp"

namespace quorvane::ipc {
class CommandRegistry;
}

namespace quorvane::video::mvdance {

// Registers the video-task commands this library answers.
void register_mvdance_commands(ipc::CommandRegistry& registry, MvdanceImportOptions import_options = {});

}  // namespace quorvane::video::mvdance
