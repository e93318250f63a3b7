#include <algorithm>
#include <array>
#include <charconv>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>

#include "base/result.hpp"
#include "base/text.hpp"
#include "net/network_policy.hpp"

namespace quorvane::net {
namespace {

struct SchemeDefault {
    std::string_view scheme;
    std::uint16_t port;
};
// The proxy schemes libcurl speaks, with the port used when none is given.
constexpr std::array<SchemeDefault, 6> kProxySchemes{
    {{"http", 80}, {"https", 443}, {"socks4", 1080}, {"socks4a", 1080}, {"socks5", 1080}, {"socks5h", 1080}}};

using base::ascii_lower;

bool is_scheme_char(char c) {
    return base::is_ascii_alphanumeric(c) || c == '+' || c == '-' || c == '.';
}

// Looks only for the shape of a scheme: a letter, then scheme characters up to a colon.
// "localhost:8080" passes too, and is sorted out later by its missing authority.
bool starts_with_scheme(std::string_view text) {
    if (text.empty() || !base::is_ascii_letter(text.front())) return false;
    for (char c : text) {
        if (c == ':') return true;
        if (!is_scheme_char(c)) return false;
    }
    return false;
}

// NoHost lets the caller retry the text as a bare host:port; Failed is final.
enum class Attempt { Accepted, NoHost, Failed };

struct AttemptResult {
    Attempt attempt;
    std::string value;  // the URL for libcurl, or the failure's description
};

// Browsers and URL libraries take the last "@" of an authority as its end, so
// a password may hold a bare "@"; RFC 3986 wants it encoded.
std::string encode_inner_at_signs(std::string_view text) {
    std::string out(text);
    std::size_t start = out.find("://");
    if (start == std::string::npos) return out;
    start += 3;
    // The authority ends at the first "/", "?" or "#", so an "@" in the path or query is left
    // alone.
    std::size_t end = std::min(out.find_first_of("/?#", start), out.size());
    std::string_view authority = std::string_view(out).substr(start, end - start);
    std::size_t last = authority.rfind('@');
    if (last == std::string_view::npos) return out;
    std::string userinfo;
    for (char c : authority.substr(0, last)) userinfo += c == '@' ? std::string("%40") : std::string(1, c);
    // The tail starts at the last "@" itself, which keeps the separator.
    return out.substr(0, start) + userinfo + out.substr(start + last);
}

AttemptResult try_absolute(std::string_view raw) {
    if (!starts_with_scheme(raw)) return {Attempt::NoHost, "relative URL without a base"};
    std::string encoded = encode_inner_at_signs(raw);
    std::string_view text = encoded;
    auto parsed = boost::urls::parse_absolute_uri(text);
    if (!parsed) return {Attempt::Failed, "invalid URL syntax"};
    const boost::urls::url_view& url = *parsed;
    // "localhost:8080" ends here: it parses as scheme "localhost" with path "8080" and has no
    // authority, so the caller retries it as http.
    if (!url.has_authority() || url.encoded_host().empty()) return {Attempt::NoHost, "empty host"};

    std::string scheme = ascii_lower(url.scheme());
    auto known = std::ranges::find(kProxySchemes, scheme, &SchemeDefault::scheme);
    if (known == kProxySchemes.end()) return {Attempt::Failed, fmt::format("unsupported proxy scheme '{}'", scheme)};

    std::uint32_t port = known->port;
    std::string_view port_text = url.port();
    if (!port_text.empty()) {
        auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
        // The whole text must be digits and fit 16 bits; 65536 is refused here, and a number too
        // big for 32 bits is caught through ec.
        if (ec != std::errc{} || end != port_text.data() + port_text.size() || port > 65535)
            return {Attempt::Failed, "invalid port number"};
    }
    std::string out = scheme + "://";
    if (url.has_userinfo()) {
        out += url.encoded_userinfo();
        out += '@';
    }
    out += url.encoded_host();  // IP literals keep their brackets
    out += fmt::format(":{}", port);
    return {Attempt::Accepted, std::move(out)};
}

}  // namespace

base::Result<std::string> parse_proxy_url(std::string_view trimmed) {
    AttemptResult first = try_absolute(trimmed);
    if (first.attempt == Attempt::Accepted) return std::move(first.value);
    // A URL with a host but, say, an unsupported scheme must not be retried, or its scheme would
    // be read as a host.
    if (first.attempt == Attempt::Failed) return std::unexpected(std::move(first.value));
    // A bare host:port (or user:pass@host:port) is taken as an http proxy.
    AttemptResult second = try_absolute("http://" + std::string(trimmed));
    if (second.attempt == Attempt::Accepted) return std::move(second.value);
    return std::unexpected(std::move(first.value));
}

std::string redact_proxy_url(std::string_view text) {
    constexpr std::string_view kSeparators = "\t\n\r /";
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    // Copies the authority [start, end) with its user information hidden.
    auto emit_authority = [&](std::size_t start, std::size_t end) {
        std::string_view authority = text.substr(start, end - start);
        // The last "@" is taken, so a password holding a bare "@" is hidden whole: "u:p@ss@h:80"
        // gives "***@h:80".
        std::size_t at = authority.rfind('@');
        if (at == std::string_view::npos) {
            out += authority;
            return;
        }
        out += "***";
        out += authority.substr(at);
    };
    while (pos < text.size()) {
        std::size_t token_end = text.find_first_of("\t\n\r ", pos);
        if (token_end == std::string_view::npos) token_end = text.size();
        std::string_view token = text.substr(pos, token_end - pos);
        // With no scheme to go by, anything before an "@" is hidden, so a plain mail address loses
        // its local part too.
        if (token.find("://") == std::string_view::npos) {
            // Schemeless form: the authority runs to the first "/".
            std::size_t slash = std::min(token.find('/'), token.size());
            emit_authority(pos, pos + slash);
            out += token.substr(slash);
        } else {
            std::size_t cursor = pos;
            while (cursor < token_end) {
                std::size_t mark = text.find("://", cursor);
                // No further URL in this token: the rest is copied as it stands.
                if (mark == std::string_view::npos || mark >= token_end) {
                    out += text.substr(cursor, token_end - cursor);
                    break;
                }
                std::size_t start = mark + 3;
                std::size_t end = std::min(text.find_first_of(kSeparators, start), token_end);
                // A URL that follows at once ("http://a@h1,http://b@h2") ends
                // this authority where its scheme begins.
                if (std::size_t next = text.find("://", start); next < end) {
                    end = next;
                    while (end > start && is_scheme_char(text[end - 1])) --end;
                }
                out += text.substr(cursor, start - cursor);
                emit_authority(start, end);
                // The cursor always moves past at least one "://", even when the authority is
                // empty, so the loop ends.
                cursor = end;
            }
        }
        // The whitespace between tokens is copied unchanged.
        if (token_end < text.size()) out += text[token_end];
        pos = token_end + 1;
    }
    return out;
}

}  // namespace quorvane::net
