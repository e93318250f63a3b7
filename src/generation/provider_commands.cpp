/*
 * Finds a provider in the registry and runs one call on it: storing a key or sending a paid
 * request. Listing the model ids asks the registry alone. A provider's error is turned into plain
 * text here, so a caller gets a message and no provider error type. Nothing is kept between calls.
 */
#include "generation/provider_commands.hpp"

#include "generation/create_verdict.hpp"
#include "log/log.hpp"
#include "log/targets.hpp"

namespace quorvane::generation {

namespace {
constexpr std::string_view kTarget = log::targets::kCommandsAi;
}  // namespace

std::shared_ptr<ai::AiProvider> resolve_generation_provider(const ai::AiProviderRegistry& registry,
                                                            std::string_view model) {
    if (auto provider = registry.provider_for_model(model)) return provider;
    return registry.default_provider();
}

base::Status set_api_key(const ai::AiProviderRegistry& registry, const std::string& provider, std::string api_key) {
    log::info(kTarget, "Setting API key for provider: {}", provider);
    // There is no fallback to the default provider here, unlike in resolve_generation_provider: a
    // key for an unknown name must fail rather than land with another service.
    auto found = registry.get(provider);
    if (!found) return base::fail("Unknown provider: " + provider);
    // Such a key can never go into a header: refused here, the one in use stays.
    if (api_key.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
        return base::fail("Invalid API key: it must not contain a line break or a NUL character");
    if (auto stored = found->set_api_key(std::move(api_key)); !stored) return base::fail(stored.error().text());
    return {};
}

base::Result<std::string> generate_image(const ai::AiProviderRegistry& registry, ai::GenerateRequestDto request) {
    log::info(kTarget, "Generating image with model: {}", request.model);
    // Resolved before the request is moved into send_paid_generation, since request.model can't be
    // relied on after that.
    auto provider = resolve_generation_provider(registry, request.model);
    if (!provider) return base::fail("Provider not found");
    auto output = send_paid_generation(*provider, std::move(request));
    if (!output) return base::fail(output.error().answer_text());
    return std::move(*output);
}

std::vector<std::string> list_models(const ai::AiProviderRegistry& registry) {
    return registry.all_provider_model_ids();
}

}  // namespace quorvane::generation
