#pragma once
// The reduction of an upstream error body to a text safe to show and store:
// the service's own message, cut short, with the key, bearer tokens and
// anything URL-like taken out.
#include <cstddef>
#include <string>
#include <string_view>

namespace quorvane::video::mvdance {

inline constexpr std::string_view kUpstreamFallbackMessage = "The model catalog request was rejected by the server.";

// At most 240 characters of the service's own message, with the key, bearer
// tokens and anything URL-like replaced by "[redacted]"; the fixed fallback
// sentence when nothing usable (or anything markup-like) is there.
std::string sanitize_upstream_error_message(std::string_view body, std::string_view api_key);

// A C0 or C1 control (U+0000..U+001F, U+007F..U+009F) at `i`, with its length; 0 for none.
std::size_t control_length(std::string_view text, std::size_t i);
// Length of the character at `i`: its UTF-8 sequence, or 1 for a byte that starts none.
std::size_t character_length_at(std::string_view text, std::size_t i);

}  // namespace quorvane::video::mvdance
