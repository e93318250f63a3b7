/*
 * Builds the HTTP client of each provider under test and compares the settings it carries with a
 * row of expected values, so a changed name, timeout or flag in one builder fails here.
 */
#include <chrono>

#include <gtest/gtest.h>

#include "ai/providers/compatible/compatible_provider.hpp"
#include "ai/providers/kie/kie_provider.hpp"
#include "ai/providers/newapi/http_clients.hpp"
#include "ai/providers/zhenzhen/zhenzhen_provider.hpp"
#include "net/client_helpers.hpp"
#include "net/network_policy.hpp"

namespace quorvane::ai::provider_http_clients_test {
namespace {

using namespace std::chrono_literals;
using nettest::expect_settings;

TEST(ProviderHttpClients, CarryTheirSettings) {
    // Stored before the first builder runs, because the rows are expected under this empty policy.
    // ASSERT stops the test if storing fails, instead of comparing clients built under some other
    // policy.
    ASSERT_TRUE(net::store_runtime_network_policy({}));
    expect_settings(compatible::build_openai_style_http_client(), {"openai_style", 10s, {}, false, {}, false, false});
    expect_settings(kie::build_kie_http_client(), {"kie", {}, {}, true, {}, false, false});
    expect_settings(zhenzhen::build_zhenzhen_hardened_http_client(), {"zhenzhen", 30s, 1000s, true, {}, false, false});
    expect_settings(newapi::build_newapi_http_client(), {"newapi", 10s, {}, true, {}, false, false});
    expect_settings(newapi::build_newapi_text_http_client(), {"newapi_text", 10s, {}, true, 0u, true, false});
    expect_settings(newapi::build_copilot_http_client(), {"copilot", 10s, {}, true, 0u, true, true});
}

}  // namespace
}  // namespace quorvane::ai::provider_http_clients_test
