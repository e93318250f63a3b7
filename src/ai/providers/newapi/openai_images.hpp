#pragma once
// The gateway's image requests in the two OpenAI image shapes, the fallbacks
// between request formats, and the grok-imagine reference rule.
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "ai/provider.hpp"
#include "ai/providers/newapi/config.hpp"
#include "ai/providers/newapi/exchange.hpp"

namespace quorvane::ai::newapi {

// Invalid request for grok-imagine-image-quality with references and for
// grok-imagine-image without; otherwise whether there are references.
Result<bool> check_grok_reference_images(std::string_view model, std::size_t reference_count);

// Images-generations (JSON), or images-edits (multipart) with references.
Result<codec::Json> send_openai_images_request(NewApiExchange gateway, const GenerateRequestDto& request,
                                               const NewApiConfig& config, const std::string& api_key);
// The edits request the chat path falls back to; a native-JSON failure of a
// Gemini image model moves on to generateContent.
Result<codec::Json> send_openai_edits_request(NewApiExchange gateway, const GenerateRequestDto& request,
                                              const NewApiConfig& config, const std::string& api_key);

Result<codec::Json> send_openai_images_with_chat_fallback(NewApiExchange gateway, const GenerateRequestDto& request,
                                                          const NewApiConfig& config, const std::string& api_key);
Result<codec::Json> send_openai_compatible_with_fallbacks(NewApiExchange gateway, const GenerateRequestDto& request,
                                                          const NewApiConfig& config, const std::string& api_key);

bool is_image_compatibility_error(std::string_view text);
bool is_native_json_fallback_error(std::string_view text);

}  // namespace quorvane::ai::newapi
