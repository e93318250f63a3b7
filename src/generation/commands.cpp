/*
 * Binds command names to their handlers in the command registry. Both public overloads end in one
 * shared function and differ only in where the connection test finds its providers; the commands
 * that set a key, generate an image or list models use the image provider registry in either case.
 */
#include "generation/commands.hpp"

#include <functional>

#include "ai/provider_codec.hpp"
#include "generation/connection_test.hpp"
#include "generation/error_log.hpp"
#include "generation/job_commands.hpp"
#include "generation/provider_commands.hpp"
#include "ipc/registry.hpp"

namespace quorvane::generation {

namespace {

using TextProviders = std::function<const ai::AiProviderRegistry&()>;

void register_with(ipc::CommandRegistry& registry, TextProviders text_providers) {
    registry.add("set_api_key", [](std::string provider, std::string api_key) {
        return set_api_key(ai::image_provider_registry(), provider, std::move(api_key));
    });
    registry.add("generate_image", [](ai::GenerateRequestDto request) {
        return generate_image(ai::image_provider_registry(), std::move(request));
    });
    registry.add("list_models", [] { return list_models(ai::image_provider_registry()); });
    // The function is stored and called anew for each test, so registering the command does not
    // fetch the provider registry.
    registry.add("test_provider_connection",
                 [text_providers = std::move(text_providers)](TestConnectionRequest request) {
                     return test_provider_connection(text_providers(), request);
                 });
    register_generation_job_commands(registry);
    register_error_log_commands(registry);
}

}  // namespace

void register_generation_commands(ipc::CommandRegistry& registry) {
    // Built on first use, off start-up: its clients read the CA bundles.
    register_with(registry, []() -> const ai::AiProviderRegistry& { return ai::text_provider_registry(); });
}

// The stored handler keeps a reference and no copy, so `text_providers` must outlive every
// connection test run through `registry`.
void register_generation_commands(ipc::CommandRegistry& registry, const ai::AiProviderRegistry& text_providers) {
    register_with(registry, [&text_providers]() -> const ai::AiProviderRegistry& { return text_providers; });
}

}  // namespace quorvane::generation
