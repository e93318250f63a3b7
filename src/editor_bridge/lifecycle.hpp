#pragma once
// The bridge server's life: started by the page on the first free port from
// the requested one (9527 by default) up to 9537 on 127.0.0.1, stopped by
// the page; nothing else starts it.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "base/result.hpp"
#include "editor_bridge/routes.hpp"
#include "editor_bridge/state.hpp"
#include "shell/shell.hpp"

namespace quorvane::editor_bridge {

inline constexpr std::uint16_t kFirstPort = 9527;
inline constexpr std::uint16_t kLastPort = 9537;

// The port the server listens on (the running one when a server runs).
// With port 0 the system picks one, and that port is recorded and answered.
// `held_body_limit`: see kMaxHeldBodyBytes, `image_room_wait`: see
// kImageRoomWait (tests pass small ones).
[[nodiscard]] base::Result<std::uint16_t> start_ps_server(PsBridgeState& state, const shell::AppHandle& app,
                                                          std::optional<std::uint16_t> port,
                                                          std::size_t held_body_limit = kMaxHeldBodyBytes,
                                                          std::chrono::milliseconds image_room_wait = kImageRoomWait);
// Closes the server and every connection, then resets the bridge's state.
void stop_ps_server(PsBridgeState& state);

}  // namespace quorvane::editor_bridge
