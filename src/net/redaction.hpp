#pragma once
// Secrets kept out of the texts that quote a service's answer: error texts
// land in the page, the log and job rows, and services echo keys back.
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace quorvane::net {

inline constexpr std::string_view kRedacted = "[redacted]";
// Keys shorter than this are not looked for in whole answers: every real
// key is longer, and a short one would blank ordinary words.
inline constexpr std::size_t kMinRedactedKeyBytes = 8;
// The most of a body an error text quotes when its service names no length.
inline constexpr std::size_t kQuotedBodyBytes = 2048;

// Every occurrence of `key` replaced by "[redacted]", also where the text
// writes some of its characters as JSON escapes (`\u0073k-...`). A key shorter
// than `min_key_bytes` replaces nothing (an empty one never does): a short
// one would blank ordinary words.
std::string redact_key(std::string_view text, std::string_view key, std::size_t min_key_bytes = 1);

// A body as an error text quotes it: the key redacted, and at most `limit`
// bytes (cut on a character boundary) followed by "… (N bytes)" when longer.
std::string quote_body(std::string_view body, std::string_view key = {}, std::size_t limit = kQuotedBodyBytes);

// `result` with the key redacted from its error text, for commands whose
// errors may quote a service's answer.
template <typename Result>
Result without_key(Result result, std::string_view key) {
    if (!result) result.error() = redact_key(result.error(), key, kMinRedactedKeyBytes);
    return result;
}

}  // namespace quorvane::net
