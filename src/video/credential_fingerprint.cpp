/*
 * Derives a lowercase hex SHA-256 from a base URL and an API key, after removing differences in
 * surrounding white space and trailing slashes. Equal credentials typed slightly differently
 * therefore give the same 64 digits.
 */
#include "video/credential_fingerprint.hpp"

#include <array>
#include <memory>

#include <openssl/evp.h>

#include "net/unicode_trim.hpp"

namespace quorvane::video {

std::string credential_fingerprint(std::string_view base_url, std::string_view api_key) {
    std::string_view url = net::trim_unicode_white_space(base_url);
    while (url.ends_with('/')) url.remove_suffix(1);
    const std::string_view key = net::trim_unicode_white_space(api_key);

    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    // The NUL marks where the URL ends: without it, "ab" with "c" and "a" with "bc" would hash the
    // same bytes.
    const char separator = '\0';
    EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr);
    EVP_DigestUpdate(context.get(), url.data(), url.size());
    EVP_DigestUpdate(context.get(), &separator, 1);
    EVP_DigestUpdate(context.get(), key.data(), key.size());
    EVP_DigestFinal_ex(context.get(), digest.data(), &length);

    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
        // High half first, so the byte 0x0A becomes "0a".
        out.push_back(kDigits[digest[i] >> 4]);
        out.push_back(kDigits[digest[i] & 0xF]);
    }
    return out;
}

}  // namespace quorvane::video
