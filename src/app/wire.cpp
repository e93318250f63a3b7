/*
 * Builds event and channel lines from JSON values, which it serializes itself, whereas the
 * overloads in transport_lines.cpp take finished JSON text and copy it in unchanged.
 */
#include "app/wire.hpp"

#include "codec/codec.hpp"

namespace quorvane::app {

std::string event_line(std::string_view window, std::string_view event, const codec::Json& payload) {
    std::string line = "{\"event\":" + codec::to_text(std::string(event)) + ",\"payload\":" + codec::write_json(payload);
    if (!window.empty()) line += ",\"window\":" + codec::to_text(std::string(window));
    return line + "}";
}

std::string channel_line(std::uint32_t channel, const codec::Json& message) {
    return "{\"channel\":" + std::to_string(channel) + ",\"message\":" + codec::write_json(message) + "}";
}

}  // namespace quorvane::app
