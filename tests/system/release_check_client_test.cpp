#include "system/release_check_client.hpp"

#include <chrono>

#include <gtest/gtest.h>

#include "net/client_helpers.hpp"
#include "net/network_policy.hpp"

namespace quorvane::system::release_check_client_test {
namespace {

TEST(ReleaseCheckClient, CarriesItsSettings) {
    ASSERT_TRUE(net::store_runtime_network_policy({}));
    nettest::expect_settings(build_release_check_http_client(net::RedirectRule::limited(5)),
                             {"release_check", {}, std::chrono::seconds(8), false, 5u, false, false});
}

}  // namespace
}  // namespace quorvane::system::release_check_client_test
