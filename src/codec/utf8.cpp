/*
 * Checks that a whole text is well-formed UTF-8, skipping ASCII in blocks and measuring every
 * other sequence singly, up to the first malformed one.
 */
#include "codec/utf8.hpp"

#include <cstdint>
#include <cstring>

#include "codec/byte_scan.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quorvane::codec {

bool is_valid_utf8(std::string_view bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const unsigned char* end = p + bytes.size();
    while (p < end) {
        // Most text is ASCII: skip it sixteen or eight bytes at a time.
#if defined(__SSE2__)
        while (end - p >= 16 && _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))) == 0) p += 16;
#endif
        while (end - p >= 8) {
            std::uint64_t word = 0;
            // Copied since p may be unaligned; the mask tests each byte's top bit, whatever the
            // byte order.
            std::memcpy(&word, p, 8);
            if (word & 0x8080808080808080ULL) break;
            p += 8;
        }
        // Eight ASCII bytes, say, are used up by now, and *p would read past them.
        if (p == end) break;
        if (*p < 0x80) {
            ++p;
            continue;
        }
        std::size_t bad_at = 0;
        std::size_t length = base::utf8_sequence_length(p, static_cast<std::size_t>(end - p), bad_at);
        if (length == 0) return false;
        p += length;
    }
    return true;
}

}  // namespace quorvane::codec
