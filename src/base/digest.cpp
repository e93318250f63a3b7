/*
 * Hashes a whole buffer in one OpenSSL call and renders the digest as lower-case hex.
 */
#include "base/digest.hpp"

#include <array>

#include <openssl/evp.h>

namespace quorvane::base {
namespace {

std::string digest_hex(std::string_view bytes, const EVP_MD* kind) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, kind, nullptr);
    // Only the first length bytes are digest: 16 for MD5 give 32 characters, 32 for SHA-256 give
    // 64.
    return hex_lower(std::span(digest.data(), length));
}

}  // namespace

std::string hex_lower(std::span<const std::uint8_t> bytes) {
    constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (std::uint8_t byte : bytes) {
        // High four bits first, so 0xAF becomes af.
        out += kHex[byte >> 4];
        out += kHex[byte & 0x0F];
    }
    return out;
}

std::string md5_hex(std::string_view bytes) {
    return digest_hex(bytes, EVP_md5());
}

std::string sha256_hex(std::string_view bytes) {
    return digest_hex(bytes, EVP_sha256());
}

}  // namespace quorvane::base
