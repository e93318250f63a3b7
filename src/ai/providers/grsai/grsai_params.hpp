#pragma once
// Which grsai route a model belongs to and what a gpt-image request carries:
// its upstream model name, quality and "aspectRatio" (a ratio word, "auto" or
// a pixel size worked out from the size tier). Pure functions.
#include <string>
#include <string_view>

#include "ai/provider.hpp"

namespace quorvane::ai::grsai {

// False for the nano-banana family (any letter case), true otherwise.
bool is_grsai_gpt_image_model(std::string_view model);
// Lower case; "gpt-image-2", "gpt-image-2-vip" and "" become "gpt-image-2-vip".
std::string normalize_grsai_gpt_image_model(std::string_view model);
std::string resolve_grsai_gpt_image_quality(const GenerateRequestDto& request);
// Trimmed; ratios beyond 1:3 and 3:1 brought to them.
std::string normalize_grsai_aspect_ratio(std::string_view ratio);
std::string resolve_grsai_gpt_image_aspect_ratio(const GenerateRequestDto& request);

}  // namespace quorvane::ai::grsai
