#pragma once
// The Chat Completions and Responses requests of the gateway (text, and the
// chat and Responses image paths), the token-limit member and the per-request
// retry policy of text requests.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "ai/provider.hpp"
#include "ai/providers/newapi/config.hpp"
#include "ai/providers/newapi/exchange.hpp"
#include "ai/providers/newapi/request_profile.hpp"

namespace quorvane::ai::newapi {

// "messages" holds one user message with `content` (a string, a part array
// or null); the profile's optional members beside it; "stream" false.
codec::Json build_newapi_chat_body(const ImageRequestProfile& profile, codec::Json content);

// Sets "max_output_tokens" (Responses) or, for Chat, "max_completion_tokens"
// for gpt-* and o<digit>* models and "max_tokens" for the rest. The model name
// is the last "/" segment, ASCII lower-cased. Nothing without a limit.
void token_limit_field_for_format(codec::Json& body, std::string_view model, bool responses_body,
                                  std::optional<std::uint32_t> token_limit);

// "text_retry_policy" is exactly the string "manual" and no
// "copilot_messages" accompanies it.
bool is_manual_text_retry_policy(const GenerateRequestDto& request);

// `kept`: for a text answer, the values read out of it (the rest is skipped).
Result<codec::Json> send_newapi_chat_request(std::optional<std::uint32_t> token_limit, NewApiExchange gateway,
                                             const GenerateRequestDto& request, const NewApiConfig& config,
                                             const std::string& api_key, const codec::KeptValues* kept = nullptr);

Result<codec::Json> send_newapi_responses_request(std::optional<std::uint32_t> token_limit, NewApiExchange gateway,
                                                  const GenerateRequestDto& request, const NewApiConfig& config,
                                                  const std::string& api_key, bool image_mode);

// 2400 s for a size of exactly "4K"/"4k" after trimming, else 1000 s.
std::uint64_t image_time_budget_secs(std::string_view size);

}  // namespace quorvane::ai::newapi
