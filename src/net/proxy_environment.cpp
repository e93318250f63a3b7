/*
 * Picks the proxy for a request from the client's configuration and describes that choice in one
 * line. The system settings are read from environment variables into a struct; the choice for a
 * URL is then made from that stored struct, without reading the environment again.
 */
#include <cstdlib>
#include <initializer_list>

#include <fmt/format.h>

#include "base/text.hpp"
#include "net/http_client.hpp"
#include "net/internal/client_config.hpp"
#include "net/network_policy.hpp"

namespace quorvane::net {

namespace {
std::optional<std::string> env_value(const char* name) {
    const char* value = std::getenv(name);
    // A variable set to nothing counts as unset, so the search goes on to the next name.
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::string(value);
}

std::optional<std::string> first_env(std::initializer_list<const char*> names) {
    for (const char* name : names)
        if (auto value = env_value(name)) return value;
    return std::nullopt;
}

}  // namespace

SystemProxyEnvironment read_system_proxy_environment() {
    // The order of names is the precedence: the scheme's own variable beats ALL_PROXY, and upper
    // case beats lower. With only ALL_PROXY set, both schemes use it.
    return {first_env({"HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"}),
            first_env({"HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"}), first_env({"NO_PROXY", "no_proxy"})};
}

HttpClient::ProxyUse proxy_use(const ClientConfig& config, std::string_view url) {
    switch (config.proxy) {
        case ProxyChoice::Direct: return {};
        // The empty second value means that NO_PROXY exceptions are not applied to a custom proxy.
        case ProxyChoice::Custom: return {config.custom_proxy, ""};
        case ProxyChoice::System: {
            bool https = base::iequals_ascii(url.substr(0, 8), "https://");
            const std::optional<std::string>& proxy = https ? config.system.https_proxy : config.system.http_proxy;
            return {proxy.value_or(""), config.system.no_proxy.value_or("")};
        }
    }
    return {};
}

std::string HttpClient::proxy_summary() const {
    switch (config_->proxy) {
        case ProxyChoice::Direct: return "direct";
        case ProxyChoice::Custom: return "custom " + redact_proxy_url(config_->custom_proxy);
        case ProxyChoice::System:
            return fmt::format("system http={} https={} no_proxy={}",
                               redact_proxy_url(config_->system.http_proxy.value_or("none")),
                               redact_proxy_url(config_->system.https_proxy.value_or("none")),
                               config_->system.no_proxy.value_or("none"));
    }
    return "system";
}

HttpClient::ProxyUse HttpClient::proxy_for(std::string_view url) const {
    return proxy_use(*config_, url);
}

}  // namespace quorvane::net
