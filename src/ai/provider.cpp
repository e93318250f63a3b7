#include "ai/provider.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <set>

namespace quorvane::ai {

const codec::Json* GenerateRequestDto::extra_param(std::string_view key) const {
    if (!extra_params) return nullptr;
    auto found = extra_params->find(std::string(key));
    return found == extra_params->end() ? nullptr : &found->second;
}

std::expected<ResumableTaskSubmission, AiError> AiProvider::submit_resumable_task(GenerateRequestDto) const {
    return std::unexpected(AiError::provider(fmt::format("Provider '{}' does not support resumable task submission", id())));
}

std::expected<ResumableTaskPoll, AiError> AiProvider::poll_resumable_task(std::string, std::optional<codec::Json>) const {
    return std::unexpected(AiError::provider(fmt::format("Provider '{}' does not support resumable task polling", id())));
}

std::expected<TextGenerationOutcome, AiError> AiProvider::generate_with_completion_status(
    GenerateRequestDto request, std::optional<std::uint32_t> /*max_output_tokens: not used by default*/) const {
    auto text = generate(std::move(request));
    if (!text) return std::unexpected(std::move(text.error()));
    return TextGenerationOutcome{std::move(*text), {CompletionState::Unknown, std::nullopt}, std::nullopt};
}

namespace {
struct ModelRegistry {
    std::mutex mutex;
    std::vector<ModelRegistration> registrations;
};
ModelRegistry& model_registry() {
    static ModelRegistry registry;
    return registry;
}
}  // namespace

void register_model(ModelRegistration registration) {
    ModelRegistry& registry = model_registry();
    std::lock_guard guard(registry.mutex);
    registry.registrations.push_back(registration);
}

std::vector<ModelDescriptor> collect_registered_models() {
    ModelRegistry& registry = model_registry();
    std::lock_guard guard(registry.mutex);
    std::vector<ModelDescriptor> out;
    out.reserve(registry.registrations.size());
    for (ModelRegistration registration : registry.registrations) out.push_back(registration());
    return out;
}

std::vector<std::string> collect_sorted_model_ids(const std::vector<ModelDescriptor>& models) {
    std::set<std::string> ids;
    for (const ModelDescriptor& model : models) ids.insert(model.id);
    return {ids.begin(), ids.end()};
}

}  // namespace quorvane::ai
