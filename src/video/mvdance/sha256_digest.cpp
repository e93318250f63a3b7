/*
 * Computes SHA-256 through an OpenSSL digest context that the object owns from construction to
 * destruction. Feed it with any number of `update` calls, then call `finish_hex` once.
 */
#include "video/mvdance/sha256_digest.hpp"

#include <array>
#include <stdexcept>

#include <openssl/evp.h>

namespace quorvane::video::mvdance {

void Sha256Digest::Free::operator()(evp_md_ctx_st* context) const {
    EVP_MD_CTX_free(context);
}

Sha256Digest::Sha256Digest() : context_(EVP_MD_CTX_new()) {
    // The null check comes first because initialising needs a context; either failure throws, so
    // no object exists without a ready one.
    if (!context_ || EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 is unavailable");
}

void Sha256Digest::update(std::span<const std::uint8_t> bytes) {
    EVP_DigestUpdate(context_.get(), bytes.data(), bytes.size());
}

void Sha256Digest::update(std::string_view text) {
    EVP_DigestUpdate(context_.get(), text.data(), text.size());
}

std::string Sha256Digest::finish_hex() {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    EVP_DigestFinal_ex(context_.get(), digest.data(), &length);
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
        // High half first, with zeros kept: byte 0x0f becomes "0f".
        out.push_back(kDigits[digest[i] >> 4]);
        out.push_back(kDigits[digest[i] & 0xF]);
    }
    return out;
}

}  // namespace quorvane::video::mvdance
