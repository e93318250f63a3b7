#include "system/system_info.hpp"

#include <array>

#include "base/text.hpp"
#include "net/network_policy.hpp"
#include "system/output_lines.hpp"

namespace quorvane::system {
namespace {

constexpr std::array<std::string_view, 8> kProxyVariableNames{"HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY",
                                                              "http_proxy", "https_proxy", "all_proxy", "no_proxy"};

constexpr std::array<std::string_view, 4> kMaskedSchemes{"http://", "https://", "socks5://", "socks5h://"};

// Bytes taken by the first `count` characters of UTF-8 `text`.
std::size_t prefix_bytes(std::string_view text, std::size_t count) {
    std::size_t at = 0;
    for (std::size_t i = 0; i < count && at < text.size(); ++i) {
        char32_t c = 0;
        const std::size_t length = base::decode_utf8_at(text.substr(at), c);
        at += length == 0 ? 1 : length;
    }
    return at;
}

}  // namespace

std::string summarize_command_output(std::string_view text, std::size_t limit) {
    std::string joined;
    for (std::string_view line : output_lines(text)) {
        line = base::trim_unicode_white_space(line);
        if (line.empty()) continue;
        if (!joined.empty()) joined += " | ";
        joined += line;
    }
    // The limit counts characters, not bytes.
    const std::size_t characters = base::decode_utf8(joined).size();
    if (characters <= limit) return joined;
    return joined.substr(0, prefix_bytes(joined, limit)) + "...(" + std::to_string(characters) + " chars)";
}

std::string mask_proxy_url_credentials(std::string_view text) {
    std::string masked(text);
    for (const std::string_view scheme : kMaskedSchemes) {
        std::size_t position = 0;
        for (;;) {
            const std::size_t found = masked.find(scheme, position);
            if (found == std::string::npos) break;
            const std::size_t start = found + scheme.size();
            std::size_t end = masked.find_first_of("\t\n\r /", start);
            if (end == std::string::npos) end = masked.size();
            const std::size_t at = std::string_view(masked).substr(start, end - start).rfind('@');
            if (at == std::string_view::npos) {
                position = end;
                continue;
            }
            masked.replace(start, at, "***");
            position = start + 3;
        }
    }
    return masked;
}

std::string os_build_from_version(std::string_view version) {
    const std::size_t first = version.find('.');
    if (first == std::string_view::npos) return "unknown";
    const std::size_t second = version.find('.', first + 1);
    if (second == std::string_view::npos) return "unknown";
    const std::size_t third = version.find('.', second + 1);
    return std::string(version.substr(second + 1, third == std::string_view::npos ? third : third - second - 1));
}

std::string environment_proxy_part(SystemInfoProbes& probes) {
    std::string entries;
    for (const std::string_view name : kProxyVariableNames) {
        const auto value = probes.environment_variable(name);
        if (!value) continue;
        const std::string_view trimmed = base::trim_unicode_white_space(*value);
        if (trimmed.empty()) continue;
        if (!entries.empty()) entries += ", ";
        entries += std::string(name) + "=" + mask_proxy_url_credentials(trimmed);
    }
    if (entries.empty()) return "env=none";
    return "env=" + summarize_command_output(entries, kProxySummaryLimit);
}

RuntimeSystemInfo collect_runtime_system_info(SystemInfoProbes& probes) {
    RuntimeSystemInfo info;
    info.os_version = probes.os_version();
    info.os_build = os_build_from_version(info.os_version);
    info.os_name = probes.os_name();
    info.network_proxy_summary = environment_proxy_part(probes);
    for (const std::string& part : probes.proxy_setting_parts()) info.network_proxy_summary += "; " + part;
    info.runtime_network_policy_summary = net::runtime_network_policy_summary();
    return info;
}

}  // namespace quorvane::system
