#pragma once
// Secrets kept out of the texts that quote a service's answer: error texts
// land in the page, the log and job rows, and services echo keys back.
#include <cstddef>
#include <string>
#include <string_view>

namespace quorvane::net {

inline constexpr std::string_view kRedacted = "[redacted]";

// Every exact occurrence of `key` replaced by "[redacted]". A key shorter
// than `min_key_bytes` replaces nothing (an empty one never does): a short
// one would blank ordinary words.
std::string redact_key(std::string_view text, std::string_view key, std::size_t min_key_bytes = 1);

}  // namespace quorvane::net
