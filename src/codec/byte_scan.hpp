#pragma once
// Eight-bytes-at-a-time tests for the string fast paths of reader and writer.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// Bytes that stop a plain run: the quote, the backslash, the control
// characters and 0x80 and up.
inline constexpr auto kRunStop = [] {
    std::array<bool, 256> t{};
    for (int c = 0; c < 0x20; ++c) t[c] = true;
    for (int c = 0x80; c < 0x100; ++c) t[c] = true;
    t['"'] = true;
    t['\\'] = true;
    return t;
}();

#if defined(__SSE2__)
// One bit per byte of the sixteen at `p` that stops a plain run. Signed
// bytes below 0x20 are both the control characters and 0x80 and up.
inline unsigned run_stops(const char* p) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i stop =
        _mm_or_si128(_mm_cmplt_epi8(v, _mm_set1_epi8(0x20)),
                     _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))));
    return static_cast<unsigned>(_mm_movemask_epi8(stop));
}
#endif

// The first byte from `p` that is a quote, a backslash, a control character
// or 0x80 and more, or `end`.
inline const char* skip_plain_ascii(const char* p, const char* end) {
#if defined(__SSE2__)
    if (end - p >= 16) {
        for (; end - p >= 16; p += 16) {
            if (const unsigned mask = run_stops(p)) return p + __builtin_ctz(mask);
        }
        if (p == end) return p;
        // The last sixteen bytes, overlapping those already seen.
        const char* last = end - 16;
        const unsigned mask = run_stops(last) >> (p - last);
        return mask != 0 ? p + __builtin_ctz(mask) : end;
    }
#endif
    if (end - p >= 8) {
        std::uint64_t word;
        std::memcpy(&word, p, 8);
        if (!word_has_string_stop(word)) p += 8;
    }
    while (p != end && !kRunStop[static_cast<unsigned char>(*p)]) ++p;
    return p;
}

// Skips the plain bytes of a string's text and its well-formed UTF-8
// sequences, so that both can be copied in one piece. Stops at a quote, a
// backslash, a control character, a malformed sequence, or `end`. Letters
// outside ASCII (CJK text above all) come in runs, so they are checked one
// after another without going back to the block scan for each.
inline const char* skip_string_run(const char* p, const char* end) {
    for (;;) {
        p = skip_plain_ascii(p, end);
        while (p != end && static_cast<unsigned char>(*p) >= 0x80) {
            std::size_t bad_at = 0;
            const std::size_t n = base::utf8_sequence_length(reinterpret_cast<const unsigned char*>(p),
                                                             static_cast<std::size_t>(end - p), bad_at);
            if (n == 0) return p;
            p += n;
        }
        if (p == end || kRunStop[static_cast<unsigned char>(*p)]) return p;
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

}  // namespace quorvane::codec::detail
