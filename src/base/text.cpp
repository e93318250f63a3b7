/*
 * Implements case changes, replacement, UTF-8 decoding and white-space handling on plain byte
 * strings. decode_utf8_at() is the strict reader of one character, and the lossy decoders, the
 * white-space tests, the prefix count and unicode_lower() all rest on it. Trimming and word
 * splitting in turn rest on the white-space tests. Each loop over text moves at least one byte
 * even on malformed input, which is what makes it end.
 */
#include "base/text.hpp"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <array>

namespace quorvane::base {
namespace {

constexpr std::array<char32_t, 25> kWhiteSpace{0x0009, 0x000A, 0x000B, 0x000C, 0x000D, 0x0020, 0x0085, 0x00A0, 0x1680,
                                               0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
                                               0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};

// U+FFFD in UTF-8.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

}  // namespace

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = ascii_lower(c);
    return out;
}

std::string ascii_upper(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

std::string concatenated(std::initializer_list<std::string_view> pieces) {
    std::size_t size = 0;
    for (const std::string_view piece : pieces) size += piece.size();
    std::string joined;
    joined.reserve(size);
    for (const std::string_view piece : pieces) joined += piece;
    return joined;
}

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
    // find() would match an empty string at the same place forever, so the loop below would never
    // end.
    if (from.empty()) return std::string(text);
    std::string out;
    std::size_t start = 0;
    for (std::size_t at = text.find(from); at != std::string_view::npos; at = text.find(from, start)) {
        out.append(text.substr(start, at - start));
        out.append(to);
        // The search resumes after the match, so replacing "aa" by "b" in "aaa" gives "ba".
        start = at + from.size();
    }
    out.append(text.substr(start));
    return out;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

std::size_t decode_utf8_at(std::string_view text, char32_t& out) {
    if (text.empty()) return 0;
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    if (p[0] < 0x80) {
        out = p[0];
        return 1;
    }
    std::size_t bad_at = 0;
    const std::size_t n = utf8_sequence_length(p, text.size(), bad_at);
    if (n == 0) return 0;
    // The lead byte carries 5, 4 or 3 payload bits for lengths 2, 3 and 4, and each later byte
    // adds 6. For E2 82 AC the value goes 0x2, 0x82, 0x20AC.
    char32_t cp = p[0] & (n == 2 ? 0x1F : n == 3 ? 0x0F : 0x07);
    for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (p[k] & 0x3F);
    out = cp;
    return n;
}

// The text must not be empty: the second pass reads its first byte, and the clamp needs an upper
// bound of at least 1.
std::size_t decode_utf8_lossy_at(std::string_view text, char32_t& out) {
    if (const std::size_t n = decode_utf8_at(text, out); n != 0) return n;
    out = 0xFFFD;
    std::size_t bad_at = 0;
    (void)utf8_sequence_length(reinterpret_cast<const unsigned char*>(text.data()), text.size(), bad_at);
    // A bad lead byte reports 0 and is raised to 1 so that callers advance. E2 82 followed by "A"
    // reports 2, leaving the "A" for the next step.
    return std::clamp<std::size_t>(bad_at, 1, text.size());
}

std::vector<char32_t> decode_utf8(std::string_view text) {
    std::vector<char32_t> out;
    // There are never more code points than bytes, so the buffer does not grow again.
    out.reserve(text.size());
    while (!text.empty()) {
        char32_t c = 0;
        text.remove_prefix(decode_utf8_lossy_at(text, c));
        out.push_back(c);
    }
    return out;
}

std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    while (!bytes.empty()) {
        char32_t c = 0;
        const std::size_t n = decode_utf8_lossy_at(bytes, c);
        // A well-formed U+FFFD has the same bytes as the replacement.
        out.append(c == 0xFFFD ? kReplacement : bytes.substr(0, n));
        bytes.remove_prefix(n);
    }
    return out;
}

bool is_white_space(char32_t c) {
    return std::ranges::find(kWhiteSpace, c) != kWhiteSpace.end();
}

std::size_t leading_white_space_length(std::string_view text) {
    char32_t c = 0;
    const std::size_t n = decode_utf8_at(text, c);
    // A malformed start has length 0 and counts as no white space.
    return n != 0 && is_white_space(c) ? n : 0;
}

std::size_t trailing_white_space_length(std::string_view text) {
    if (text.empty()) return 0;
    // The last code point starts at the last byte that is no continuation byte.
    std::size_t start = text.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    char32_t c = 0;
    const std::size_t n = decode_utf8_at(text.substr(start), c);
    // The character found must reach exactly to the end. In a space followed by a stray 0x80, the
    // scan steps back to the space, whose length 1 falls short of 2, so nothing is trimmed.
    return n != 0 && start + n == text.size() && is_white_space(c) ? n : 0;
}

// Returns a view into the caller's bytes, valid only as long as they are. Text of white space
// alone is emptied by the first loop, and the second then stops at once.
std::string_view trim_unicode_white_space(std::string_view text) {
    while (std::size_t n = leading_white_space_length(text)) text.remove_prefix(n);
    while (std::size_t n = trailing_white_space_length(text)) text.remove_suffix(n);
    return text;
}

std::size_t utf8_prefix_bytes(std::string_view text, std::size_t count) {
    std::size_t at = 0;
    for (std::size_t i = 0; i < count && at < text.size(); ++i) {
        char32_t c = 0;
        const std::size_t length = decode_utf8_at(text.substr(at), c);
        // Unlike lossy decoding, this counts each malformed byte separately: a cut-off E2 82 is
        // two characters here but one U+FFFD there.
        at += length == 0 ? 1 : length;
    }
    return at;
}

std::string unicode_lower(std::string_view text) {
    // Created once, on the first call, and kept for the life of the process. A null handle means
    // the locale could not be had and selects the ASCII branch below.
    static const locale_t utf8_locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
    std::string out;
    for (std::size_t at = 0; at < text.size();) {
        char32_t c = 0;
        const std::size_t length = decode_utf8_at(text.substr(at), c);
        if (length == 0) {
            // A malformed byte is copied as it is and skipped alone, so decoding resumes at the
            // very next byte.
            out += text[at++];
            continue;
        }
        at += length;
        char32_t lowered = c;
        if (utf8_locale != locale_t{})
            lowered = static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), utf8_locale));
        else if (c >= 'A' && c <= 'Z')
            lowered = c - 'A' + 'a';
        // The lowered character may take a different number of bytes, so offsets into the input
        // need not fit the result.
        append_utf8(out, lowered);
    }
    return out;
}

std::string ascii_lower_trimmed(std::string_view text) {
    return ascii_lower(trim_unicode_white_space(text));
}

std::optional<std::string> trimmed_or_none(std::string_view text) {
    const std::string_view trimmed = trim_unicode_white_space(text);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

std::string collapse_white_space(std::string_view text) {
    std::string out;
    std::size_t at = 0;
    while (at < text.size()) {
        if (std::size_t blank = leading_white_space_length(text.substr(at)); blank > 0) {
            at += blank;
            continue;
        }
        // The word starts at a character that is not white space, so it holds at least one byte.
        // Stepping by single bytes is enough, since a continuation byte decodes to nothing and
        // cannot pass for white space.
        std::size_t end = at;
        while (end < text.size() && leading_white_space_length(text.substr(end)) == 0) ++end;
        // The blank goes before each word but the first, so trailing white space adds none: " a  b
        // " gives "a b".
        if (!out.empty()) out += ' ';
        out.append(text.substr(at, end - at));
        at = end;
    }
    return out;
}

}  // namespace quorvane::base
