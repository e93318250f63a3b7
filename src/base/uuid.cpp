/*
 * Makes random UUIDs and recognises UUID text. The check picks the expected form by length alone,
 * then tests every character, with is_hyphenated shared by the three hyphenated forms.
 */
#include "base/uuid.hpp"

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string_view>

#include <openssl/rand.h>

namespace quorvane::base {

std::string new_uuid_v4() {
    std::array<std::uint8_t, 16> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
        throw std::runtime_error("the system random source failed");
    }
    // Six of the 128 random bits are overwritten: 0xff becomes 0x4f here and 0xbf below, so the
    // third group starts with 4 and the fourth with 8, 9, a or b.
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);  // version 4
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    text.reserve(36);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Two digits a byte, so these breaks give groups of 8, 4, 4, 4 and 12.
        if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
        text.push_back(kHex[bytes[i] >> 4]);
        text.push_back(kHex[bytes[i] & 0x0f]);
    }
    return text;
}

namespace {

bool is_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool is_hyphenated(std::string_view text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
        // Version and variant digits are not looked at: any hex digit passes there.
        if (hyphen_place ? text[i] != '-' : !is_hex(text[i])) return false;
    }
    return true;
}

}  // namespace

bool is_uuid_text(std::string_view text) {
    if (text.size() == 32) {
        for (char c : text)
            if (!is_hex(c)) return false;
        return true;
    }
    if (text.size() == 38) return text.front() == '{' && text.back() == '}' && is_hyphenated(text.substr(1, 36));
    constexpr std::string_view kUrn = "urn:uuid:";
    // 45 is the 9 characters of the prefix, matched in lower case only, and the 36 after it.
    if (text.size() == 45) return text.starts_with(kUrn) && is_hyphenated(text.substr(kUrn.size()));
    return is_hyphenated(text);
}

}  // namespace quorvane::base
