#include "textgen/text_request.hpp"

namespace quorvane::textgen {

ai::GenerateRequestDto build_text_provider_request(const TextGenerationRequestDto& request) {
    ai::GenerateRequestDto out;
    out.prompt = std::string(kTextStreamPromptLead) + "\n\n" + request.prompt;
    out.model = request.model;
    if (request.reference_images && !request.reference_images->empty()) out.reference_images = request.reference_images;
    if (request.extra_params && !request.extra_params->empty()) out.extra_params = request.extra_params;
    return out;
}

}  // namespace quorvane::textgen
