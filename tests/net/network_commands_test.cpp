#include "net/network_commands.hpp"

#include <gtest/gtest.h>

#include "net/network_policy.hpp"
#include "support/command_host.hpp"

namespace quorvane::net {
namespace {

class NetworkCommands : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(store_runtime_network_policy({}));
        register_network_commands(host.registry);
    }
    void TearDown() override { ASSERT_TRUE(store_runtime_network_policy({})); }
    ipc::CommandHost host;
};

TEST_F(NetworkCommands, GetAnswersTheDefaultAndSetStoresTrimmed) {
    auto current = host.client().call("get_runtime_network_policy", "{}");
    EXPECT_TRUE(current.ok);
    EXPECT_EQ(current.json, R"({"networkMode":"system","aiRequestMode":"direct","customProxyUrl":""})");

    auto stored = host.client().call(
        "set_runtime_network_policy",
        R"({"policy":{"networkMode":"custom","aiRequestMode":"inherit","customProxyUrl":"  127.0.0.1:7890 "}})");
    EXPECT_TRUE(stored.ok);
    EXPECT_EQ(stored.json, R"({"networkMode":"custom","aiRequestMode":"inherit","customProxyUrl":"127.0.0.1:7890"})");
    EXPECT_EQ(host.client().call("get_runtime_network_policy", "{}").json, stored.json);
}

TEST_F(NetworkCommands, RefusalsLeaveThePolicyAlone) {
    auto blank =
        host.client().call("set_runtime_network_policy",
                           R"({"policy":{"networkMode":"custom","aiRequestMode":"inherit","customProxyUrl":"   "}})");
    EXPECT_FALSE(blank.ok);
    EXPECT_EQ(blank.json, R"("custom proxy URL is required when custom proxy mode is enabled")");

    auto unreadable = host.client().call("set_runtime_network_policy",
                                         R"({"policy":{"networkMode":"custom","aiRequestMode":"inherit"}})");
    EXPECT_FALSE(unreadable.ok);
    EXPECT_NE(unreadable.json.find("missing field `customProxyUrl`"), std::string::npos) << unreadable.json;
    EXPECT_EQ(current_runtime_network_policy(), RuntimeNetworkPolicy{});
}

}  // namespace
}  // namespace quorvane::net
