#pragma once
// URLs as browsers read them (the WHATWG URL Standard), for the schemes this
// program sends or opens: http, https and file. Boost.URL follows RFC 3986,
// which answers differently for hosts like "0x7f.1", backslashes and
// internationalised names, so checks that must agree with what a browser or
// a peer service sees use this parser instead.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace quorvane::net {

class WebUrl {
public:
    // Parses an absolute URL. Schemes other than http, https and file are
    // refused, as is anything the standard calls a failure.
    [[nodiscard]] static base::Result<WebUrl> parse(std::string_view input);

    // The serialisation ("href"): lower-case scheme and host, default port
    // dropped, path normalised and percent-encoded.
    std::string text() const;

    const std::string& scheme() const { return scheme_; }
    const std::string& username() const { return username_; }
    const std::string& password() const { return password_; }
    // The serialised host (a domain, "1.2.3.4" or "[::1]"); empty for a file
    // URL without a host.
    const std::string& host() const { return host_; }
    // Absent when no port was given or it was the scheme's default.
    std::optional<std::uint16_t> port() const { return port_; }
    const std::string& path() const { return path_; }
    const std::optional<std::string>& query() const { return query_; }
    const std::optional<std::string>& fragment() const { return fragment_; }
    bool is_special_http() const { return scheme_ == "http" || scheme_ == "https"; }

    // Replaces the whole path by `path` read as a path ("/v1/models");
    // query and fragment stay.
    void set_path(std::string_view path);
    // Appends one segment. Every "/", "\", "?", "#", "%" and blank in it is
    // percent-encoded, so the text stays one segment whatever it holds. "."
    // and ".." are refused: a reader would take them as steps up the path.
    [[nodiscard]] base::Status push_path_segment(std::string_view segment);
    void clear_query() { query_.reset(); }
    void clear_fragment() { fragment_.reset(); }

    friend bool operator==(const WebUrl&, const WebUrl&) = default;

private:
    std::string scheme_;
    std::string username_;
    std::string password_;
    std::string host_;
    std::optional<std::uint16_t> port_;
    std::string path_;
    std::optional<std::string> query_;
    std::optional<std::string> fragment_;
};

// The standard's host parser for a special scheme: percent-decoding,
// domain-to-ASCII (UTS 46, non-transitional), forbidden code points, the
// IPv4 forms (hex, octal, fewer than four parts) and bracketed IPv6. Gives
// the serialised host.
[[nodiscard]] base::Result<std::string> parse_web_host(std::string_view input);

}  // namespace quorvane::net
