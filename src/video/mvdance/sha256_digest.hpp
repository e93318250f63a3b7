#pragma once
// A running SHA-256 whose result is the 64 lower-case hexadecimal digits that
// name frozen references and fingerprint credentials.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

struct evp_md_ctx_st;

namespace quorvane::video::mvdance {

class Sha256Digest {
public:
    Sha256Digest();
    void update(std::span<const std::uint8_t> bytes);
    void update(std::string_view text);
    // The digest of everything fed so far; the object is spent afterwards.
    std::string finish_hex();

private:
    struct Free {
        void operator()(evp_md_ctx_st* context) const;
    };
    std::unique_ptr<evp_md_ctx_st, Free> context_;
};

}  // namespace quorvane::video::mvdance
