/*
 * Chooses the route of an image request and turns the request into task fields, then those fields
 * into multipart text parts. The model decides which of two separate pairs may be filled, size
 * with quality or image_size with aspect_ratio, and the form writer simply sends whatever is
 * present.
 */
#include "ai/providers/async_image/image_task_request.hpp"

#include "ai/providers/kit/gpt_image_rules.hpp"
#include "base/text.hpp"
#include "storage/path_text.hpp"

namespace quorvane::ai::async_image {

namespace {
net::MultipartPart text_part(std::string name, std::string value) {
    return {std::move(name), std::move(value), std::nullopt, std::nullopt};
}
}  // namespace

bool has_reference_images(const GenerateRequestDto& request) {
    return request.reference_images && !request.reference_images->empty();
}

// References alone do not lead to an edit: with blank size and ratio the route is Chat even when
// images are given. Size "2K", a blank ratio and one image give Edit.
ImageRoute choose_image_route(const GenerateRequestDto& request) {
    if (base::is_blank(request.size) && base::is_blank(request.aspect_ratio)) return ImageRoute::Chat;
    return has_reference_images(request) ? ImageRoute::Edit : ImageRoute::Generation;
}

// " GPT-Image-2 " matches, but a longer id such as "gpt-image-2-x" does not, as the whole name is
// compared.
bool is_gpt_image_2_model(std::string_view model) {
    return base::ascii_lower(base::trim_unicode_white_space(model)) == "gpt-image-2";
}

ImageTaskFields image_task_fields(const GenerateRequestDto& request, std::string upstream_model,
                                  std::optional<std::string> tier) {
    ImageTaskFields fields;
    fields.prompt = request.prompt;
    // Decided by the upstream model's name, not by the one in the request; the tier goes unused on
    // this branch.
    if (is_gpt_image_2_model(upstream_model)) {
        fields.size = kit::resolve_gpt_image_size(request.size, request.aspect_ratio);
        fields.quality = kit::resolve_gpt_image_quality(request);
    } else {
        fields.image_size = std::move(tier);
        // The ratio as it stands: one with blanks around it is not a ratio word.
        if (kit::is_supported_image_aspect_ratio(request.aspect_ratio)) fields.aspect_ratio = request.aspect_ratio;
    }
    // Moved last, because the model test above still reads it.
    fields.model = std::move(upstream_model);
    return fields;
}

std::vector<net::MultipartPart> image_task_form_fields(const ImageTaskFields& fields, FormOrder order) {
    std::vector<net::MultipartPart> parts;
    if (order == FormOrder::PromptFirst) {
        parts.push_back(text_part("prompt", fields.prompt));
        parts.push_back(text_part("model", fields.model));
    } else {
        parts.push_back(text_part("model", fields.model));
        parts.push_back(text_part("prompt", fields.prompt));
    }
    parts.push_back(text_part("response_format", fields.response_format));
    // Points into fields, which outlives the loop, and fixes the order in which the optional parts
    // are sent.
    const std::pair<const char*, const std::optional<std::string>*> optional_fields[] = {
        {"size", &fields.size},
        {"image_size", &fields.image_size},
        {"aspect_ratio", &fields.aspect_ratio},
        {"quality", &fields.quality},
    };
    for (const auto& [name, value] : optional_fields)
        if (*value) parts.push_back(text_part(name, **value));
    return parts;
}

}  // namespace quorvane::ai::async_image
