/*
 * Turns raw text into a normalised http, https or file URL and writes it back as text.
 * WebUrl::parse cuts the input into scheme, credentials, host, port, path, query and fragment, and
 * hands the host to parse_web_host, which settles on an IPv6 address, an IPv4 address or an ASCII
 * domain. Path text is split into segments, has its dot segments resolved and is joined again. The
 * parts are stored already encoded, so text() merely joins them with their delimiters, and the
 * path setters must keep that form.
 */
#include "net/web_url.hpp"

#include <idn2.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>
#include <vector>

#include "base/percent.hpp"
#include "base/text.hpp"
#include "codec/utf8.hpp"

namespace quorvane::net {
namespace {

constexpr std::string_view kInvalid = "invalid URL";

bool is_hex(char c) {
    return base::is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool is_separator(char c) {
    return c == '/' || c == '\\';
}

// The bytes that the standard's percent-encode sets leave as they are: each
// set escapes every byte outside printable ASCII (so every byte of a
// non-ASCII character) and the characters it names.
constexpr base::ByteSet kPrintableAscii = base::ByteSet::range(0x20, 0x7E);
constexpr base::ByteSet kFragmentKept = kPrintableAscii.without(" \"<>`");
constexpr base::ByteSet kSpecialQueryKept = kPrintableAscii.without(" \"#<>'");
// "%" stays in this set, so escapes already present in a path pass through unchanged instead of
// being encoded twice.
constexpr base::ByteSet kPathKept = kPrintableAscii.without(" \"#<>?^`{}");
// Escaping ":" and "@" keeps the delimiters that text() writes between username, password and host
// unambiguous.
constexpr base::ByteSet kUserinfoKept = kPathKept.without("/:;=@[\\]|");
// For one literal segment: separators are escaped so they cannot split it, and "%" is escaped so
// the text is not taken for an existing escape.
constexpr base::ByteSet kSegmentKept = kPathKept.without("/\\%");

// The escaped form counts as a dot in either letter case, so "%2E" is resolved just like ".".
bool is_single_dot(std::string_view s) {
    return s == "." || base::ascii_lower(s) == "%2e";
}
bool is_double_dot(std::string_view s) {
    const std::string l = base::ascii_lower(s);
    return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}
// Accepts "C:" and the older spelling "C|". Path parsing rewrites the latter to "C:", the one form
// shorten_path recognises.
bool is_windows_drive_letter(std::string_view s) {
    return s.size() == 2 && base::is_ascii_letter(s[0]) && (s[1] == ':' || s[1] == '|');
}

// ---------------------------------------------------------------------------
// Hosts

bool is_forbidden_domain_code_point(unsigned char c) {
    if (c <= 0x20 || c == 0x7F) return true;
    return std::string_view("#%/:<>?@[\\]^|").find(static_cast<char>(c)) != std::string_view::npos;
}

// One IPv4 part: decimal, "0x" hex (empty digits mean 0) or "0" octal.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view part) {
    if (part.empty()) return std::nullopt;
    int radix = 10;
    // The length test keeps a lone "0" decimal. "0x1F" gives 31 and "010" gives 8, while "08" is
    // refused because 8 is no octal digit.
    if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
        part.remove_prefix(2);
        radix = 16;
    } else if (part.size() >= 2 && part[0] == '0') {
        part.remove_prefix(1);
        radix = 8;
    }
    std::uint64_t value = 0;
    for (char c : part) {
        int digit = -1;
        if (radix == 16 && is_hex(c)) digit = base::hex_digit_value(c);
        if (radix == 10 && base::is_ascii_digit(c)) digit = c - '0';
        if (radix == 8 && c >= '0' && c <= '7') digit = c - '0';
        if (digit < 0) return std::nullopt;
        // Anything past 2^32 is refused later; stop growing so it cannot wrap.
        if (value <= (std::uint64_t{1} << 40))
            value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit);
    }
    return value;
}

// Yields at least one part, so callers may use back() unchecked: "" gives one empty part and "a."
// gives "a" and an empty part. The views point into the text passed in.
std::vector<std::string_view> split_dots(std::string_view text) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == '.') {
            parts.push_back(text.substr(start, i - start));
            start = i + 1;
        }
    }
    return parts;
}

