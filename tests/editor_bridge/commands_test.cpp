// The six commands as the page calls them, also side by side.
#include "editor_bridge/commands.hpp"

#include <future>

#include <gtest/gtest.h>

#include "codec/value.hpp"
#include "editor_bridge/state.hpp"
#include "support/command_host.hpp"

namespace quorvane::editor_bridge {
namespace {

using codec::Json;

TEST(BridgeCommands, StartsAndStopsSideBySideWithOneServer) {
    ipc::CommandHost host;
    register_editor_bridge_commands(host.registry);
    auto& page = host.client();
    std::vector<std::future<shell::Answer>> starts;
    // All eight starts are issued before any answer is read, so they can overlap. Port 0 lets the
    // system pick a free port.
    for (int i = 0; i < 8; ++i) starts.push_back(page.invoke("start_ps_server", R"({"port":0})"));
    std::set<std::string> ports;
    for (auto& start : starts) {
        const auto answer = start.get();
        ASSERT_TRUE(answer.ok) << answer.json;
        ports.insert(answer.json);
    }
    // One server, and every start answered its port.
    ASSERT_EQ(ports.size(), 1u);
    // The answer is the bare port number as JSON, so it can be spliced into the expected status
    // unchanged.
    const std::string port = *ports.begin();
    EXPECT_EQ(page.call("get_ps_server_status").json,
              R"({"running":true,"port":)" + port + R"(,"ps_connected":false})");

    // With the server up but no plug-in registered, the errors speak of the missing client; after
    // the stop below they speak of the server.
    const auto no_plugin = page.call("get_ps_selection");
    EXPECT_FALSE(no_plugin.ok);
    EXPECT_EQ(no_plugin.json, R"("No Photoshop client connected")");
    const auto no_image = page.call("send_image_to_photoshop", R"({"imagePath":"/nonexistent.png"})");
    EXPECT_EQ(no_image.json, R"("No Photoshop client connected. Please open the plugin in Photoshop.")");

    std::vector<std::future<shell::Answer>> stops;
    // Stopping an already stopped server also answers null, so it does not matter which of the
    // four calls does the work.
    for (int i = 0; i < 4; ++i) stops.push_back(page.invoke("stop_ps_server"));
    for (auto& stop : stops) {
        const auto answer = stop.get();
        EXPECT_TRUE(answer.ok);
        EXPECT_EQ(answer.json, "null");
    }
    EXPECT_EQ(page.call("get_ps_server_status").json, R"({"running":false,"port":null,"ps_connected":false})");
    EXPECT_EQ(page.call("get_ps_selection_image").json, R"("PS server is not running")");
    EXPECT_EQ(page.call("send_image_to_photoshop", R"({"imagePath":"x"})").json,
              R"("PS server is not running. Please start the server first.")");
}

TEST(BridgeCommands, PortArgumentIsChecked) {
    ipc::CommandHost host;
    register_editor_bridge_commands(host.registry);
    // One below and one above the range of a 16-bit port, then a string and a fraction: none is
    // converted or rounded.
    for (std::string_view args : {R"({"port":-1})", R"({"port":65536})", R"({"port":"9527"})", R"({"port":1.5})"}) {
        const auto answer = host.client().call("start_ps_server", args);
        EXPECT_FALSE(answer.ok) << args;
        EXPECT_NE(answer.json.find("invalid args `port`"), std::string::npos) << answer.json;
    }
    // The arguments are refused before a server starts. This reads the shared bridge state, so a
    // test that leaves its server running would make it fail.
    EXPECT_FALSE(bridge_state().server_running.load());
}

}  // namespace
}  // namespace quorvane::editor_bridge
