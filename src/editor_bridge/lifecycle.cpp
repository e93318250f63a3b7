#include "editor_bridge/lifecycle.hpp"

#include <memory>

#include "base/worker_pool.hpp"
#include "editor_bridge/routes.hpp"
#include "http_server/server.hpp"
#include "log/log.hpp"

namespace quorvane::editor_bridge {

base::Result<std::uint16_t> start_ps_server(PsBridgeState& state, const shell::AppHandle& app,
                                            std::optional<std::uint16_t> port, std::size_t held_body_limit,
                                            std::chrono::milliseconds image_room_wait) {
    // Two starts, or a start and a stop, never interleave.
    std::lock_guard lifecycle(state.lifecycle);
    if (state.server_running.load()) {
        const std::uint16_t running = state.server_port.load();
        log::info(kLogTarget, "PS server already running on port {}", running);
        return running;
    }
    const unsigned first = port.value_or(kFirstPort);
    const auto origins = allowed_origins_from_environment();
    // The server's own socket is bound on each candidate in turn, so no other
    // program can take the port between the scan and the start.
    for (unsigned candidate = first; candidate <= kLastPort; ++candidate) {
        auto context = std::make_shared<BridgeContext>(app, origins);
        context->state = &state;
        context->held_body_limit = held_body_limit;
        context->image_room_wait = image_room_wait;
        base::WorkerPool& workers = app.shell().workers();
        context->spawn = [&workers](std::function<void()> task) {
            workers.spawn_waiting(base::WaitLane::Peer, std::move(task));
        };
        http_server::Options options = build_ps_bridge_routes(context);
        options.port = static_cast<std::uint16_t>(candidate);
        auto opened = http_server::Server::open(std::move(options));
        if (!opened) {
            if (opened.error().at_bind) continue;  // in use or not allowed: the next one
            return std::unexpected(
                fmt::format("Failed to start PS server on port {}: {}", candidate, opened.error().message));
        }
        const std::uint16_t bound = (*opened)->port();
        context->port = bound;
        http_server::Server* server = opened->get();
        state.server_running = true;
        state.server_port = bound;
        with_locked(state.server_task, [&](std::unique_ptr<http_server::Server>& task) { task = std::move(*opened); });
        with_locked(state.shutdown_sender, [&](std::function<void()>& sender) {
            sender = [server, context] {
                log::info(kLogTarget, "PS server shutdown signal received");
                context->stopping.request_stop();
                server->stop_accepting();
            };
        });
        log::info(kLogTarget, "PS server started on port {}", bound);
        return bound;
    }
    return std::unexpected(fmt::format("No available port found between {} and {}", first, kLastPort));
}

void stop_ps_server(PsBridgeState& state) {
    std::lock_guard lifecycle(state.lifecycle);
    if (!state.server_running.load()) {
        log::info(kLogTarget, "PS server is not running");
        return;
    }
    auto sender =
        with_locked(state.shutdown_sender, [](std::function<void()>& slot) { return std::exchange(slot, nullptr); });
    if (sender) {
        sender();
    } else {
        log::warn(kLogTarget, "Failed to send shutdown signal to PS server");
    }
    with_locked(state.server_task, [](std::unique_ptr<http_server::Server>& task) {
        if (!task) return;
        // Closes the listening socket and every connection and joins the
        // loop's threads; answers still being waited for are dropped.
        task.reset();
        log::info(kLogTarget, "PS server stopped successfully");
    });
    with_locked(state.client, [](PsClient& client) { client.connected = false; });
    with_locked(state.command_queue, [](std::vector<HeldJson>& queue) { queue.clear(); });
    // The answers go; the ids stay with the commands that still wait for
    // them (each removes its own), which go on looking until their time-out.
    with_locked(state.responses, [](PendingAnswers& responses) {
        for (auto& [id, answer] : responses) answer.reset();
    });
    state.server_running = false;
    state.server_port = 0;
    log::info(kLogTarget, "PS server stopped");
}

}  // namespace quorvane::editor_bridge
