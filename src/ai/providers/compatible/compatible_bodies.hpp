#pragma once
// The JSON bodies and URLs of the compatible formats that travel as JSON
// (generations, chat, Gemini generateContent), and the rules they share with
// the multipart edits request: the pixel size of a size tier. Reference
// images go through the provider kit's image-reader rule.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/ai_error.hpp"
#include "ai/compatible_config.hpp"
#include "ai/provider.hpp"
#include "ai/providers/kit/inline_body.hpp"
#include "codec/json.hpp"

namespace quorvane::ai::compatible {

// Reference bytes are inlined through `body`, which counts them and writes
// the body text.
Result<codec::Json> build_openai_generations_body(const GenerateRequestDto& request, const CompatibleConfig& config,
                                                  kit::InlineBody& body);
Result<codec::Json> build_openai_chat_body(const GenerateRequestDto& request, const CompatibleConfig& config,
                                           kit::InlineBody& body);
std::string build_gemini_generate_content_url(std::string_view endpoint_url, std::string_view model);
// `model` without its provider prefix; it travels in the URL, not the body.
Result<codec::Json> build_gemini_generate_content_body(const GenerateRequestDto& request, std::string_view model,
                                                       kit::InlineBody& body);

// "1024x1024" and the like for a size of 1K, 2K or 4K, oriented by the ratio
// "w:h" (square within 0.12 of 1; malformed ratios count as square).
std::optional<std::string> resolve_pixel_size_for_tier(std::string_view size, std::string_view aspect_ratio);
// "1k", "2k" or "4k" for a size that is one of them in any letter case.
std::optional<std::string> chat_size_tier(std::string_view size);
bool model_requires_reference_image(std::string_view model);

}  // namespace quorvane::ai::compatible
