/*
 * Binds three command names to handlers that act on the main window or ask the application to
 * exit, each through the shell taken from the app handle.
 */
#include "app/app_commands.hpp"

#include "app/window_tray.hpp"
#include "base/result.hpp"
#include "log/log.hpp"

namespace quorvane::app {

void register_app_commands(ipc::CommandRegistry& registry) {
    registry.add("frontend_ready", [](const shell::AppHandle& app) -> base::Status {
        log::info(kLogTarget, "frontend_ready received, revealing main window");
        reveal_main_window(app.shell());
        return {};
    });
    // Hands on the status of the hiding itself, while the other two handlers return success once
    // their call is done.
    registry.add("minimize_main_window_to_tray",
                 [](const shell::AppHandle& app) -> base::Status { return hide_main_window_to_tray(app.shell()); });
    registry.add("request_app_exit", [](const shell::AppHandle& app) -> base::Status {
        request_app_exit(app.shell());
        return {};
    });
}

}  // namespace quorvane::app
