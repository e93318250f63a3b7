/*
 * Builds the provider request by putting the fixed lead before the prompt and passing on only
 * those optional parts that hold something.
 */
#include "textgen/text_request.hpp"

namespace quorvane::textgen {

ai::GenerateRequestDto build_text_provider_request(const TextGenerationRequestDto& request) {
    // The temporary copy selects the moving overload, so the caller's request stays unchanged.
    return build_text_provider_request(TextGenerationRequestDto(request));
}

ai::GenerateRequestDto build_text_provider_request(TextGenerationRequestDto&& request) {
    ai::GenerateRequestDto out;
    // The lead goes in front within the prompt's own string, which is then moved out.
    out.prompt = std::move(request.prompt.insert(0, std::string(kTextStreamPromptLead) + "\n\n"));
    out.model = std::move(request.model);
    if (request.reference_images && !request.reference_images->empty())
        out.reference_images = std::move(request.reference_images);
    if (request.extra_params && !request.extra_params->empty()) out.extra_params = std::move(request.extra_params);
    return out;
}

}  // namespace quorvane::textgen
