#pragma once
// Reading a gateway text answer (Chat Completions or Responses) into its
// text, completion verdict and token usage. The stream parsers read a
// non-streamed answer and the final Responses object through it; the gateway
// provider reads its text answers the same way.
#include <array>
#include <expected>
#include <string_view>

#include "ai/provider.hpp"
#include "codec/json.hpp"
#include "codec/kept.hpp"

namespace quorvane::ai {

enum class NewApiTextFormat { Chat, ResponsesText };

Result<TextGenerationOutcome> extract_newapi_chat_text(const codec::Json& body, NewApiTextFormat format);

// The answer's state and the gateway's error reason, in either format.
inline constexpr std::array<std::string_view, 8> kNewApiAnswerStatePointers{"/status",  "/error",  "/type",    "/usage",
                                                                            "/message", "/detail", "/details", "/msg"};
// What a Responses answer's text and verdict are read from.
inline constexpr std::array<std::string_view, 7> kNewApiResponsesOutputPointers{
    "/choices/0/message/refusal", "/incomplete_details", "/output_text", "/output/*/type", "/output/*/role",
    "/output/*/status",           "/output/*/content"};

// The values extract_newapi_chat_text reads of an answer (and the error
// texts it may quote): a text answer parsed with only these kept costs about
// its own text, however many other values stand beside its message.
const codec::KeptValues& newapi_text_answer_values(NewApiTextFormat format);

}  // namespace quorvane::ai
