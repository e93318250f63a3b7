#pragma once
// Eight-bytes-at-a-time tests for the string fast paths of reader and writer.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/text.hpp"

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

}  // namespace quorvane::codec::detail
