#pragma once
// Settings of an OpenAI-compatible endpoint, sent by the page with every
// request under extra_params "compatible_config", and the model-id helper
// shared by the providers.
#include <expected>
#include <string>
#include <string_view>

#include "ai/provider.hpp"

namespace quorvane::ai {

enum class CompatibleApiFormat { OpenAiGenerations, OpenAiEdits, OpenAiChat, GeminiGenerateContent };

struct CompatibleConfigPayload {
    std::string api_format;
    std::string endpoint_url;
    std::string request_model;
    std::string display_name;
};

struct CompatibleConfig {
    std::string endpoint_url;
    std::string request_model;
    std::string display_name;
    CompatibleApiFormat api_format = CompatibleApiFormat::OpenAiChat;
};

// Trims and compares exactly with the four format names.
Result<CompatibleApiFormat> parse_compatible_api_format(std::string_view text);
Result<CompatibleConfig> parse_compatible_config(const GenerateRequestDto& request);

// "vendor/model" -> "model"; an id without "/" stays whole.
std::string strip_model_provider_prefix(std::string_view model);

}  // namespace quorvane::ai