// Decides whether a host must be read as IPv4. One trailing dot is ignored, so "1.2.3.4." counts.
bool ends_in_number(std::string_view domain) {
    auto parts = split_dots(domain);
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    std::string_view last = parts.back();
    // An all-digit label counts even if it is no valid number: "a.09" is sent to parse_ipv4 and
    // refused there rather than accepted as a domain.
    if (!last.empty() && std::all_of(last.begin(), last.end(), base::is_ascii_digit)) return true;
    return parse_ipv4_number(last).has_value();
}

// Accepts one to four parts and returns the dotted decimal form. An empty part in the middle
// fails, since parse_ipv4_number refuses empty text.
base::Result<std::string> parse_ipv4(std::string_view domain) {
    auto parts = split_dots(domain);
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return base::fail("invalid IPv4 address");
    std::vector<std::uint64_t> numbers;
    for (std::string_view part : parts) {
        auto n = parse_ipv4_number(part);
        if (!n) return base::fail("invalid IPv4 address");
        numbers.push_back(*n);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
        if (numbers[i] > 255) return base::fail("invalid IPv4 address");
    }
    const std::size_t n = numbers.size();
    // The last part fills all the bytes that the earlier parts leave over. With n = 2 it may use
    // three bytes, so the limit is 2^24; with n = 4 it is 256.
    if (numbers.back() >= (std::uint64_t{1} << (8 * (5 - n)))) return base::fail("invalid IPv4 address");
    std::uint64_t address = numbers.back();
    // Earlier parts go in from the top byte down: "127.1" becomes (127 << 24) + 1, which is
    // 127.0.0.1.
    for (std::size_t i = 0; i + 1 < n; ++i) address += numbers[i] << (8 * (3 - i));
    return std::to_string((address >> 24) & 0xFF) + "." + std::to_string((address >> 16) & 0xFF) + "." +
           std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

// Parses the text between the brackets into eight 16-bit pieces. `piece` is the next slot to fill,
// and `compress` is the slot just after "::", set at most once. Pieces after "::" are first stored
// directly behind it and moved to the end once the total is known.
base::Result<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view input) {
    const auto failure = [] { return base::fail("invalid IPv6 address"); };
    std::array<std::uint16_t, 8> address{};
    std::size_t piece = 0;
    std::optional<std::size_t> compress;
    std::size_t i = 0;
    // Returns -1 past the end, so the lookahead below needs no bounds checks and a zero byte is
    // still distinct from the end.
    const auto at = [&](std::size_t k) -> int { return k < input.size() ? static_cast<unsigned char>(input[k]) : -1; };
    if (at(0) == ':') {
        if (at(1) != ':') return failure();
        i = 2;
        // Counting one slot here makes "::" stand for at least one zero piece; the slot keeps its
        // initial zero.
        compress = ++piece;
    }
    while (at(i) != -1) {
        if (piece == 8) return failure();
        if (at(i) == ':') {
            if (compress) return failure();
            ++i;
            compress = ++piece;
            continue;
        }
        std::uint32_t value = 0;
        std::size_t length = 0;
        while (length < 4 && at(i) != -1 && is_hex(static_cast<char>(at(i)))) {
            value = value * 16 + static_cast<std::uint32_t>(base::hex_digit_value(static_cast<char>(at(i))));
            ++i;
            ++length;
        }
        if (at(i) == '.') {
            // An IPv4 address in the last two pieces.
            if (length == 0) return failure();
            // The digits just read as hex were really the first decimal number, so step back and
            // read them again. Two free pieces are needed, hence the limit of 6 below.
            i -= length;
            if (piece > 6) return failure();
            std::size_t numbers_seen = 0;
            while (at(i) != -1) {
                std::optional<std::uint32_t> ipv4_piece;
                if (numbers_seen > 0) {
                    if (at(i) != '.' || numbers_seen >= 4) return failure();
                    ++i;
                }
                if (at(i) == -1 || !base::is_ascii_digit(static_cast<char>(at(i)))) return failure();
                while (at(i) != -1 && base::is_ascii_digit(static_cast<char>(at(i)))) {
                    const std::uint32_t number = static_cast<std::uint32_t>(at(i) - '0');
                    if (!ipv4_piece) {
                        ipv4_piece = number;
                    } else if (*ipv4_piece == 0) {
                        return failure();
                    } else {
                        ipv4_piece = *ipv4_piece * 10 + number;
                    }
                    if (*ipv4_piece > 255) return failure();
                    ++i;
                }
                address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *ipv4_piece);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) ++piece;
            }
            if (numbers_seen != 4) return failure();
            break;
        }
        if (at(i) == ':') {
            ++i;
            // A single trailing colon is an error. For "1::" the next character is the second
            // colon, which the top of the loop handles as the compression.
            if (at(i) == -1) return failure();
        } else if (at(i) != -1) {
            return failure();
        }
        address[piece++] = static_cast<std::uint16_t>(value);
    }
    if (compress) {
        // Moves the pieces stored after "::" to the end, last one first, and leaves zeros in their
        // place. For "1::2", address[2] holds 2, compress is 2 and piece is 3, so one swap puts
        // the 2 into address[7].
        std::size_t swaps = piece - *compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(address[piece], address[*compress + swaps - 1]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        // Without "::" all eight pieces must be spelled out.
        return failure();
    }
    return address;
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& address) {
    // The first longest run of two or more zero pieces is written "::".
    std::optional<std::size_t> compress;
    // Starting at 1 leaves a single zero piece uncompressed, and the strict comparison below keeps
    // the first of two equally long runs.
    std::size_t best = 1;
    for (std::size_t i = 0; i < 8;) {
        if (address[i] != 0) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < 8 && address[j] == 0) ++j;
        if (j - i > best) {
            best = j - i;
            compress = i;
        }
        i = j;
    }
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    bool ignore0 = false;
    for (std::size_t i = 0; i < 8; ++i) {
        if (ignore0 && address[i] == 0) continue;
        ignore0 = false;
        if (compress && *compress == i) {
            // Past the first piece, the previous one has already written its colon, so one more
            // completes "::".
            out += i == 0 ? "::" : ":";
            ignore0 = true;
            continue;
        }
        std::string hex;
        // The test at the end of the body makes a zero piece print as "0"; there are no leading
        // zeros.
        for (std::uint16_t v = address[i];; v = static_cast<std::uint16_t>(v >> 4)) {
            hex.insert(hex.begin(), kDigits[v & 0xF]);
            if (v < 16) break;
        }
        out += hex;
        if (i != 7) out += ':';
    }
    return out;
}

