#pragma once
// A running SHA-256 for content that arrives piece by piece (a file read in
// blocks, a frozen reference, a credential fingerprint); its result is the
// 64 lower-case hexadecimal digits.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

struct evp_md_ctx_st;

namespace quorvane::base {

class Sha256Digest {
public:
    // Throws std::runtime_error when the digest cannot start.
    Sha256Digest();
    // None when the digest cannot start, for callers that answer with a text.
    static std::optional<Sha256Digest> try_start();

    void update(std::span<const std::uint8_t> bytes);
    void update(std::string_view text);
    // The digest of everything fed so far; the object is spent afterwards.
    std::string finish_hex();

private:
    struct Free {
        void operator()(evp_md_ctx_st* context) const;
    };
    explicit Sha256Digest(std::unique_ptr<evp_md_ctx_st, Free> context) : context_(std::move(context)) {}
    std::unique_ptr<evp_md_ctx_st, Free> context_;
};

}  // namespace quorvane::base
