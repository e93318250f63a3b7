/*
 * Exposes the Photoshop bridge as six commands, each a thin call into the functions that do the
 * work. They all pass the one bridge state, which is how a send or selection request reaches the
 * server that the start command opened.
 */
#include "editor_bridge/commands.hpp"

#include "editor_bridge/lifecycle.hpp"
#include "editor_bridge/plugin_commands.hpp"
#include "editor_bridge/records.hpp"

namespace quorvane::editor_bridge {

void register_editor_bridge_commands(ipc::CommandRegistry& registry) {
    // Without a port from the caller, the scan starts at the default first port.
    registry.add("start_ps_server", [](const shell::AppHandle& app, std::optional<std::uint16_t> port) {
        return start_ps_server(bridge_state(), app, port);
    });
    registry.add("stop_ps_server", [] { stop_ps_server(bridge_state()); });
    registry.add("get_ps_server_status", [] { return read_status(bridge_state()); });
    registry.add("send_image_to_photoshop",
                 [](std::string image_path) { return send_image_to_photoshop(bridge_state(), image_path); });
    // Both selection commands share one request function and differ only in the action name they
    // pass.
    registry.add("get_ps_selection", [] { return request_selection(bridge_state(), "getSelection"); });
    registry.add("get_ps_selection_image", [] { return request_selection(bridge_state(), "getSelectionImage"); });
}

}  // namespace quorvane::editor_bridge
