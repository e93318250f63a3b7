/*
 * Computes SHA-256 and MD5 over content fed in pieces, on top of OpenSSL's EVP contexts. Both
 * digest classes obtain a ready context from start(), and the shared base owns it, feeds it and
 * turns the final bytes into hex. All updates must come before finish_hex(), which ends the
 * computation.
 */
#include "base/sha256_digest.hpp"

#include <array>
#include <stdexcept>

#include <openssl/evp.h>

#include "base/digest.hpp"

namespace quorvane::base {

void RunningDigest::Free::operator()(evp_md_ctx_st* context) const {
    EVP_MD_CTX_free(context);
}

RunningDigest::Context RunningDigest::start(std::string_view kind) {
    Context context(EVP_MD_CTX_new());
    // Every kind other than "MD5" selects SHA-256.
    const EVP_MD* md = kind == "MD5" ? EVP_md5() : EVP_sha256();
    // On a failed init the unique_ptr frees the context, so callers see either a started context
    // or null.
    if (!context || EVP_DigestInit_ex(context.get(), md, nullptr) != 1) return nullptr;
    return context;
}

std::optional<Sha256Digest> Sha256Digest::try_start() {
    Context context = start("SHA256");
    if (!context) return std::nullopt;
    return Sha256Digest(std::move(context));
}

Sha256Digest::Sha256Digest() : RunningDigest(start("SHA256")) {
    if (!context_) throw std::runtime_error("SHA-256 is unavailable");
}

std::optional<Md5Digest> Md5Digest::try_start() {
    Context context = start("MD5");
    if (!context) return std::nullopt;
    return Md5Digest(std::move(context));
}

void RunningDigest::update(std::span<const std::uint8_t> bytes) {
    EVP_DigestUpdate(context_.get(), bytes.data(), bytes.size());
}

void RunningDigest::update(std::string_view text) {
    EVP_DigestUpdate(context_.get(), text.data(), text.size());
}

std::string RunningDigest::finish_hex() {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    EVP_DigestFinal_ex(context_.get(), digest.data(), &length);
    // Only the first length bytes are filled: 32 for SHA-256, 16 for MD5.
    return hex_lower(std::span(digest.data(), length));
}

}  // namespace quorvane::base
