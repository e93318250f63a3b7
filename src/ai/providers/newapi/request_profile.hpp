#pragma once
// What an image request sends for one model: the model name, and the size,
// aspect ratio, size tier, backend, quality and extra body its family takes.
#include <optional>
#include <string>
#include <string_view>

#include "ai/provider.hpp"

namespace quorvane::ai::newapi {

struct ImageRequestProfile {
    std::string model;
    std::optional<std::string> size;
    std::optional<std::string> aspect_ratio;
    std::optional<std::string> image_size;
    std::optional<std::string> image_backend;
    std::optional<std::string> quality;
    std::optional<codec::Json> extra_body;
};

// Decided by the configured request profile when there is one, else by
// `request_model`; refuses the size and quality combinations the strict
// families do not take (invalid request).
Result<ImageRequestProfile> resolve_image_request_profile(const GenerateRequestDto& request,
                                                          std::string_view request_model);

}  // namespace quorvane::ai::newapi
