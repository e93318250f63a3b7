/*
 * Writes the endpoint, API format and model name into a request's extra parameters, then hands the
 * request to the shared compatible generation. Both generate calls go through
 * with_deepseek_settings first and return its error before anything is sent; they differ in which
 * compatible function gets the prepared request. The key stored by set_api_key sits in state_,
 * which both of them pass along.
 */
#include "ai/providers/deepseek/deepseek_provider.hpp"

#include <algorithm>

#include "base/text.hpp"
#include "net/service_origins.hpp"

namespace quorvane::ai::deepseek {

Result<GenerateRequestDto> with_deepseek_settings(GenerateRequestDto request) {
    // Settings the caller gave are neither checked nor merged, and the model name is not looked at
    // in that case.
    if (request.extra_params && request.extra_params->contains("compatible_config")) return request;
    std::string_view model = request.model;
    // Only the part up to the first slash goes: "deepseek/deepseek-v4-pro" becomes
    // "deepseek-v4-pro", and "a/b/c" keeps "b/c".
    if (std::size_t slash = model.find('/'); slash != std::string_view::npos) model.remove_prefix(slash + 1);
    const std::string model_id = base::trimmed_copy(model);
    if (model_id.empty()) return std::unexpected(AiError::invalid_request("DeepSeek request model is required"));
    if (!request.extra_params) request.extra_params.emplace();
    (*request.extra_params)["compatible_config"] = {{"api_format", "openai-chat"},
                                                    {"endpoint_url", std::string(net::service_origin::deepseek.origin)},
                                                    {"request_model", model_id},
                                                    {"display_name", model_id}};
    return request;
}

DeepseekProvider::DeepseekProvider(const kit::Sleeper& sleeper)
    : state_(compatible::new_openai_style_provider(sleeper)) {}

bool DeepseekProvider::supports_model(std::string_view model) const {
    // The two bare names match in any letter case, but the "deepseek/" prefix must be lower case.
    std::string_view trimmed = base::trim_unicode_white_space(model);
    return base::iequals_ascii(trimmed, "deepseek-v4-pro") || base::iequals_ascii(trimmed, "deepseek-v4-flash") ||
           trimmed.starts_with("deepseek/");
}

Result<void> DeepseekProvider::set_api_key(std::string key) const {
    state_.api_key.set(std::move(key));
    return {};
}

Result<std::string> DeepseekProvider::generate(GenerateRequestDto request) const {
    auto prepared = with_deepseek_settings(std::move(request));
    RETURN_IF_ERROR(prepared);
    return compatible::generate_compatible(state_, *prepared);
}

Result<TextGenerationOutcome> DeepseekProvider::generate_with_completion_status(
    GenerateRequestDto request, std::optional<std::uint32_t> /*max_output_tokens: not sent*/) const {
    auto prepared = with_deepseek_settings(std::move(request));
    RETURN_IF_ERROR(prepared);
    return compatible::generate_compatible_text(state_, *prepared);
}

std::shared_ptr<AiProvider> new_deepseek_provider() {
    return std::make_shared<DeepseekProvider>();
}

}  // namespace quorvane::ai::deepseek
