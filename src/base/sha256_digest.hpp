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

// What the running digests share: pieces in, lower-case hexadecimal out.
class RunningDigest {
public:
    void update(std::span<const std::uint8_t> bytes);
    void update(std::string_view text);
    // The digest of everything fed so far; the object is spent afterwards.
    std::string finish_hex();

protected:
    struct Free {
        void operator()(evp_md_ctx_st* context) const;
    };
    using Context = std::unique_ptr<evp_md_ctx_st, Free>;
    explicit RunningDigest(Context context) : context_(std::move(context)) {}
    // A started context of the named kind ("SHA256", "MD5"), or none.
    static Context start(std::string_view kind);
    Context context_;
};

class Sha256Digest : public RunningDigest {
public:
    // Throws std::runtime_error when the digest cannot start.
    Sha256Digest();
    // None when the digest cannot start, for callers that answer with a text.
    static std::optional<Sha256Digest> try_start();

private:
    explicit Sha256Digest(Context context) : RunningDigest(std::move(context)) {}
};

// The running MD5: a file-name key for content read in pieces, not a check.
class Md5Digest : public RunningDigest {
public:
    static std::optional<Md5Digest> try_start();

private:
    explicit Md5Digest(Context context) : RunningDigest(std::move(context)) {}
};

}  // namespace quorvane::base
