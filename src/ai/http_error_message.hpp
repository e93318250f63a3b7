#pragma once
// The short message shown for a non-success HTTP answer, and the cleaning
// every piece of provider text goes through before it reaches the page or
// the log: the API key, bearer tokens, "sk-" keys and inline image data are
// replaced by "[redacted]".
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "codec/json.hpp"

namespace quorvane::ai {

std::string redact_sensitive_text(std::string_view text, std::string_view secret);

// One word of redact_sensitive_text: the word or "[redacted]"; updates the
// flag that marks the word after "authorization:" or "bearer".
std::string_view redact_sensitive_word(std::string_view word, bool& redact_next);

// "Provider error: HTTP {status}" and, from the body, lines with the message,
// "code: ", "param: " and "request_id: ".
std::string format_http_error_message(std::uint16_t status, const codec::Json* body,
                                      std::optional<std::string_view> request_id, std::string_view secret);

}  // namespace quorvane::ai
