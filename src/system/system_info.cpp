/*
 * Puts together what the page is told about the machine from the facts that the probes supply and
 * the network policy's own summary. The proxy summary starts with the environment's part, followed
 * by the platform's parts in their order, each after "; ". The text helpers touch no system state,
 * so the same code serves each set of probes.
 */
#include "system/system_info.hpp"

#include <array>

#include "base/text.hpp"
#include "net/network_policy.hpp"
#include "system/output_lines.hpp"

namespace quorvane::system {
namespace {

constexpr std::array<std::string_view, 8> kProxyVariableNames{"HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY",
                                                              "http_proxy", "https_proxy", "all_proxy", "no_proxy"};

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
    // With a limit of 5, "abcdefgh" becomes "abcde...(8 chars)": the note comes on top of the
    // limit, and its number is the full length. The cut falls between characters, so the result
    // stays valid UTF-8.
    if (characters <= limit) return joined;
    return joined.substr(0, base::utf8_prefix_bytes(joined, limit)) + "...(" + std::to_string(characters) + " chars)";
}

std::string os_build_from_version(std::string_view version) {
    const std::size_t first = version.find('.');
    if (first == std::string_view::npos) return "unknown";
    const std::size_t second = version.find('.', first + 1);
    if (second == std::string_view::npos) return "unknown";
    const std::size_t third = version.find('.', second + 1);
    // In "10.0.19045.3803" the dots are at 2, 4 and 10, so 5 characters from 5 on give "19045".
    // Without a third dot npos serves as the length and takes the rest: "6.8.0-41-generic" gives
    // "0-41-generic".
    return std::string(version.substr(second + 1, third == std::string_view::npos ? third : third - second - 1));
}

std::string environment_proxy_part(SystemInfoProbes& probes) {
    std::string entries;
    for (const std::string_view name : kProxyVariableNames) {
        const auto value = probes.environment_variable(name);
        if (!value) continue;
        const std::string_view trimmed = base::trim_unicode_white_space(*value);
        // A variable set to blanks counts as unset, so it cannot turn "env=none" into an empty
        // entry.
        if (trimmed.empty()) continue;
        if (!entries.empty()) entries += ", ";
        // Masked while the value is still whole; the shortening below could otherwise cut an
        // address before its credentials are recognised.
        entries += std::string(name) + "=" + net::redact_proxy_url(trimmed);
    }
    if (entries.empty()) return "env=none";
    return "env=" + summarize_command_output(entries, kProxySummaryLimit);
}

RuntimeSystemInfo collect_runtime_system_info(SystemInfoProbes& probes) {
    RuntimeSystemInfo info;
    info.os_version = probes.os_version();
    // Derived from the version just stored, so the version must be asked for first.
    info.os_build = os_build_from_version(info.os_version);
    info.os_name = probes.os_name();
    info.network_proxy_summary = environment_proxy_part(probes);
    for (const std::string& part : probes.proxy_setting_parts()) info.network_proxy_summary += "; " + part;
    info.runtime_network_policy_summary = net::runtime_network_policy_summary();
    return info;
}

}  // namespace quorvane::system
