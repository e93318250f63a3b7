#pragma once
// The bridge's HTTP surface: nine routes under /api/ps, each answering 200
// with {"success","data","error"}; the peer, Host, Origin and Sec-Fetch-Site
// checks, the cross-origin answers, the refusals and the request log.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "editor_bridge/state.hpp"
#include "http_server/server.hpp"
#include "shell/shell.hpp"

namespace quorvane::editor_bridge {

// The largest body the bridge takes; larger ones are refused with 413.
inline constexpr std::size_t kMaxBodyBytes = 64 * 1024 * 1024;
// The most body bytes all connections together hold at once; a request
// whose body would pass it is refused with 503 before it is read.
inline constexpr std::size_t kMaxHeldBodyBytes = 256 * 1024 * 1024;
// The server's connections, and the most of them that requests waiting for
// the plug-in (get-selection and the like) hold at once: the rest stay the
// plug-in's door (its poll, answer and status). A wait beyond the bound is
// answered at once as busy and its connection closed.
inline constexpr std::size_t kMaxConnections = 256;
inline constexpr std::size_t kMaxForwardedWaits = 128;
// A posted image reaches the page as an event whose size the poster
// decides: while a reader of the page's lines holds more than its bound, the
// image waits for that reader to take lines, and is refused (503) once the
// reader has taken nothing for this long.
inline constexpr std::chrono::milliseconds kImageRoomWait{10'000};

// Web origins ("null" or http(s)://...) allowed to call the bridge, from
// QUORVANE_PS_BRIDGE_ORIGINS (comma-separated exact origins).
std::vector<std::string> allowed_origins_from_environment();

struct BridgeContext {
    shell::AppHandle app;
    std::vector<std::string> allowed_origins;
    // The bound port, for the Host check; set once the socket is bound.
    std::atomic<std::uint16_t> port = 0;
    PsBridgeState* state = nullptr;
    // Runs a forwarding route's wait away from the server's loop.
    std::function<void(std::function<void()>)> spawn;
    // Requested when the server stops: its connections are closed, so a
    // route's wait (for the plug-in, for the page to take an image) would
    // only hold a worker for nothing.
    std::stop_source stopping;
    std::size_t held_body_limit = kMaxHeldBodyBytes;
    std::size_t max_forwarded_waits = kMaxForwardedWaits;
    std::chrono::milliseconds image_room_wait = kImageRoomWait;
    // Requests now waiting for the plug-in.
    std::atomic<std::size_t> forwarded_waits = 0;
};

// Whether the answer of a waiting request can still reach its client.
using StillWanted = std::function<bool()>;

// What one request gets: an answer now, or work that may wait for the
// plug-in and gives the answer when it ends; its wait ends early once the
// answer is no longer wanted.
struct Routed {
    std::optional<http_server::Response> now;
    std::function<http_server::Response(const StillWanted&)> later;
    // What `later` waits for: the plug-in (counted against
    // `max_forwarded_waits`), or the page to take a posted image (bounded by
    // the bodies held at once, as each waiting request still holds its share).
    bool waits_for_plugin = true;
};

// Host, Origin and Sec-Fetch-Site: a refusal, or nothing when the request
// may go on.
std::optional<http_server::Response> screen_request(const BridgeContext& context, const http_server::Request& request);

// Everything, in order: the checks above, a preflight, path, method, content
// type, body, handler.
Routed route(BridgeContext& context, const http_server::Request& request);

// The server's options: limits, the screen, routes, refusals and log.
http_server::Options build_ps_bridge_routes(std::shared_ptr<BridgeContext> context);

// The request log line (without the level and target).
std::string request_log_line(const http_server::Completed& done);

}  // namespace quorvane::editor_bridge
