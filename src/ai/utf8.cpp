/*
 * Checks a whole byte string for well-formed UTF-8 in one forward pass, skipping ASCII in blocks
 * and decoding every other character to test its value; empty input is valid.
 */
#include "ai/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace quorvane::ai {

bool is_valid_utf8(std::string_view bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const unsigned char* end = p + bytes.size();
    while (p < end) {
        // Most stream text is ASCII: skip it eight bytes at a time.
        while (end - p >= 8) {
            std::uint64_t word = 0;
            std::memcpy(&word, p, 8);
            // A byte of 0x80 or above sets one of these bits, so the steps below take over and
            // walk up to it.
            if (word & 0x8080808080808080ULL) break;
            p += 8;
        }
        if (p == end) break;
        unsigned char c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        std::size_t length = 0;
        std::uint32_t code = 0;
        if ((c & 0xE0) == 0xC0) {
            length = 2;
            code = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            length = 3;
            code = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            length = 4;
            code = c & 0x07;
        } else {
            return false;
        }
        // Tested before p[k] is read, so a character cut off at the end is refused, not read past.
        if (static_cast<std::size_t>(end - p) < length) return false;
        for (std::size_t k = 1; k < length; ++k) {
            if ((p[k] & 0xC0) != 0x80) return false;
            code = code << 6 | (p[k] & 0x3F);
        }
        // Smallest code each length may carry: C0 80 decodes to 0, under 0x80, and is refused as
        // overlong; ED A0 80 gives 0xD800, a surrogate.
        static constexpr std::uint32_t kMinimum[] = {0, 0, 0x80, 0x800, 0x10000};
        if (code < kMinimum[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
        p += length;
    }
    return true;
}

}  // namespace quorvane::ai
