/*
 * Puts an image URL through a chain of refusals that all give the same error. The raw characters
 * come first, then the scheme, credentials and host of the parsed URL, then local names, reserved
 * IPv4 ranges and the syntax of each label. The raw text is scanned before parsing because a URL
 * parser may drop or rewrite characters. The later steps share one view of the host with its
 * trailing dots cut.
 */
#include "video/mvdance/client/image_url_check.hpp"

#include <array>
#include <charconv>
#include <cstdint>
#include <optional>

#include "base/text.hpp"
#include "net/web_url.hpp"

namespace quorvane::video::mvdance {
namespace {

// The base is compared with a masked address, so its bits below the prefix must be zero. The
// prefix must be 1 to 32, since 0 would shift a 32-bit value by 32, which is undefined.
struct Ipv4Range {
    std::uint32_t base;
    int prefix;
};
constexpr std::array<Ipv4Range, 13> kRefusedRanges{{
    {0x00000000, 8},   // 0.0.0.0/8
    {0x0A000000, 8},   // 10.0.0.0/8
    {0x64400000, 10},  // 100.64.0.0/10
    {0x7F000000, 8},   // 127.0.0.0/8
    {0xA9FE0000, 16},  // 169.254.0.0/16
    {0xAC100000, 12},  // 172.16.0.0/12
    {0xC0000000, 24},  // 192.0.0.0/24
    {0xC0000200, 24},  // 192.0.2.0/24
    {0xC0A80000, 16},  // 192.168.0.0/16
    {0xC6120000, 15},  // 198.18.0.0/15
    {0xC6336400, 24},  // 198.51.100.0/24
    {0xCB007100, 24},  // 203.0.113.0/24
    {0xE0000000, 3},   // 224.0.0.0 and above
}};

// Each name is refused both as the whole host and as its ending after a dot.
constexpr std::array<std::string_view, 6> kLocalNames{"localhost", "local", "internal", "lan", "home", "arpa"};

bool has_forbidden_character(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        // The URL standard reads a backslash as "/" in http URLs, so one could move the end of the
        // host.
        if (byte < 0x21 || byte == 0x7F || byte == '\\') return true;
        // U+0080 to U+009F are C2 80 to C2 9F in UTF-8.
        if (byte == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F) return true;
        if (byte >= 0x80 && base::leading_white_space_length(text.substr(i)) > 0) return true;
    }
    return false;
}

// The serialised host as an IPv4 address, when it is one.
std::optional<std::uint32_t> ipv4_of(std::string_view host) {
    std::uint32_t address = 0;
    for (int part = 0; part < 4; ++part) {
        const auto dot = host.find('.');
        // The fourth part takes all that is left, so "1.2.3.4.5" leaves "4.5", the number stops at
        // the dot and the host is not an address.
        const std::string_view text = part < 3 ? host.substr(0, dot) : host;
        if (part < 3 && dot == std::string_view::npos) return std::nullopt;
        unsigned value = 0;
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value > 255) return std::nullopt;
        address = (address << 8) | value;
        if (part < 3) host.remove_prefix(dot + 1);
    }
    return address;
}

// An empty label fails, which is how "a..b" is refused.
bool is_label(std::string_view label) {
    if (label.empty() || label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
        if (!ok) return false;
    }
    return true;
}

}  // namespace

MvdanceError mvdance_frozen_request_error(std::string_view code) {
    return mvdance_error_new(code, kFrozenRequestInvalidMessage);
}

MvdanceResult<void> check_mvdance_image_url(std::string_view text) {
    const auto refused = [] { return std::unexpected(mvdance_frozen_request_error("invalid_image_url")); };
    if (has_forbidden_character(text)) return refused();
    auto url = net::WebUrl::parse(text);
    if (!url || !url->is_special_http()) return refused();
    if (!url->username().empty() || !url->password().empty() || url->host().empty()) return refused();
    std::string_view host = url->host();
    while (host.ends_with('.')) host.remove_suffix(1);
    // Names without a dot stop here, and so do IPv6 hosts, which contain colons. Only dotted names
    // and IPv4 addresses go on.
    if (host.find('.') == std::string_view::npos || host.find(':') != std::string_view::npos) return refused();
    for (std::string_view name : kLocalNames) {
        if (host == name) return refused();
        // The dot before the ending matters: "printer.lan" is refused, while "example.vlan" merely
        // ends in the same letters and goes on.
        if (host.size() > name.size() && host.ends_with(name) && host[host.size() - name.size() - 1] == '.')
            return refused();
    }
    if (const auto address = ipv4_of(host)) {
        for (const Ipv4Range& range : kRefusedRanges) {
            const std::uint32_t mask = ~std::uint32_t{0} << (32 - range.prefix);
            if ((*address & mask) == range.base) return refused();
        }
    }
    std::size_t start = 0;
    while (true) {
        const auto dot = host.find('.', start);
        // For the last label the dot is npos, and the huge count that results is cut by substr to
        // the rest of the host.
        if (!is_label(host.substr(start, dot - start))) return refused();
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return {};
}

}  // namespace quorvane::video::mvdance
