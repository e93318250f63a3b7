#pragma once
// The table from provider id to one shared provider object. The process's
// two registries, built from the fixed provider list, are in
// ai/providers/provider_list.hpp.
#include <functional>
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

// A new object of the provider under an id; null for an unknown id.
using ProviderMaker = std::function<std::shared_ptr<AiProvider>(std::string_view id)>;

class AiProviderRegistry {
public:
    // Registers each provider under its id, in list order, logging each.
    // `make_private` serves make_private below; without it there is none.
    explicit AiProviderRegistry(std::vector<std::shared_ptr<AiProvider>> providers, ProviderMaker make_private = {});

    // The provider registered under exactly this id.
    std::shared_ptr<AiProvider> get(std::string_view id) const;
    // A new object of the provider registered under exactly this id, shared
    // with no one: a run that brings its own key sets it there, so no other
    // run reads that key and the run reads no one else's. Null when the id
    // is not registered or the registry has no maker.
    std::shared_ptr<AiProvider> make_private(std::string_view id) const;
    // By the prefix before the first "/" when that names a provider, else the
    // first provider that claims the whole model id.
    std::shared_ptr<AiProvider> provider_for_model(std::string_view model) const;
    // Every model id of every provider, once, sorted by byte value.
    std::vector<std::string> all_provider_model_ids() const;
    // The provider under kDefaultProviderId; null while it is not registered.
    std::shared_ptr<AiProvider> default_provider() const;

private:
    std::unordered_map<std::string, std::shared_ptr<AiProvider>> providers_;
    ProviderMaker make_private_;
};

}  // namespace quorvane::ai
