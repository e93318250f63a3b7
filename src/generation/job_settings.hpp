#pragma once
// What the image job commands work with: the provider registry they look
// providers up in and their time limits. The application uses the defaults;
// tests put a registry of fakes and short limits in their place.
#include <chrono>
#include <functional>

#include "ai/providers/provider_list.hpp"

namespace quorvane::generation {

struct GenerationJobSettings {
    std::function<ai::AiProviderRegistry&()> providers = &ai::image_provider_registry;
    // Storing all reference images of one background job.
    std::chrono::milliseconds reference_preparation_timeout{90'000};
    // One provider poll inside a status query.
    std::chrono::milliseconds provider_poll_limit{30'000};
};

}  // namespace quorvane::generation
