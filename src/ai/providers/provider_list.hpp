#pragma once
// The fixed list of every provider and the process's two registries built
// from it on first use and never changed: one for the image commands (which
// keep the API keys set by set_api_key), one for the text commands.
#include <memory>
#include <vector>

#include "ai/registry.hpp"

namespace quorvane::ai {

// The built providers, in the fixed order.
std::vector<std::shared_ptr<AiProvider>> build_provider_list();

AiProviderRegistry& image_provider_registry();
AiProviderRegistry& text_provider_registry();

}  // namespace quorvane::ai
