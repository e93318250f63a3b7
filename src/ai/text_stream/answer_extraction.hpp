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

// The answer's state and the gateway's error reason, in either format. A
// service may make any of them long; each is kept as a short text (an error
// object as its reason members below).
inline constexpr std::array<std::string_view, 7> kNewApiAnswerStatePointers{"/status", "/error",   "/type", "/message",
                                                                            "/detail", "/details", "/msg"};
// What is read below the answer's state: an error's reason and the token
// counts of its usage (no other value of a usage is read, however many).
inline constexpr std::array<std::string_view, 12> kNewApiAnswerStateMembers{
    "/error/message",
    "/error/status",
    "/usage/prompt_tokens",
    "/usage/completion_tokens",
    "/usage/input_tokens",
    "/usage/output_tokens",
    "/usage/prompt_tokens_details/cached_tokens",
    "/usage/prompt_tokens_details/cache_write_tokens",
    "/usage/input_tokens_details/cached_tokens",
    "/usage/input_tokens_details/cache_write_tokens",
    "/usage/cache_read_input_tokens",
    "/usage/cache_creation_input_tokens"};
// What a Responses answer's text and verdict are read from.
inline constexpr std::array<std::string_view, 7> kNewApiResponsesOutputPointers{
    "/choices/0/message/refusal", "/incomplete_details", "/output_text", "/output/*/type", "/output/*/role",
    "/output/*/status",           "/output/*/content"};

// The values extract_newapi_chat_text reads of an answer (and the error
// texts it may quote): a text answer parsed with only these kept costs about
// its own text, however many other values stand beside its message.
const codec::KeptValues& newapi_text_answer_values(NewApiTextFormat format);

}  // namespace quorvane::ai