// Gives the lowercase ASCII form of a decoded domain. It does not check for forbidden characters;
// parse_web_host does that on the result.
base::Result<std::string> domain_to_ascii(const std::string& domain) {
    bool ascii = true;
    for (char c : domain) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    std::string lowered = base::ascii_lower(domain);
    bool punycode = false;
    // Looks at the lowered copy so that "XN--" labels are also sent through the library check.
    for (std::string_view label : split_dots(lowered)) punycode = punycode || label.starts_with("xn--");
    // Plain ASCII names only need the case mapping; anything else goes
    // through UTS 46 (which also checks "xn--" labels).
    if (ascii && !punycode) return lowered;
    char* out = nullptr;
    const int rc = idn2_to_ascii_8z(domain.c_str(), &out, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
    // The library allocates the result, so it must be released with idn2_free; owning it before
    // the checks covers the failure return too.
    std::unique_ptr<char, decltype(&idn2_free)> owned(out, &idn2_free);
    if (rc != IDN2_OK || out == nullptr) return base::fail("invalid international domain name");
    return base::ascii_lower(out);
}

// ---------------------------------------------------------------------------
// Paths

void shorten_path(std::vector<std::string>& path, bool file) {
    if (file && path.size() == 1 && path[0].size() == 2 && base::is_ascii_letter(path[0][0]) && path[0][1] == ':')
        return;
    if (!path.empty()) path.pop_back();
}

// Reads `text` as the path of a special URL (separators "/" and "\").
std::vector<std::string> parse_path_segments(std::string_view text, bool file) {
    std::vector<std::string> path;
    if (!text.empty() && is_separator(text.front())) text.remove_prefix(1);
    std::size_t start = 0;
    // Runs one step past the end so that the final segment is handled as well. Empty text
    // therefore gives one empty segment, which join_path writes as "/".
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i != text.size() && !is_separator(text[i])) continue;
        const std::string_view buffer = text.substr(start, i - start);
        const bool last = i == text.size();
        start = i + 1;
        if (is_double_dot(buffer)) {
            shorten_path(path, file);
            // A dot segment at the end leaves an empty segment, which keeps the trailing slash:
            // "/a/b/.." becomes "/a/".
            if (last) path.emplace_back();
        } else if (is_single_dot(buffer)) {
            if (last) path.emplace_back();
        } else {
            std::string segment;
            // Only the first segment of a file path can be a drive letter; writing ":" here turns
            // "C|" into "C:".
            if (file && path.empty() && is_windows_drive_letter(buffer)) {
                segment = {buffer[0], ':'};
            } else {
                base::append_percent_encoded(segment, buffer, kPathKept);
            }
            path.push_back(std::move(segment));
        }
    }
    return path;
}

