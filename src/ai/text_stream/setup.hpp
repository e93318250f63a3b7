#pragma once
// Checks a stream request before it starts and decides the dialect of the
// answer. Text streams of the OpenAI-compatible providers are rewritten into
// a gateway configuration, so that one request path serves every stream.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "ai/provider.hpp"
#include "base/result.hpp"

namespace quorvane::ai {

// The endpoint URL of a compatible provider, nothing for the gateway
// provider, or an "Invalid request: ..." text. extra_params changes only on
// success of a compatible provider.
[[nodiscard]] base::Result<std::optional<std::string>> prepare_compatible_text_stream(
    std::optional<std::string_view> provider_id, GenerateRequestDto& request);

// True for the Chat Completions dialect, false for Responses text.
[[nodiscard]] base::Result<bool> resolve_copilot_provider_config(const GenerateRequestDto& request);

}  // namespace quorvane::ai
