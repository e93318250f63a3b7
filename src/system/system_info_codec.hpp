#pragma once
// The JSON form of the runtime system information; members in declaration order.
#include "codec/record.hpp"
#include "system/system_info.hpp"

namespace quorvane::codec {

template <>
struct Declaration<system::RuntimeSystemInfo> {
    using R = system::RuntimeSystemInfo;
    static constexpr auto value =
        record<R>("RuntimeSystemInfo", req("osName", &R::os_name), req("osVersion", &R::os_version),
                  req("osBuild", &R::os_build), req("networkProxySummary", &R::network_proxy_summary),
                  req("runtimeNetworkPolicySummary", &R::runtime_network_policy_summary));
};

}  // namespace quorvane::codec
