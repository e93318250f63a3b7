#include "net/redaction.hpp"

#include <optional>

#include <fmt/format.h>

namespace quorvane::net {

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// One character of the text at `at`, as a JSON string would decode it: a
// `\uXXXX` below 0x80 or a short escape gives that byte, anything else
// itself. The length read goes to `used`.
char decoded_at(std::string_view text, std::size_t at, std::size_t& used) {
    used = 1;
    if (text[at] != '\\' || at + 1 >= text.size()) return text[at];
    char next = text[at + 1];
    if (next == 'u' && at + 5 < text.size()) {
        int value = 0;
        for (std::size_t i = at + 2; i < at + 6; ++i) {
            int digit = hex_value(text[i]);
            if (digit < 0) return text[at];
            value = value * 16 + digit;
        }
        if (value >= 0x80) return text[at];
        used = 6;
        return static_cast<char>(value);
    }
    if (next == '/' || next == '\\' || next == '"') {
        used = 2;
        return next;
    }
    return text[at];
}

// The length of the key's occurrence at `at`, each of its characters plain
// or escaped, or nothing.
std::optional<std::size_t> escaped_match(std::string_view text, std::size_t at, std::string_view key) {
    std::size_t pos = at;
    for (char wanted : key) {
        if (pos >= text.size()) return std::nullopt;
        std::size_t used = 1;
        if (decoded_at(text, pos, used) != wanted) return std::nullopt;
        pos += used;
    }
    return pos - at;
}

}  // namespace

// Services echo a key inside JSON, where any character may come escaped, so
// the text is matched as it would read once unescaped.
std::string redact_key(std::string_view text, std::string_view key, std::size_t min_key_bytes) {
    if (key.empty() || key.size() < min_key_bytes) return std::string(text);
    std::string out;
    out.reserve(text.size());
    std::size_t at = 0;
    while (at < text.size()) {
        if (auto length = escaped_match(text, at, key)) {
            out += kRedacted;
            at += *length;
        } else {
            out += text[at++];
        }
    }
    return out;
}

std::string quote_body(std::string_view body, std::string_view key, std::size_t limit) {
    if (body.size() <= limit) return redact_key(body, key);
    // Redacting a window wider than any escaped key first means a key across
    // the cut is gone before the cut, never shown in part; the window also
    // holds the rest of a character the cut falls into.
    std::string shown = redact_key(body.substr(0, limit + key.size() * 6 + 4), key);
    std::size_t cut = std::min(limit, shown.size());
    // Back to the start of a UTF-8 sequence, so the quote stays valid text.
    while (cut > 0 && (static_cast<unsigned char>(shown[cut]) & 0xC0) == 0x80) --cut;
    shown.resize(cut);
    return fmt::format("{}… ({} bytes)", shown, body.size());
}

}  // namespace quorvane::net
