#pragma once
// The table from provider id to one shared provider object. Two registries
// exist, built on first use and never changed: one for the image commands
// (which keep the API keys set by set_api_key), one for the text commands.
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ai/provider.hpp"

namespace quorvane::ai {

using ProviderFactory = std::shared_ptr<AiProvider> (*)();

// One entry of the fixed provider order; each provider file fills its own
// slot's factory in provider_list.cpp when it is built.
struct ProviderSlot {
    std::string_view id;
    ProviderFactory make;
};

// The built providers, in the fixed order.
std::vector<std::shared_ptr<AiProvider>> build_provider_list();

class AiProviderRegistry {
public:
    // Registers each provider under its id, in list order, logging each.
    explicit AiProviderRegistry(std::vector<std::shared_ptr<AiProvider>> providers);

    // The provider registered under exactly this id.
    std::shared_ptr<AiProvider> get(std::string_view id) const;
    // By the prefix before the first "/" when that names a provider, else the
    // first provider that claims the whole model id.
    std::shared_ptr<AiProvider> provider_for_model(std::string_view model) const;
    // Every model id of every provider, once, sorted by byte value.
    std::vector<std::string> all_provider_model_ids() const;
    // The provider of the fixed first slot (ppio), where a model that no
    // provider claims goes; null while that provider is not registered.
    std::shared_ptr<AiProvider> default_provider() const;

private:
    std::unordered_map<std::string, std::shared_ptr<AiProvider>> providers_;
};

AiProviderRegistry& image_provider_registry();
AiProviderRegistry& text_provider_registry();

}  // namespace quorvane::ai
