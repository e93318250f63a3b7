#pragma once
// Which family an image model belongs to, and the configured request profile
// with which a request can name the family whatever its model is called.
#include <optional>
#include <string>
#include <string_view>

#include "ai/provider.hpp"

namespace quorvane::ai::newapi {

// The canonical model id of the request's "request_profile" (exact text), or none.
std::optional<std::string> configured_request_profile(const GenerateRequestDto& request);

bool is_gpt_image_2_model(std::string_view model);
bool is_grok_imagine_model(std::string_view model);
bool is_gemini_image_model(std::string_view model);

// The id without its size tier and aspect suffixes, lower-cased, for image
// models; any other id trimmed and in its own case.
std::string normalize_image_model_id(std::string_view model);

}  // namespace quorvane::ai::newapi
