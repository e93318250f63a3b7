#pragma once
// Building a client and a GET request in one line, for the client tests.
#include <gtest/gtest.h>

#include "net/http_client.hpp"

namespace quorvane::nettest {

inline net::HttpClient client(net::NetworkTrafficClass traffic, net::HttpClientSettings settings = {}) {
    auto built = net::build_policy_http_client(traffic, settings);
    EXPECT_TRUE(built) << built.error();
    return built ? *built : net::HttpClient{};
}

inline net::HttpRequest get(std::string url) {
    net::HttpRequest request;
    request.url = std::move(url);
    return request;
}

}  // namespace quorvane::nettest
