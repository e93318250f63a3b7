#pragma once
// The JSON lines the stdio and HTTP transports send to the page.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "shell/invocation.hpp"

namespace quorvane::app {

// The largest request a transport reads (an HTTP body, a stdio line): room
// for the largest argument the page sends, a media file's bytes, and no more.
inline constexpr std::size_t kMaxRequestBytes = 128 * 1024 * 1024;

// {"event":"...","payload":...} (with "window" for an event to one window);
// the payload is JSON text, copied as it is.
std::string event_line(std::string_view window, std::string_view event, std::string_view payload_json);
// {"channel":N,"message":...}
std::string channel_line(std::uint32_t channel, std::string_view message_json);

}  // namespace quorvane::app
