#pragma once
// One complete text from a text model in one call.
#include <optional>
#include <string>

#include "ai/provider.hpp"
#include "ai/provider_codec.hpp"
#include "ai/registry.hpp"
#include "base/result.hpp"
#include "textgen/requests.hpp"

namespace quorvane::textgen {

struct TextGenerationResponse {
    std::string text;
    std::string model;
    std::optional<ai::CompletionStatus> completion;  // only when asked for
    std::optional<ai::TokenUsage> usage;             // only when asked for and reported
};

// Chooses the provider (explicit id trimmed, else by model, else the first
// registered), stores the trimmed key in it, records the activation, then
// asks the model.
[[nodiscard]] base::Result<TextGenerationResponse> generate_text(const ai::AiProviderRegistry& providers,
                                                                 const TextGenerationRequestDto& request);

}  // namespace quorvane::textgen

namespace quorvane::codec {

template <>
struct Declaration<textgen::TextGenerationResponse> {
    using T = textgen::TextGenerationResponse;
    static constexpr auto value =
        record<T>("TextGenerationResponse", req("text", &T::text), req("model", &T::model),
                  opt("completion", &T::completion).omit_if_none(), opt("usage", &T::usage).omit_if_none());
};

}  // namespace quorvane::codec
