#pragma once
#include "ipc/registry.hpp"

namespace quorvane::app {

// The commands of the application shell itself: frontend_ready,
// minimize_main_window_to_tray and request_app_exit.
void register_app_commands(ipc::CommandRegistry& registry);

// Every subsystem's commands; the one place that lists them.
void register_all_commands(ipc::CommandRegistry& registry);

}  // namespace quorvane::app
