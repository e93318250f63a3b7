#include "base/sha256_digest.hpp"

#include <array>
#include <stdexcept>

#include <openssl/evp.h>

#include "base/digest.hpp"

namespace quorvane::base {

void Sha256Digest::Free::operator()(evp_md_ctx_st* context) const {
    EVP_MD_CTX_free(context);
}

std::optional<Sha256Digest> Sha256Digest::try_start() {
    std::unique_ptr<evp_md_ctx_st, Free> context(EVP_MD_CTX_new());
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) return std::nullopt;
    return Sha256Digest(std::move(context));
}

Sha256Digest::Sha256Digest() {
    std::optional<Sha256Digest> started = try_start();
    if (!started) throw std::runtime_error("SHA-256 is unavailable");
    context_ = std::move(started->context_);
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
    return hex_lower(std::span(digest.data(), length));
}

}  // namespace quorvane::base
