#pragma once
#include "ipc/registry.hpp"

namespace quorvane::editor_bridge {

// start_ps_server, stop_ps_server, get_ps_server_status,
// send_image_to_photoshop, get_ps_selection, get_ps_selection_image.
void register_editor_bridge_commands(ipc::CommandRegistry& registry);

}  // namespace quorvane::editor_bridge
