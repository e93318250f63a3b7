#pragma once
// The provider request that one-shot text and the text and copilot streams
// send: the fixed lead, two line feeds and the page's prompt as sent.
#include <string_view>

#include "ai/provider.hpp"
#include "textgen/requests.hpp"

namespace quorvane::textgen {

inline constexpr std::string_view kTextStreamPromptLead =
    "You are a professional screenwriting assistant. Output only the requested content without any prefatory or "
    "explanatory text.";

// Empty `reference_images` and `extra_params` become absent.
ai::GenerateRequestDto build_text_provider_request(const TextGenerationRequestDto& request);
// The same, the page's prompt and parameters moved in, not copied: a stream
// keeps one copy of them.
ai::GenerateRequestDto build_text_provider_request(TextGenerationRequestDto&& request);

}  // namespace quorvane::textgen
