/*
 * Builds the HTTP client for both release requests in the Update traffic class, with one time
 * limit and the caller's redirect rule.
 */
#include "system/release_check_client.hpp"

#include <chrono>

namespace quorvane::system {

base::Result<net::HttpClient> build_release_check_http_client(net::RedirectRule redirect) {
    net::HttpClientSettings settings;
    settings.total_timeout = std::chrono::seconds(8);
    settings.redirect = redirect;
    return net::build_policy_http_client(net::NetworkTrafficClass::Update, settings);
}

}  // namespace quorvane::system
