// The one place that wires the subsystems into the application: each
// registers the operations of its commands, and the owners of start-up and
// exit steps set their hooks.
#include "app/app_commands.hpp"
#include "app/startup_hooks.hpp"
#include "image/commands.hpp"
#include "net/network_commands.hpp"
#include "project/commands.hpp"
#include "storage/commands.hpp"
#include "video/task_store_schema.hpp"

namespace quorvane::app {

void register_all_commands(ipc::CommandRegistry& registry) {
    register_app_commands(registry);
    storage::register_storage_commands(registry);
    project::register_project_commands(registry);
    image::register_image_commands(registry);
    net::register_network_commands(registry);
}

void install_startup_hooks(StartupHooks&) {
    // Every open of projects.db ends with the video task tables.
    video::install_video_task_schema();
}

}  // namespace quorvane::app
