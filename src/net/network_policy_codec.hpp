#pragma once
// JSON form of the runtime network policy: three required keys in this
// order; unknown keys are skipped; customProxyUrl is a plain string.
#include <array>
#include <string_view>
#include <utility>

#include "codec/record.hpp"
#include "net/network_policy.hpp"

namespace quorvane::codec {

template <>
struct EnumDeclaration<net::NetworkMode> {
    static constexpr std::array<std::pair<net::NetworkMode, std::string_view>, 3> values{{
        {net::NetworkMode::System, "system"},
        {net::NetworkMode::Direct, "direct"},
        {net::NetworkMode::Custom, "custom"},
    }};
};

template <>
struct EnumDeclaration<net::AiRequestMode> {
    static constexpr std::array<std::pair<net::AiRequestMode, std::string_view>, 2> values{{
        {net::AiRequestMode::Inherit, "inherit"},
        {net::AiRequestMode::Direct, "direct"},
    }};
};

template <>
struct Declaration<net::RuntimeNetworkPolicy> {
    static constexpr auto value = record<net::RuntimeNetworkPolicy>(
        "RuntimeNetworkPolicy", req("networkMode", &net::RuntimeNetworkPolicy::network_mode),
        req("aiRequestMode", &net::RuntimeNetworkPolicy::ai_request_mode),
        req("customProxyUrl", &net::RuntimeNetworkPolicy::custom_proxy_url));
};

}  // namespace quorvane::codec
