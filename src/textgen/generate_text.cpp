/*
 * Answers a one-shot text request: it picks a provider, gives it the caller's key, records the
 * activation and makes a single blocking call. Each step can end the request with an error text,
 * and the key has to be in place before the call. Completion status and usage are handed back only
 * if the request asked for them.
 */
#include "textgen/generate_text.hpp"

#include <chrono>

#include <fmt/format.h>

#include "base/text.hpp"
#include "log/log.hpp"
#include "textgen/active_text_model.hpp"
#include "textgen/text_request.hpp"

namespace quorvane::textgen {
namespace {

// A named provider that is not registered is an error, with no fall back to another one. Only a
// missing or blank name leads to the search by model and then to the default.
base::Result<std::shared_ptr<ai::AiProvider>> choose_provider(const ai::AiProviderRegistry& providers,
                                                              const TextGenerationRequestDto& request) {
    std::string_view explicit_id = request.provider ? base::trim_unicode_white_space(*request.provider) : "";
    if (!explicit_id.empty()) {
        if (auto provider = providers.get(explicit_id)) return provider;
        return base::fail(fmt::format("Provider '{}' not found", explicit_id));
    }
    if (auto provider = providers.provider_for_model(request.model)) return provider;
    if (auto provider = providers.default_provider()) return provider;
    return base::fail("Provider not found");
}

}  // namespace

base::Result<TextGenerationResponse> generate_text(const ai::AiProviderRegistry& providers,
                                                   const TextGenerationRequestDto& request) {
    const auto started_at = std::chrono::steady_clock::now();
    log::info(kTextGenLogTarget, "Generating text with model: {}", request.model);

    ASSIGN_OR_RETURN(std::shared_ptr<ai::AiProvider> provider, choose_provider(providers, request));
    std::string_view key = request.api_key ? base::trim_unicode_white_space(*request.api_key) : "";
    // A missing key and one of nothing but white space are refused alike, before the provider is
    // touched.
    if (key.empty()) return base::fail("API key not set");
    if (auto stored = provider->set_api_key(std::string(key)); !stored) return std::unexpected(stored.error().text());

    record_text_model_activation(started_at, provider->id(), request.model);

    // The text is asked for as text even when no completion status is wanted:
    // a gateway's plain generate reads a chat answer image-first and would
    // give back only a web address that the text merely mentions.
    const bool with_status = request.include_completion_status.value_or(false);
    // The token limit is passed as the second argument only when status is wanted; otherwise that
    // argument is empty.
    auto outcome = provider->generate_with_completion_status(build_text_provider_request(request),
                                                             with_status ? request.max_tokens : std::nullopt);
    if (!outcome) return std::unexpected(outcome.error().text());

    // The model field repeats the name from the request, not one reported by the provider.
    TextGenerationResponse response{std::move(outcome->text), request.model, std::nullopt, std::nullopt};
    if (with_status) {
        response.completion = outcome->completion;
        response.usage = std::move(outcome->usage);
    }
    return response;
}

}  // namespace quorvane::textgen
