#pragma once
// The user's choice of how the application reaches the network. It lives only
// in memory, in one process-wide holder; every HTTP client reads it when it is
// built.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace quorvane::net {

enum class NetworkMode { System, Direct, Custom };
enum class AiRequestMode { Inherit, Direct };

std::string_view network_mode_name(NetworkMode mode);
std::string_view ai_request_mode_name(AiRequestMode mode);

struct RuntimeNetworkPolicy {
    NetworkMode network_mode = NetworkMode::System;
    AiRequestMode ai_request_mode = AiRequestMode::Direct;
    std::string custom_proxy_url;

    bool operator==(const RuntimeNetworkPolicy&) const = default;
};

// Checks (in custom mode) and stores the policy; answers it as stored, with
// the proxy URL trimmed. A failure leaves the previous policy in force.
[[nodiscard]] base::Result<RuntimeNetworkPolicy> store_runtime_network_policy(RuntimeNetworkPolicy policy);
RuntimeNetworkPolicy current_runtime_network_policy();

// "global={}; ai={}; customProxy={}" with the proxy URL's credentials hidden.
std::string runtime_network_policy_summary();

// The mode that traffic to AI services follows: "direct" when aiRequestMode is
// direct, else the network mode's name.
std::string_view effective_ai_network_mode_name(const RuntimeNetworkPolicy& policy);

// Hides the user information of every URL in `text` behind "***", whatever
// the scheme or its letter case, and in the schemeless user:pass@host:port form.
std::string redact_proxy_url(std::string_view text);

// Reads a trimmed proxy URL the way custom mode does: an absolute URL with a
// host, or a bare host:port taken as http. Answers the URL libcurl gets
// (scheme://[userinfo@]host:port, socks ports defaulting to 1080), or the
// description of what is wrong.
[[nodiscard]] base::Result<std::string> parse_proxy_url(std::string_view trimmed);

}  // namespace quorvane::net
