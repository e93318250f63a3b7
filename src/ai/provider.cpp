/*
 * Supplies the lookup of extra parameters and the default behaviour of providers that override
 * neither the resumable task calls nor the completion status call.
 */
#include "ai/provider.hpp"

#include <fmt/format.h>

namespace quorvane::ai {

const codec::Json* GenerateRequestDto::extra_param(std::string_view key) const {
    if (!extra_params) return nullptr;
    auto found = extra_params->find(std::string(key));
    // Points into the request's own map, so it is valid only while that entry lives. A key holding
    // JSON null still gives a non-null pointer.
    return found == extra_params->end() ? nullptr : &found->second;
}

Result<ResumableTaskSubmission> AiProvider::submit_resumable_task(GenerateRequestDto) const {
    return std::unexpected(
        AiError::provider(fmt::format("Provider '{}' does not support resumable task submission", id())).unsent());
}

Result<ResumableTaskPoll> AiProvider::poll_resumable_task(std::string, std::optional<codec::Json>,
                                                          net::CancelToken) const {
    return std::unexpected(
        AiError::provider(fmt::format("Provider '{}' does not support resumable task polling", id())).unsent());
}

Result<TextGenerationOutcome> AiProvider::generate_with_completion_status(
    GenerateRequestDto request, std::optional<std::uint32_t> /*max_output_tokens: not used by default*/) const {
    auto text = generate(std::move(request));
    RETURN_IF_ERROR(text);
    return TextGenerationOutcome{std::move(*text), {CompletionState::Unknown, std::nullopt}, std::nullopt};
}

}  // namespace quorvane::ai
