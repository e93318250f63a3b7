/*
 * Rebuilds the origin from the parsed scheme, host and port alone, so user info, path and query
 * are never copied, and rejected input yields a fixed marker instead of its text.
 */
#include "net/endpoint_origin.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "base/text.hpp"

namespace quorvane::net {

std::string endpoint_origin_for_log(std::string_view text) {
    constexpr std::string_view kInvalid = "[invalid endpoint]";
    // This grammar allows no fragment, so a URL ending in "#part" is refused as well.
    auto parsed = boost::urls::parse_absolute_uri(text);
    if (!parsed) return std::string(kInvalid);
    const boost::urls::url_view& url = *parsed;
    std::string scheme = base::ascii_lower(url.scheme());
    if ((scheme != "http" && scheme != "https") || !url.has_authority() || url.encoded_host().empty())
        return std::string(kInvalid);
    std::string host = base::ascii_lower(url.encoded_host());
    std::string out = scheme + "://" + host;
    if (url.has_port() && !url.port().empty()) {
        unsigned port = url.port_number();
        if (port == 0 && url.port() != "0") return std::string(kInvalid);  // beyond 65535
        if (port != (scheme == "https" ? 443u : 80u)) out += ":" + std::to_string(port);
    }
    return out;
}

}  // namespace quorvane::net
