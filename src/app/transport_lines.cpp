#include "app/transport_lines.hpp"

#include "codec/codec.hpp"

namespace quorvane::app {

std::string event_line(std::string_view window, std::string_view event, std::string_view payload_json) {
    std::string line = "{\"event\":" + codec::to_text(std::string(event)) + ",\"payload\":";
    line += payload_json;
    if (!window.empty()) line += ",\"window\":" + codec::to_text(std::string(window));
    return line + "}";
}

std::string channel_line(std::uint32_t channel, std::string_view message_json) {
    std::string line = "{\"channel\":" + std::to_string(channel) + ",\"message\":";
    line += message_json;
    return line + "}";
}

}  // namespace quorvane::app
