#pragma once
// What a log line may quote of text someone else wrote (a child's output, an
// error that carries it): a few KiB at most, with what looks like a secret
// masked. The log lives on disk and in bug reports; a child prints whatever
// it likes, keys included, and as much as it likes.
#include <cstddef>
#include <string>
#include <string_view>

namespace quorvane::base {

inline constexpr std::size_t kLogExcerptBytes = 4096;
inline constexpr std::string_view kMasked = "[redacted]";

// `text` with the value of every `name=value` or `name: value` whose name
// speaks of a secret (key, token, secret, password, auth, credential,
// cookie, signature), the word after "Bearer" and every word holding "sk-"
// replaced by "[redacted]".
std::string mask_secrets(std::string_view text);

// The first `limit` bytes of `text` (cut on a character boundary), masked;
// when there is more, " ... N bytes more", the rest counted and dropped.
std::string log_excerpt(std::string_view text, std::size_t limit = kLogExcerptBytes);

}  // namespace quorvane::base
