#pragma once
// The "comfly" provider: an OpenAI-style image and chat service. A request
// with a size or a ratio becomes an image task (an edit with references, a
// generation without); any other is answered through chat completions. A
// job submits and follows the image task by its id; a one-shot generation
// polls it here until it yields an image.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ai/providers/async_image/image_task_provider.hpp"
#include "ai/providers/comfly/comfly_tasks.hpp"
#include "log/targets.hpp"

namespace quorvane::ai::comfly {

class ComflyProvider final : public async_image::ImageTaskProvider {
public:
    explicit ComflyProvider(const kit::Sleeper& sleeper = kit::shutdown_aware_sleeper());

    std::string_view id() const override { return "comfly"; }
    bool supports_model(std::string_view model) const override;
    std::vector<std::string> list_models() const override;
    Result<ResumableTaskSubmission> submit_resumable_task(GenerateRequestDto request) const override;
    Result<ResumableTaskPoll> poll_resumable_task(std::string task_id, std::optional<codec::Json> metadata,
                                                  net::CancelToken cancel = {}) const override;

protected:
    Result<std::string> wait_for_task(std::string_view task_id) const override;
};

// The model without its provider prefix; "nano-banana-pro" when that is empty.
std::string resolve_comfly_model(std::string_view model);

std::shared_ptr<AiProvider> new_comfly_provider();

}  // namespace quorvane::ai::comfly
