/*
 * Hashes a site root and a key into one hex digest, trimming both first so that padding does not
 * change the result.
 */
#include "video/mvdance/client/credential_fingerprint.hpp"

#include "base/sha256_digest.hpp"
#include "base/text.hpp"

namespace quorvane::video::mvdance {

std::string credential_fingerprint(std::string_view base_url, std::string_view api_key) {
    std::string_view url = base::trim_unicode_white_space(base_url);
    while (url.ends_with('/')) url.remove_suffix(1);
    const std::string_view key = base::trim_unicode_white_space(api_key);

    base::Sha256Digest digest;
    digest.update(url);
    // The separator keeps "ab" + "c" apart from "a" + "bc". The explicit length is needed: a view
    // made from the plain literal would stop at the NUL and be empty.
    digest.update(std::string_view("\0", 1));
    digest.update(key);
    return digest.finish_hex();
}

}  // namespace quorvane::video::mvdance
