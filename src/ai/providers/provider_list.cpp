// The composition root: every provider in the order the registries build
// them, and the gateway rules text streaming reads. A provider joins by
// filling its slot's factory with its constructor (include its header here);
// an empty slot is skipped until that provider exists.
#include "ai/providers/provider_list.hpp"

#include <array>

#include "ai/providers/alibaba/alibaba_provider.hpp"
#include "ai/providers/bltcy/bltcy_provider.hpp"
#include "ai/providers/coding/coding_provider.hpp"
#include "ai/providers/comfly/comfly_provider.hpp"
#include "ai/providers/compatible/compatible_provider.hpp"
#include "ai/providers/deepseek/deepseek_provider.hpp"
#include "ai/providers/fal/fal_provider.hpp"
#include "ai/providers/grsai/grsai_provider.hpp"
#include "ai/providers/kie/kie_provider.hpp"
#include "ai/providers/newapi/provider.hpp"
#include "ai/providers/newapi/text_stream_gateway.hpp"
#include "ai/providers/ppio/ppio_provider.hpp"
#include "ai/providers/runninghub/runninghub_provider.hpp"
#include "ai/providers/volcengine/volcengine_provider.hpp"
#include "ai/providers/zhenzhen/zhenzhen_provider.hpp"

namespace quorvane::ai {

namespace {

using ProviderFactory = std::shared_ptr<AiProvider> (*)();

struct ProviderSlot {
    std::string_view id;
    ProviderFactory make;
};

constexpr std::array<ProviderSlot, 17> kProviderSlots{{
    {"ppio", ppio::new_ppio_provider},
    {"grsai", grsai::new_grsai_provider},
    {"kie", kie::new_kie_provider},
    {"fal", fal::new_fal_provider},
    {"alibaba", alibaba::new_alibaba_provider},
    {"bltcy", bltcy::new_bltcy_provider},
    {"compatible", compatible::new_compatible_provider},
    {"coding", coding::new_coding_provider},
    {"deepseek", deepseek::new_deepseek_provider},
    {"newapi", [] { return newapi::new_newapi_provider("newapi"); }},
    {"newapi2", [] { return newapi::new_newapi_provider("newapi2"); }},
    {"newapi2-high", [] { return newapi::new_newapi_provider("newapi2-high"); }},
    {"mirevo", [] { return newapi::new_newapi_provider("mirevo"); }},
    {"zhenzhen", zhenzhen::new_zhenzhen_provider},
    {"comfly", comfly::new_comfly_provider},
    {"volcengine", volcengine::new_volcengine_provider},
    {"runninghub", runninghub::new_runninghub_provider},
}};
static_assert(kProviderSlots.front().id == kDefaultProviderId);

// Installed while the program starts: whatever builds a registry links this
// file, and every stream starts after that.
[[maybe_unused]] const bool gateway_installed =
    (install_text_stream_gateway(newapi::newapi_text_stream_gateway()), true);

}  // namespace

std::vector<std::shared_ptr<AiProvider>> build_provider_list() {
    std::vector<std::shared_ptr<AiProvider>> providers;
    for (const ProviderSlot& slot : kProviderSlots)
        if (slot.make != nullptr) providers.push_back(slot.make());
    return providers;
}

std::shared_ptr<AiProvider> build_provider(std::string_view id) {
    for (const ProviderSlot& slot : kProviderSlots)
        if (slot.id == id && slot.make != nullptr) return slot.make();
    return nullptr;
}

// Built once on first use (callers arriving meanwhile wait); read without a lock afterwards.
AiProviderRegistry& image_provider_registry() {
    static AiProviderRegistry registry(build_provider_list());
    return registry;
}

AiProviderRegistry& text_provider_registry() {
    static AiProviderRegistry registry(build_provider_list(), build_provider);
    return registry;
}

}  // namespace quorvane::ai
