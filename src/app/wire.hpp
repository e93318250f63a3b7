#pragma once
// The JSON lines the stdio and HTTP transports send to the page.
#include "shell/invocation.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace quorvane::app {

// {"event":"...","payload":...} (with "window" for an event to one window)
std::string event_line(std::string_view window, std::string_view event, const codec::Json& payload);
// {"channel":N,"message":...}
std::string channel_line(std::uint32_t channel, const codec::Json& message);

}  // namespace quorvane::app
