/*
 * Checks characters against those refused in file names and shortens overlong name parts,
 * replacing the tail with a digest of the whole text.
 */
#include "base/file_name.hpp"

#include "base/digest.hpp"

namespace quorvane::base {

bool is_file_name_refused_char(char32_t c) {
    switch (c) {
        case U'"':
        case U'*':
        case U'/':
        case U':':
        case U'<':
        case U'>':
        case U'?':
        case U'\\':
        case U'|': return true;
        default: return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
    }
}

std::string bounded_name_part(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return std::string(text);
    // Room left beside the digest: a limit of 225 leaves 160 bytes, 65 or less leaves none.
    std::size_t head = limit > kNameDigestBytes ? limit - kNameDigestBytes : 0;
    // Never half a UTF-8 sequence: the name stays valid text.
    while (head > 0 && (static_cast<unsigned char>(text[head]) & 0xC0) == 0x80) --head;
    return std::string(text.substr(0, head)) + "~" + sha256_hex(text);
}

}  // namespace quorvane::base
