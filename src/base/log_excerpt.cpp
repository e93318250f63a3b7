#include "base/log_excerpt.hpp"

#include <array>

#include "base/text.hpp"

namespace quorvane::base {

namespace {

bool is_word_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == '.';
}

bool is_space(char c) {
    return c == ' ' || c == '\t';
}

bool is_quote(char c) {
    return c == '"' || c == '\'';
}

// Where a value stops: the next space, quote or separator of the text around it.
bool ends_value(char c) {
    switch (c) {
        case ' ':
        case '\t':
        case '\r':
        case '\n':
        case '"':
        case '\'':
        case '&':
        case ',':
        case ';':
        case '}':
        case ']':
        case ')':
        case '<':
        case '>': return true;
        default: return false;
    }
}

bool names_a_secret(std::string_view name) {
    static constexpr std::array<std::string_view, 9> kWords = {"key",  "token",      "secret", "password", "passwd",
                                                               "auth", "credential", "cookie", "signature"};
    const std::string lower = ascii_lower(name);
    for (std::string_view word : kWords)
        if (lower.find(word) != std::string::npos) return true;
    return false;
}

// A scheme word whose next word is the secret ("Bearer abc", "Basic abc").
bool is_scheme(std::string_view word) {
    const std::string lower = ascii_lower(word);
    return lower == "bearer" || lower == "basic";
}

bool is_key_word(std::string_view word) {
    return word.size() > 3 && ascii_lower(word.substr(0, 3)) == "sk-";
}

// The end of the value that starts at `at` (after spaces and quotes).
std::size_t value_end(std::string_view text, std::size_t at) {
    while (at < text.size() && !ends_value(text[at])) ++at;
    return at;
}

}  // namespace

std::string mask_secrets(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    // Copies up to `to`, then "[redacted]" for the value that starts there.
    const auto mask_value_at = [&](std::size_t to) {
        out.append(text.substr(i, to - i));
        i = to;
        std::size_t end = value_end(text, i);
        if (end == i) return;
        if (is_scheme(text.substr(i, end - i))) {
            // The scheme stays; the word after it is the secret.
            std::size_t next = end;
            while (next < text.size() && is_space(text[next])) ++next;
            out.append(text.substr(i, next - i));
            i = next;
            end = value_end(text, i);
            if (end == i) return;
        }
        out += kMasked;
        i = end;
    };
    while (i < text.size()) {
        if (!is_word_char(text[i]) || (i > 0 && is_word_char(text[i - 1]))) {
            out += text[i++];
            continue;
        }
        std::size_t end = i;
        while (end < text.size() && is_word_char(text[end])) ++end;
        const std::string_view word = text.substr(i, end - i);
        if (is_key_word(word)) {
            out += kMasked;
            i = end;
            continue;
        }
        if (is_scheme(word)) {
            mask_value_at(i);
            continue;
        }
        if (!names_a_secret(word)) {
            out.append(word);
            i = end;
            continue;
        }
        // name, an optional closing quote, then '=' or ':' and the value.
        std::size_t at = end;
        if (at < text.size() && is_quote(text[at])) ++at;
        while (at < text.size() && is_space(text[at])) ++at;
        if (at >= text.size() || (text[at] != '=' && text[at] != ':')) {
            out.append(word);
            i = end;
            continue;
        }
        ++at;
        while (at < text.size() && (is_space(text[at]) || is_quote(text[at]))) ++at;
        mask_value_at(at);
    }
    return out;
}

std::string log_excerpt(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return mask_secrets(text);
    std::size_t cut = limit;
    // Back to the start of the character the limit falls in.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return mask_secrets(text.substr(0, cut)) + " ... " + std::to_string(text.size() - cut) + " bytes more";
}

}  // namespace quorvane::base
