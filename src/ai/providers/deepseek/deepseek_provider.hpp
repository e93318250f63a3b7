#pragma once
// The "deepseek" provider: the DeepSeek chat models without an endpoint to
// configure. Each generation runs the compatible generation on this
// provider's own object (its own key), pointed at the DeepSeek origin.
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ai/provider.hpp"
#include "ai/providers/compatible/compatible_provider.hpp"

namespace quorvane::ai::deepseek {

// The request with the DeepSeek chat settings added under
// "compatible_config", or unchanged when the caller already gave settings.
Result<GenerateRequestDto> with_deepseek_settings(GenerateRequestDto request);

class DeepseekProvider final : public AiProvider {
public:
    explicit DeepseekProvider(const kit::Sleeper& sleeper = kit::shutdown_aware_sleeper());

    std::string_view id() const override { return "deepseek"; }
    bool supports_model(std::string_view model) const override;
    std::vector<std::string> list_models() const override { return {"deepseek-v4-flash", "deepseek-v4-pro"}; }
    Result<void> set_api_key(std::string key) const override;
    Result<std::string> generate(GenerateRequestDto request) const override;
    // The text commands' path: the answer read text-first.
    Result<TextGenerationOutcome> generate_with_completion_status(
        GenerateRequestDto request, std::optional<std::uint32_t> max_output_tokens) const override;

private:
    compatible::OpenAiStyleProvider state_;
};

std::shared_ptr<AiProvider> new_deepseek_provider();

}  // namespace quorvane::ai::deepseek
