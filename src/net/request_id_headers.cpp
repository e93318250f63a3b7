/*
 * Finds a service's request id either in parsed headers or in a raw header dump. Both compare
 * lower-cased names with the same list, but parsed headers are searched by the list's preference
 * and the dump by line order.
 */
#include "net/request_id_headers.hpp"

#include <algorithm>

#include "base/text.hpp"

namespace quorvane::net {

namespace {

using base::ascii_lower;

}  // namespace

std::optional<std::string> extract_request_id_from_headers(std::span<const HttpHeader> headers) {
    for (std::string_view name : kRequestIdHeaders) {
        // Only the first header of a given name is looked at; if its value is unusable, the search
        // moves to the next name, not to a duplicate.
        auto found = std::ranges::find_if(headers, [&](const HttpHeader& h) { return ascii_lower(h.name) == name; });
        if (found == headers.end()) continue;
        const std::string& value = found->value;
        bool visible = std::ranges::all_of(value, [](char c) {
            // Made unsigned because char may be signed, which would turn bytes from 0x80 up
            // negative.
            auto b = static_cast<unsigned char>(c);
            return (b >= 32 && b <= 126) || b == '\t';
        });
        if (!visible) continue;
        if (auto id = base::trimmed_or_none(value)) return id;
    }
    return std::nullopt;
}

std::optional<std::string> extract_request_id_from_header_text(std::string_view text) {
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        std::size_t colon = line.find(':');
        // Skips status lines such as "HTTP/1.1 200 OK" and the blank lines between blocks.
        if (colon == std::string_view::npos) continue;
        std::string name = ascii_lower(base::trim_unicode_white_space(line.substr(0, colon)));
        if (std::ranges::find(kRequestIdHeaders, name) == kRequestIdHeaders.end()) continue;
        if (auto id = base::trimmed_or_none(line.substr(colon + 1))) return id;
    }
    return std::nullopt;
}

}  // namespace quorvane::net
