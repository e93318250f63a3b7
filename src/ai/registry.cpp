/*
 * Holds the providers by id and finds one for an id or a model name. The constructor fills the
 * map, and the lookups here only read it; a failed lookup gives a null pointer, which callers must
 * test.
 */
#include "ai/registry.hpp"

#include <algorithm>
#include <set>

#include "log/log.hpp"
#include "log/targets.hpp"

namespace quorvane::ai {

AiProviderRegistry::AiProviderRegistry(std::vector<std::shared_ptr<AiProvider>> providers, ProviderMaker make_private)
    : make_private_(std::move(make_private)) {
    for (auto& provider : providers) {
        std::string id(provider->id());
        log::info(log::targets::kAi, "Registering AI provider: {}", id);
        // A later provider with the same id replaces the earlier one.
        providers_.insert_or_assign(std::move(id), std::move(provider));
    }
}

std::shared_ptr<AiProvider> AiProviderRegistry::get(std::string_view id) const {
    auto found = providers_.find(std::string(id));
    return found == providers_.end() ? nullptr : found->second;
}

std::shared_ptr<AiProvider> AiProviderRegistry::make_private(std::string_view id) const {
    // The maker is called only for a registered id.
    if (!make_private_ || !get(id)) return nullptr;
    return make_private_(id);
}

std::shared_ptr<AiProvider> AiProviderRegistry::provider_for_model(std::string_view model) const {
    // In "volcengine/m" the part before the first slash is tried as an id, and a match wins
    // without asking supports_model. An unknown prefix falls through to the scan.
    if (std::size_t slash = model.find('/'); slash != std::string_view::npos)
        if (auto provider = get(model.substr(0, slash))) return provider;
    for (const auto& [id, provider] : providers_)
        if (provider->supports_model(model)) return provider;
    return nullptr;
}

std::vector<std::string> AiProviderRegistry::all_provider_model_ids() const {
    // The set drops duplicates and sorts the names.
    std::set<std::string> ids;
    for (const auto& [id, provider] : providers_)
        for (std::string& model : provider->list_models()) ids.insert(std::move(model));
    return {ids.begin(), ids.end()};
}

std::shared_ptr<AiProvider> AiProviderRegistry::default_provider() const {
    return get(kDefaultProviderId);
}

}  // namespace quorvane::ai
