#pragma once
// What a client is built with, shared by the builder, the proxy choice and the
// transfer. Private to the network library.
#include <memory>
#include <string>
#include <string_view>

#include "net/client_settings.hpp"
#include "net/service_overrides.hpp"

namespace quorvane::net {

enum class ProxyChoice { System, Direct, Custom };

struct ClientConfig {
    HttpClientSettings settings;
    ProxyChoice proxy = ProxyChoice::System;
    SystemProxyEnvironment system;  // read when the client was built
    std::string custom_proxy;       // the libcurl form of the custom proxy
    std::string ca_bundle;          // system bundle plus the extra CAs, when any was given
    // The service overrides in force when the client was built.
    std::shared_ptr<const ServiceEnvironment> services = std::make_shared<const ServiceEnvironment>();
};

// The proxy a request to `url` takes under this configuration.
ProxyUse proxy_use(const ClientConfig& config, std::string_view url);

// libcurl's global set-up, done once.
void ensure_curl_initialised();

}  // namespace quorvane::net
