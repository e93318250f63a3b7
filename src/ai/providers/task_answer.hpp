#pragma once
// Reading the answers of the image services that run tasks (fal, kie): the
// status checked before the body is parsed, an unreadable body taken as empty
// text, and result URLs picked from an answer without touching their bytes.
#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "ai/ai_error.hpp"
#include "ai/providers/kit/exchange.hpp"
#include "codec/json.hpp"

namespace quorvane::ai::providers {

// The body as text (empty when it could not be read); an answer outside 2xx
// is the provider error "{label} {status} {reason}: {body}", key redacted.
Result<std::string> success_text_or_status_error(const net::ExchangeAnswer& answer, std::string_view label,
                                                 std::string_view key);

// "{label} {status} {reason}: {body}" with the key redacted.
std::string status_failure_text(const net::ExchangeAnswer& answer, std::string_view label, std::string_view key);

// The create request's answer as text: outside 2xx as success_text_or_status_error
// has it, and a 2xx whose body could not be read whole is a network error; each
// error marked with the answer's status, for the engine's verdict.
Result<std::string> created_text_or_error(const net::ExchangeAnswer& answer, std::string_view label,
                                          std::string_view key);

}  // namespace quorvane::ai::providers
