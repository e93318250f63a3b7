#include "ai/provider.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "ai/ppio_image_model.hpp"

namespace quorvane::ai {

const codec::Json* GenerateRequestDto::extra_param(std::string_view key) const {
    if (!extra_params) return nullptr;
    auto found = extra_params->find(std::string(key));
    return found == extra_params->end() ? nullptr : &found->second;
}

std::expected<ResumableTaskSubmission, AiError> AiProvider::submit_resumable_task(GenerateRequestDto) const {
    return std::unexpected(
        AiError::provider(fmt::format("Provider '{}' does not support resumable task submission", id())));
}

std::expected<ResumableTaskPoll, AiError> AiProvider::poll_resumable_task(std::string, std::optional<codec::Json>,
                                                                          net::CancelToken) const {
    return std::unexpected(
        AiError::provider(fmt::format("Provider '{}' does not support resumable task polling", id())));
}

std::expected<TextGenerationOutcome, AiError> AiProvider::generate_with_completion_status(
    GenerateRequestDto request, std::optional<std::uint32_t> /*max_output_tokens: not used by default*/) const {
    auto text = generate(std::move(request));
    if (!text) return std::unexpected(std::move(text.error()));
    return TextGenerationOutcome{std::move(*text), {CompletionState::Unknown, std::nullopt}, std::nullopt};
}

namespace {
// Constant-initialised, so registrations from any static constructor find it ready.
constinit ModelRegistrationList process_registrations;
}  // namespace

void ModelRegistrationList::push(PpioModelRegistration& registration) {
    PpioModelRegistration* head = head_.load(std::memory_order_acquire);
    do {
        registration.next = head;
    } while (!head_.compare_exchange_weak(head, &registration, std::memory_order_release, std::memory_order_acquire));
}

std::vector<const PpioImageModel*> ModelRegistrationList::collect() const {
    std::vector<const PpioImageModel*> out;
    for (const PpioModelRegistration* at = head_.load(std::memory_order_acquire); at; at = at->next)
        out.push_back(&at->factory());
    return out;
}

void register_model(PpioModelRegistration& registration) {
    process_registrations.push(registration);
}

std::vector<const PpioImageModel*> collect_registered_models() {
    return process_registrations.collect();
}

std::string PpioImageModel::model_id() const {
    std::vector<std::string> aliases = model_aliases();
    for (std::string& alias : aliases)
        if (alias.find('/') != std::string::npos) return std::move(alias);
    return aliases.empty() ? std::string() : std::move(aliases.front());
}

std::vector<std::string> collect_sorted_model_ids(std::span<const PpioImageModel* const> models) {
    std::set<std::string> ids;
    for (const PpioImageModel* model : models) ids.insert(model->model_id());
    return {ids.begin(), ids.end()};
}

}  // namespace quorvane::ai
