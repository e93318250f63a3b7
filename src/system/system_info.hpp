#pragma once
// What the page is told about the machine: the operating system's name,
// version and build, a one-line summary of the proxy settings that can
// affect outbound traffic (credentials masked), and the studio's own network
// policy.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::system {

struct RuntimeSystemInfo {
    std::string os_name;
    std::string os_version;
    std::string os_build;
    std::string network_proxy_summary;
    std::string runtime_network_policy_summary;
};

// Where the facts come from; one set per platform.
class SystemInfoProbes {
public:
    virtual ~SystemInfoProbes() = default;
    virtual std::string os_name() = 0;
    virtual std::string os_version() = 0;
    // None when unset or not valid UTF-8.
    virtual std::optional<std::string> environment_variable(std::string_view name) = 0;
    // The summary parts after the environment's, in order.
    virtual std::vector<std::string> proxy_setting_parts() = 0;
};

inline constexpr std::size_t kProxySummaryLimit = 360;
inline constexpr std::size_t kInternetSettingsSummaryLimit = 220;

// The lines of `text`, trimmed, blank ones dropped, joined by " | "; past
// `limit` characters cut there with "...(N chars)" after it.
std::string summarize_command_output(std::string_view text, std::size_t limit);

// The third "."-separated piece of a version, "unknown" when it has fewer.
std::string os_build_from_version(std::string_view version);

// "env=none", or "env=" and the proxy variables that are set, masked and
// summarised.
std::string environment_proxy_part(SystemInfoProbes& probes);

RuntimeSystemInfo collect_runtime_system_info(SystemInfoProbes& probes);

}  // namespace quorvane::system