std::string join_path(const std::vector<std::string>& segments) {
    std::string out;
    for (const auto& s : segments) out += "/" + s;
    return out.empty() ? "/" : out;
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http") return 80;
    if (scheme == "https") return 443;
    return std::nullopt;
}

}  // namespace

base::Result<std::string> parse_web_host(std::string_view input) {
    if (input.starts_with('[')) {
        if (!input.ends_with(']') || input.size() < 2) return base::fail("invalid IPv6 address");
        auto address = parse_ipv6(input.substr(1, input.size() - 2));
        if (!address) return base::fail(address.error());
        return "[" + serialize_ipv6(*address) + "]";
    }
    const std::string domain = base::percent_decode(input);
    if (!codec::is_valid_utf8(domain)) return base::fail("invalid host");
    auto ascii = domain_to_ascii(domain);
    if (!ascii) return ascii;
    if (ascii->empty()) return base::fail("empty host");
    for (char c : *ascii) {
        if (is_forbidden_domain_code_point(static_cast<unsigned char>(c))) return base::fail("invalid host character");
    }
    // Tested on the mapped name, so digits that the mapping produced count as well. Once a name
    // ends in a number, a failed IPv4 parse fails the host; it is not retried as a domain.
    if (ends_in_number(*ascii)) return parse_ipv4(*ascii);
    return ascii;
}

