#include "ai/registry.hpp"

#include <algorithm>
#include <set>
#include <span>

#include "log/log.hpp"
#include "log/targets.hpp"

namespace quorvane::ai {

std::span<const ProviderSlot> provider_slots();  // provider_list.cpp

std::vector<std::shared_ptr<AiProvider>> build_provider_list() {
    std::vector<std::shared_ptr<AiProvider>> providers;
    for (const ProviderSlot& slot : provider_slots())
        if (slot.make != nullptr) providers.push_back(slot.make());
    return providers;
}

AiProviderRegistry::AiProviderRegistry(std::vector<std::shared_ptr<AiProvider>> providers) {
    for (auto& provider : providers) {
        std::string id(provider->id());
        log::info(log::targets::kAi, "Registering AI provider: {}", id);
        providers_.insert_or_assign(std::move(id), std::move(provider));
    }
}

std::shared_ptr<AiProvider> AiProviderRegistry::get(std::string_view id) const {
    auto found = providers_.find(std::string(id));
    return found == providers_.end() ? nullptr : found->second;
}

std::shared_ptr<AiProvider> AiProviderRegistry::provider_for_model(std::string_view model) const {
    if (std::size_t slash = model.find('/'); slash != std::string_view::npos)
        if (auto provider = get(model.substr(0, slash))) return provider;
    for (const auto& [id, provider] : providers_)
        if (provider->supports_model(model)) return provider;
    return nullptr;
}

std::vector<std::string> AiProviderRegistry::all_provider_model_ids() const {
    std::set<std::string> ids;
    for (const auto& [id, provider] : providers_)
        for (std::string& model : provider->list_models()) ids.insert(std::move(model));
    return {ids.begin(), ids.end()};
}

std::shared_ptr<AiProvider> AiProviderRegistry::default_provider() const {
    return get(provider_slots().front().id);
}

// Built once on first use (callers arriving meanwhile wait); read without a lock afterwards.
AiProviderRegistry& image_provider_registry() {
    static AiProviderRegistry registry(build_provider_list());
    return registry;
}

AiProviderRegistry& text_provider_registry() {
    static AiProviderRegistry registry(build_provider_list());
    return registry;
}

}  // namespace quorvane::ai
