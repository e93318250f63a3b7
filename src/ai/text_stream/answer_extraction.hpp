#pragma once
// Reading a gateway text answer (Chat Completions or Responses) into its
// text, completion verdict and token usage. The stream parsers read a
// non-streamed answer and the final Responses object through it; the gateway
// provider reads its text answers the same way.
#include <expected>

#include "ai/provider.hpp"
#include "codec/json.hpp"

namespace quorvane::ai {

enum class NewApiTextFormat { Chat, ResponsesText };

Result<TextGenerationOutcome> extract_newapi_chat_text(const codec::Json& body, NewApiTextFormat format);

}  // namespace quorvane::ai
