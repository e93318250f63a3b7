/*
 * Builds the provider's HTTP clients from settings that are layered, each stricter set starting
 * from the one before, under the network policy for AI traffic.
 */
#include "ai/providers/newapi/http_clients.hpp"

#include <chrono>

namespace quorvane::ai::newapi {
namespace {

net::HttpClientSettings newapi_settings() {
    net::HttpClientSettings settings;
    settings.connect_timeout = std::chrono::seconds(10);
    settings.http1_only = true;
    return settings;
}

net::HttpClientSettings single_shot_settings() {
    // Starts from the common settings, so a change to the timeout or protocol there reaches the
    // text and Copilot clients as well.
    net::HttpClientSettings settings = newapi_settings();
    settings.redirect = net::RedirectRule::none();
    settings.no_retry = true;
    return settings;
}

}  // namespace

base::Result<net::HttpClient> build_newapi_http_client() {
    return net::build_policy_http_client(net::NetworkTrafficClass::Ai, newapi_settings());
}

base::Result<net::HttpClient> build_newapi_text_http_client() {
    return net::build_policy_http_client(net::NetworkTrafficClass::Ai, single_shot_settings());
}

base::Result<net::HttpClient> build_copilot_http_client() {
    net::HttpClientSettings settings = single_shot_settings();
    // Caps the version on this client's own copy; the text client keeps the default.
    settings.tls_max = net::TlsVersion::Tls1_2;
    return net::build_policy_http_client(net::NetworkTrafficClass::Ai, settings);
}

}  // namespace quorvane::ai::newapi
