#pragma once
// Building a client and a GET request in one line, and checking what a
// builder set, for the client tests.
#include <chrono>
#include <cstdint>
#include <optional>

#include <gtest/gtest.h>

#include "net/http_client.hpp"

namespace quorvane::nettest {

inline net::HttpClient client(net::NetworkTrafficClass traffic, net::HttpClientSettings settings = {}) {
    auto built = net::build_policy_http_client(traffic, settings);
    EXPECT_TRUE(built) << built.error();
    return built ? *built : net::HttpClient{};
}

// What a builder is expected to have set; the rest stays at its default.
struct ExpectedSettings {
    const char* name;
    std::optional<std::chrono::milliseconds> connect, total;
    bool http1;
    std::optional<std::uint32_t> redirects;
    bool no_retry;
    bool tls12;
};

inline void expect_settings(const base::Result<net::HttpClient>& client, const ExpectedSettings& row) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(client) << client.error();
    const net::HttpClientSettings& s = client->settings();
    EXPECT_EQ(s.connect_timeout, row.connect);
    EXPECT_EQ(s.total_timeout, row.total);
    EXPECT_EQ(s.http1_only, row.http1);
    EXPECT_EQ(s.redirect ? std::optional(s.redirect->max_redirects) : std::nullopt, row.redirects);
    EXPECT_EQ(s.no_retry, row.no_retry);
    EXPECT_EQ(s.tls_max.has_value(), row.tls12);
}

inline net::HttpRequest get(std::string url) {
    net::HttpRequest request;
    request.url = std::move(url);
    return request;
}

}  // namespace quorvane::nettest
