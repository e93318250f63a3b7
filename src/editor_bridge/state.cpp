/*
 * Holds the one shared bridge state and the short reads made on it; a status is put together from
 * separate reads, so it is not one atomic snapshot.
 */
#include "editor_bridge/state.hpp"

#include <algorithm>

#include "http_server/server.hpp"

namespace quorvane::editor_bridge {

PsBridgeState::PsBridgeState() = default;
PsBridgeState::~PsBridgeState() = default;

PsBridgeState& bridge_state() {
    static PsBridgeState state;
    return state;
}

std::size_t stored_answers(const PendingAnswers& answers) {
    return static_cast<std::size_t>(
        std::ranges::count_if(answers, [](const auto& entry) { return entry.second.has_value(); }));
}

bool client_connected(PsBridgeState& state) {
    return with_locked(state.client, [](PsClient& client) { return client.connected; });
}

PsServerStatus read_status(PsBridgeState& state) {
    PsServerStatus status;
    status.running = state.server_running.load();
    // When the flag is false the port stays empty, whatever number server_port still holds.
    if (status.running) status.port = state.server_port.load();
    status.ps_connected = client_connected(state);
    return status;
}

}  // namespace quorvane::editor_bridge
