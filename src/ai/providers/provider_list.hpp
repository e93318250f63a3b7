#pragma once
// The fixed list of every provider and the process's two registries built
// from it on first use and never changed: one for the image commands (which
// keep the API keys set by set_api_key), one for the text commands (which
// also makes a private provider object for a run that brings its own key).
#include <memory>
#include <string_view>
#include <vector>

#include "ai/registry.hpp"

namespace quorvane::ai {

// The built providers, in the fixed order.
std::vector<std::shared_ptr<AiProvider>> build_provider_list();
// A new provider of the list under `id`; null for an id not in it. The text
// registry makes each run's own provider object with it.
std::shared_ptr<AiProvider> build_provider(std::string_view id);

AiProviderRegistry& image_provider_registry();
AiProviderRegistry& text_provider_registry();

}  // namespace quorvane::ai
