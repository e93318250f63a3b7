#pragma once
// The table from provider id to one shared provider object. The process's
// two registries, built from the fixed provider list, are in
// ai/providers/provider_list.hpp.
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ai/provider.hpp"

namespace quorvane::ai {

// Where a model that no provider claims goes: the provider of the fixed
// list's first slot.
inline constexpr std::string_view kDefaultProviderId = "ppio";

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
    // The provider under kDefaultProviderId; null while it is not registered.
    std::shared_ptr<AiProvider> default_provider() const;

private:
    std::unordered_map<std::string, std::shared_ptr<AiProvider>> providers_;
};

}  // namespace quorvane::ai