base::Result<WebUrl> WebUrl::parse(std::string_view raw) {
    // Leading and trailing C0 controls and spaces go; tabs and line breaks
    // anywhere are dropped, as a browser does.
    while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
    while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
    std::string input;
    for (char c : raw) {
        if (c != '\t' && c != '\n' && c != '\r') input.push_back(c);
    }
    if (!codec::is_valid_utf8(input)) return base::fail(std::string(kInvalid));

    std::size_t i = 0;
    if (input.empty() || !base::is_ascii_letter(input[0])) return base::fail("invalid URL: missing scheme");
    while (i < input.size() && (base::is_ascii_letter(input[i]) || base::is_ascii_digit(input[i]) || input[i] == '+' ||
                                input[i] == '-' || input[i] == '.'))
        ++i;
    if (i == input.size() || input[i] != ':') return base::fail("invalid URL: missing scheme");
    WebUrl url;
    url.scheme_ = base::ascii_lower(std::string_view(input).substr(0, i));
    // File URLs follow their own rules below: the host is optional, and there are no credentials
    // and no port.
    const bool file = url.scheme_ == "file";
    if (!file && !url.is_special_http()) return base::fail("unsupported URL scheme");
    std::string_view rest = std::string_view(input).substr(i + 1);

    // The authority (http, https) or the host of a file URL.
    std::string_view path_and_more;
    if (!file) {
        while (!rest.empty() && is_separator(rest.front())) rest.remove_prefix(1);
        // find_first_of gives npos when there is no delimiter, and the minimum turns that into the
        // end of the text.
        const std::size_t end = std::min(rest.find_first_of("/\\?#"), rest.size());
        std::string_view authority = rest.substr(0, end);
        path_and_more = rest.substr(end);
        // The last "@" ends the credentials and the first ":" within them ends the username.
        // Further ones belong to the credentials and are escaped.
        const std::size_t at = authority.rfind('@');
        if (at != std::string_view::npos) {
            std::string_view credentials = authority.substr(0, at);
            const std::size_t colon = credentials.find(':');
            base::append_percent_encoded(url.username_, credentials.substr(0, colon), kUserinfoKept);
            if (colon != std::string_view::npos)
                base::append_percent_encoded(url.password_, credentials.substr(colon + 1), kUserinfoKept);
            authority.remove_prefix(at + 1);
        }
        // Finds the colon before the port while skipping those inside brackets, so "[::1]:8080"
        // splits after the "]".
        std::size_t colon = std::string_view::npos;
        bool brackets = false;
        for (std::size_t k = 0; k < authority.size(); ++k) {
            if (authority[k] == '[') brackets = true;
            if (authority[k] == ']') brackets = false;
            if (authority[k] == ':' && !brackets) {
                colon = k;
                break;
            }
        }
        const std::string_view host_text = authority.substr(0, colon);
        if (host_text.empty()) return base::fail("invalid URL: empty host");
        auto host = parse_web_host(host_text);
        if (!host) return base::fail(host.error());
        url.host_ = std::move(*host);
        if (colon != std::string_view::npos) {
            const std::string_view port_text = authority.substr(colon + 1);
            std::uint32_t port = 0;
            for (char c : port_text) {
                if (!base::is_ascii_digit(c)) return base::fail("invalid URL: invalid port");
                port = port * 10 + static_cast<std::uint32_t>(c - '0');
                // Checking after each digit keeps the value small, so a long run of digits cannot
                // overflow it.
                if (port > 65535) return base::fail("invalid URL: invalid port");
            }
            if (!port_text.empty() && default_port(url.scheme_) != port) url.port_ = static_cast<std::uint16_t>(port);
        }
    } else if (rest.size() >= 2 && is_separator(rest[0]) && is_separator(rest[1])) {
        rest.remove_prefix(2);
        const std::size_t end = std::min(rest.find_first_of("/\\?#"), rest.size());
        const std::string_view host_text = rest.substr(0, end);
        if (is_windows_drive_letter(host_text)) {
            path_and_more = rest;  // "file://C:/x" is a path with a drive letter
        } else {
            path_and_more = rest.substr(end);
            if (!host_text.empty()) {
                // The text is passed on whole, so "host:80" fails here: a colon is a forbidden
                // host character.
                auto host = parse_web_host(host_text);
                if (!host) return base::fail(host.error());
                url.host_ = *host == "localhost" ? std::string() : std::move(*host);
            }
        }
    } else {
        path_and_more = rest;
    }

    const std::size_t query_at = path_and_more.find('?');
    const std::size_t fragment_at = path_and_more.find('#');
    // npos is the largest value, so a missing "?" or "#" drops out of the minimum.
    const std::size_t path_end = std::min(query_at, fragment_at);
    auto segments = parse_path_segments(path_and_more.substr(0, std::min(path_end, path_and_more.size())), file);
    if (file && !segments.empty() && is_windows_drive_letter(segments[0]) && !url.host_.empty()) url.host_.clear();
    url.path_ = join_path(segments);
    // A "?" after the "#" is part of the fragment, not the start of a query.
    if (query_at < fragment_at && query_at != std::string_view::npos) {
        const std::size_t end = fragment_at == std::string_view::npos ? path_and_more.size() : fragment_at;
        // Set even when nothing follows the "?", so text() can tell an empty query from an absent
        // one and writes the "?" back. The fragment works the same way.
        url.query_.emplace();
        base::append_percent_encoded(*url.query_, path_and_more.substr(query_at + 1, end - query_at - 1),
                                     kSpecialQueryKept);
    }
    if (fragment_at != std::string_view::npos) {
        url.fragment_.emplace();
        base::append_percent_encoded(*url.fragment_, path_and_more.substr(fragment_at + 1), kFragmentKept);
    }
    return url;
}

std::string WebUrl::text() const {
    std::string out = scheme_ + "://";
    if (!username_.empty() || !password_.empty()) {
        out += username_;
        if (!password_.empty()) out += ":" + password_;
        out += "@";
    }
    out += host_;
    if (port_) out += ":" + std::to_string(*port_);
    out += path_;
    if (query_) out += "?" + *query_;
    if (fragment_) out += "#" + *fragment_;
    return out;
}

void WebUrl::set_path(std::string_view path) {
    // Everything given is path: "?" and "#" are encoded, not split off.
    path_ = join_path(parse_path_segments(path, scheme_ == "file"));
}

// Appends one literal segment to the path. Dot segments are refused because a later parse of the
// text would resolve them away; "%2e" needs no such check, as its "%" is escaped.
base::Status WebUrl::push_path_segment(std::string_view segment) {
    if (segment == "." || segment == "..") return base::fail("a path segment may not be \".\" or \"..\"");
    std::string encoded;
    base::append_percent_encoded(encoded, segment, kSegmentKept);
    // The root path already ends in the separator, so "/" plus "a" gives "/a", not "//a".
    if (path_ != "/") path_ += "/";
    path_ += encoded;
    return {};
}

}  // namespace quorvane::net
