#pragma once
// Small images and helpers shared by the bridge's tests.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "codec/value.hpp"
#include "editor_bridge/state.hpp"
#include "image/codecs.hpp"
#include "image/image.hpp"

namespace quorvane::editor_bridge::fixture {

inline std::vector<std::uint8_t> png(std::uint32_t w, std::uint32_t h) {
    auto bytes = image::encode_png(image::Image::rgba8(w, h));
    EXPECT_TRUE(bytes);
    return bytes ? *bytes : std::vector<std::uint8_t>{};
}

inline std::vector<std::uint8_t> jpeg(std::uint32_t w, std::uint32_t h) {
    image::Image rgb;
    rgb.width = w;
    rgb.height = h;
    rgb.channels = 3;
    rgb.data.assign(std::size_t{w} * h * 3, 128);
    auto bytes = image::encode_jpeg(rgb, 90);
    EXPECT_TRUE(bytes);
    return bytes ? *bytes : std::vector<std::uint8_t>{};
}

inline void set_connected(PsBridgeState& state, bool connected) {
    with_locked(state.client, [&](PsClient& client) { client.connected = connected; });
}

inline std::vector<codec::Json> queued(PsBridgeState& state) {
    return with_locked(state.command_queue, [](std::vector<HeldJson>& queue) {
        std::vector<codec::Json> commands;
        for (const auto& command : queue) {
            // A written command as the plug-in's poll receives it.
            commands.push_back(command.written.empty() ? command.value
                                                       : codec::Json::parse(command.written)["data"]["command"]);
        }
        return commands;
    });
}

// Answers held, whether or not a command still waits for them.
inline std::size_t stored_responses(PsBridgeState& state) {
    return with_locked(state.responses, [](PendingAnswers& responses) { return stored_answers(responses); });
}

// Ids that commands wait for, answered or not.
inline std::size_t waiting_ids(PsBridgeState& state) {
    return with_locked(state.responses, [](PendingAnswers& responses) { return responses.size(); });
}

}  // namespace quorvane::editor_bridge::fixture
