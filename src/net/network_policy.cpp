/*
 * Holds one process-wide network policy behind a reader-writer lock and renders it as short names
 * and one line of text. A new policy is trimmed and checked before the lock is taken, then
 * replaces the old one whole. Readers get a copy, so a later store does not change what they hold.
 */
#include "net/network_policy.hpp"

#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

#include "base/result.hpp"
#include "base/text.hpp"

namespace quorvane::net {
namespace {

struct PolicyHolder {
    std::shared_mutex lock;
    RuntimeNetworkPolicy policy;
};

// Built on the first call; C++ guarantees that concurrent first calls construct it once.
PolicyHolder& holder() {
    static PolicyHolder instance;
    return instance;
}

}  // namespace

std::string_view network_mode_name(NetworkMode mode) {
    switch (mode) {
        case NetworkMode::System: return "system";
        case NetworkMode::Direct: return "direct";
        case NetworkMode::Custom: return "custom";
    }
    return "system";
}

std::string_view ai_request_mode_name(AiRequestMode mode) {
    return mode == AiRequestMode::Direct ? "direct" : "inherit";
}

std::string_view effective_ai_network_mode_name(const RuntimeNetworkPolicy& policy) {
    // The AI choice outranks the global one: the defaults, System with AI Direct, give "direct".
    if (policy.ai_request_mode == AiRequestMode::Direct) return "direct";
    return network_mode_name(policy.network_mode);
}

base::Result<RuntimeNetworkPolicy> store_runtime_network_policy(RuntimeNetworkPolicy policy) {
    policy.custom_proxy_url = base::trimmed_copy(policy.custom_proxy_url);
    // In the other modes the URL is stored unchecked, so a malformed one can be kept until custom
    // mode is chosen.
    if (policy.network_mode == NetworkMode::Custom) {
        if (policy.custom_proxy_url.empty())
            return std::unexpected("custom proxy URL is required when custom proxy mode is enabled");
        // Parsing serves only as the check; the trimmed text, not the parsed form, is what gets
        // stored.
        if (auto proxy = parse_proxy_url(policy.custom_proxy_url); !proxy)
            return std::unexpected(fmt::format("invalid custom proxy URL '{}': {}",
                                               redact_proxy_url(policy.custom_proxy_url), proxy.error()));
    }
    PolicyHolder& h = holder();
    std::unique_lock guard(h.lock);
    h.policy = policy;
    return policy;
}

RuntimeNetworkPolicy current_runtime_network_policy() {
    PolicyHolder& h = holder();
    std::shared_lock guard(h.lock);
    // The copy is made before the guard is released.
    return h.policy;
}

std::string runtime_network_policy_summary() {
    RuntimeNetworkPolicy policy = current_runtime_network_policy();
    std::string_view proxy = base::trim_unicode_white_space(policy.custom_proxy_url);
    return fmt::format("global={}; ai={}; customProxy={}", network_mode_name(policy.network_mode),
                       ai_request_mode_name(policy.ai_request_mode),
                       proxy.empty() ? std::string("none") : redact_proxy_url(proxy));
}

}  // namespace quorvane::net
