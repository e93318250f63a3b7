#pragma once
// Small text helpers shared by every library: ASCII case, hexadecimal digits,
// UTF-8 sequences and trimming by the Unicode White_Space property.
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::base {

inline constexpr bool is_ascii_letter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
// Takes an int so that a reader's end-of-input marker (-1) tests false too.
inline constexpr bool is_ascii_digit(int c) {
    return c >= '0' && c <= '9';
}
inline constexpr bool is_ascii_alphanumeric(char c) {
    return is_ascii_letter(c) || is_ascii_digit(c);
}

// a + b, held at the type's maximum (or minimum) instead of wrapping.
template <std::integral T>
constexpr T saturating_add(T a, T b) {
    if (b > 0 && a > std::numeric_limits<T>::max() - b) return std::numeric_limits<T>::max();
    if constexpr (std::signed_integral<T>) {
        if (b < 0 && a < std::numeric_limits<T>::min() - b) return std::numeric_limits<T>::min();
    }
    return a + b;
}

// ASCII letters lowered; every other byte (UTF-8 included) kept.
inline char ascii_lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
std::string ascii_lower(std::string_view text);
// ASCII letters raised; every other byte kept.
std::string ascii_upper(std::string_view text);
// Equal when ASCII letters are compared without case; other bytes exactly.
bool iequals_ascii(std::string_view a, std::string_view b);
// Every occurrence of `from`, left to right and not overlapping, replaced by
// `to`; the replacements are not searched again. An empty `from` changes nothing.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to);

// The pieces joined in one buffer sized first: a piece of megabytes (an
// image's text) is copied once on its way, never regrown.
std::string concatenated(std::initializer_list<std::string_view> pieces);

// The value of one hexadecimal digit, or -1.
inline int hex_digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The well-formed UTF-8 sequence that starts at p[0] (a byte of 0x80 or more):
// its length, or 0 when it is ill-formed (overlong forms, surrogates and code
// points past U+10FFFF included). On 0, `bad_at` is the index of the first
// byte that breaks it (0 for a bad lead byte; `left` or more when the bytes
// ran out). Inline: the JSON reader and writer call it per character.
inline std::size_t utf8_sequence_length(const unsigned char* p, std::size_t left, std::size_t& bad_at) {
    const unsigned char lead = p[0];
    std::size_t n = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        n = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        n = 3;
        if (lead == 0xE0) low = 0xA0;   // no overlong forms
        if (lead == 0xED) high = 0x9F;  // no encoded surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        n = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;  // nothing beyond U+10FFFF
    } else {
        bad_at = 0;
        return 0;
    }
    for (std::size_t k = 1; k < n; ++k) {
        if (k >= left) {
            bad_at = k;
            return 0;
        }
        const unsigned char lo = k == 1 ? low : 0x80;
        const unsigned char hi = k == 1 ? high : 0xBF;
        if (p[k] < lo || p[k] > hi) {
            bad_at = k;
            return 0;
        }
    }
    return n;
}

// The code point at the start of `text` and its length in bytes; 0 (and
// `out` untouched) when `text` is empty or starts with no well-formed sequence.
std::size_t decode_utf8_at(std::string_view text, char32_t& out);

// Bytes taken by the first `count` characters of UTF-8 `text`; a byte that
// starts no well-formed sequence counts as one character.
std::size_t utf8_prefix_bytes(std::string_view text, std::size_t count);

// One step of lossy decoding at the start of non-empty `text`: the bytes
// taken, with `out` the code point or U+FFFD for an ill-formed part. That part
// is the longest start of a sequence that could still have been well-formed,
// and at least one byte, so a sequence cut short (E2 82, then "A") gives one
// U+FFFD and a byte that can start nothing gives one of its own.
std::size_t decode_utf8_lossy_at(std::string_view text, char32_t& out);

// Every code point of `text`, each ill-formed part as one U+FFFD.
std::vector<char32_t> decode_utf8(std::string_view text);

// The text with each ill-formed part replaced by U+FFFD; well-formed text
// comes back unchanged.
std::string lossy_utf8(std::string_view bytes);

// Appends one code point (at most U+10FFFF, no surrogate) as UTF-8.
inline void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// Whether the code point has the Unicode White_Space property (the ASCII
// blanks, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F,
// U+205F and U+3000).
bool is_white_space(char32_t c);
// Length in bytes of the White_Space character at the start of `text`, or 0.
std::size_t leading_white_space_length(std::string_view text);
// Length in bytes of the White_Space character at the end of `text`, or 0.
std::size_t trailing_white_space_length(std::string_view text);
// White_Space removed from both ends; a malformed sequence stops the trim.
std::string_view trim_unicode_white_space(std::string_view text);
inline std::string trimmed_copy(std::string_view text) {
    return std::string(trim_unicode_white_space(text));
}
inline bool is_blank(std::string_view text) {
    return trim_unicode_white_space(text).empty();
}
// Every code point lowered by the simple Unicode mappings (the C.UTF-8
// tables; ASCII only where those are missing); bytes that start no
// well-formed sequence stay as they are.
std::string unicode_lower(std::string_view text);
// The text trimmed of White_Space with its ASCII letters lowered: how a
// setting or a service's word is compared.
std::string ascii_lower_trimmed(std::string_view text);
// The trimmed text, or none when it is blank.
std::optional<std::string> trimmed_or_none(std::string_view text);
// The words of `text` (split at White_Space) joined by single blanks; no
// blank at either end.
std::string collapse_white_space(std::string_view text);

}  // namespace quorvane::base
