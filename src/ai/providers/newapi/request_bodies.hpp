#pragma once
// The JSON bodies of images-generations and Responses requests built from an
// image request profile, and the prompt texts the image requests send.
// Bodies are generic JSON objects: their keys are written in byte order.
#include <string>
#include <string_view>
#include <vector>

#include "ai/provider.hpp"
#include "ai/providers/newapi/request_profile.hpp"

namespace quorvane::ai::newapi {

codec::Json build_images_generation_body(const GenerateRequestDto& request, const ImageRequestProfile& profile);
codec::Json build_responses_body(std::string_view model, std::vector<codec::Json> content_parts);
codec::Json build_responses_image_body(const ImageRequestProfile& profile, std::vector<codec::Json> content_parts);

// For the gpt-image-2 family with an aspect ratio: the prompt followed by the
// strict canvas sentences; otherwise the prompt unchanged.
std::string build_image_prompt(std::string_view aspect_ratio, const ImageRequestProfile& profile,
                               std::string_view prompt);
// The trimmed prompt, with " [size: ..., aspect ratio: ...]" when asked for.
std::string build_prompt_with_size_hints(const GenerateRequestDto& request, bool with_size_hints);

}  // namespace quorvane::ai::newapi
