#pragma once
// The page's direct access to the image providers: API keys (held by the
// providers of the image registry), one-shot generations and the model list.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ai/provider.hpp"
#include "ai/registry.hpp"
#include "base/result.hpp"

namespace quorvane::generation {

// By the model's provider prefix, then by a provider that claims the model,
// then the registry's default provider (ppio); null when there is none.
std::shared_ptr<ai::AiProvider> resolve_generation_provider(const ai::AiProviderRegistry& registry,
                                                            std::string_view model);

[[nodiscard]] base::Status set_api_key(const ai::AiProviderRegistry& registry, const std::string& provider,
                                       std::string api_key);
[[nodiscard]] base::Result<std::string> generate_image(const ai::AiProviderRegistry& registry,
                                                       ai::GenerateRequestDto request);
std::vector<std::string> list_models(const ai::AiProviderRegistry& registry);

}  // namespace quorvane::generation
