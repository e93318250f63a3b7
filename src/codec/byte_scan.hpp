#pragma once
// Eight-bytes-at-a-time tests for the string fast paths of reader and writer.
#include <cstddef>
#include <cstdint>
#include <string>

namespace quorvane::codec::detail {

// Whether any byte of `v` is a quote, a backslash or a control character.
inline bool word_needs_escape(std::uint64_t v) {
    constexpr std::uint64_t ones = 0x0101010101010101ULL;
    constexpr std::uint64_t high = 0x8080808080808080ULL;
    const auto zero_byte = [](std::uint64_t x) { return (x - ones) & ~x & high; };
    // Bytes of 0x80 and more never test as below 0x20 here (their ~v high bit is 0).
    const std::uint64_t below_space = (v - ones * 0x20) & ~v & high;
    return (below_space | zero_byte(v ^ (ones * '"')) | zero_byte(v ^ (ones * '\\'))) != 0;
}

// The same, or any byte of 0x80 and more (the start of a UTF-8 sequence to check).
inline bool word_has_string_stop(std::uint64_t v) {
    return word_needs_escape(v) || (v & 0x8080808080808080ULL) != 0;
}

}  // namespace quorvane::codec::detail

namespace quorvane::codec::detail {

// The well-formed UTF-8 sequence that starts at p[0] (a byte of 0x80 or more):
// its length, or 0 when it is ill-formed. On 0, `bad_at` is the index of the
// first byte that breaks it (0 for a bad lead byte; `left` or more when the
// bytes ran out).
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

}  // namespace quorvane::codec::detail

namespace quorvane::codec::detail {

// Appends one code point (at most U+10FFFF, no surrogate) as UTF-8.
inline void append_utf8(std::string& out, std::uint32_t cp) {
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

}  // namespace quorvane::codec::detail

namespace quorvane::codec::detail {

// The character a one-letter JSON escape stands for ("\n" gives a line feed),
// or 0 when the letter is no such escape ('u' included).
inline char simple_escape_char(char letter) {
    switch (letter) {
        case '"': return '"';
        case '\\': return '\\';
        case '/': return '/';
        case 'b': return '\b';
        case 'f': return '\f';
        case 'n': return '\n';
        case 'r': return '\r';
        case 't': return '\t';
        default: return 0;
    }
}

// The value of one hexadecimal digit, or -1.
inline int hex_digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace quorvane::codec::detail
