/*
 * Turns one generate request into either a finished chat answer or the id of a queued image task.
 * Submission settles the model name, lets the shared route choice decide between chat, edit and
 * generation, and hands the work to the functions of comfly_tasks, passing itself as the base
 * provider. Polling and waiting pass on the task id in the same way. The class adds no fields of
 * its own, so that id is what ties a later poll to its submission.
 */
#include "ai/providers/comfly/comfly_provider.hpp"

#include <algorithm>
#include <array>

#include "ai/compatible_config.hpp"
#include "ai/providers/async_image/image_task_request.hpp"
#include "ai/providers/comfly/comfly_tasks.hpp"
#include "ai/providers/kit/exchange.hpp"
#include "log/log.hpp"
#include "net/service_origins.hpp"

namespace quorvane::ai::comfly {

namespace {
constexpr std::array<std::string_view, 3> kModelIds{"comfly/nano-banana-pro", "comfly/gemini-3.1-flash-image-preview",
                                                    "comfly/gpt-image-2"};
// Names accepted without a prefix, matched whole and case-sensitively. They are the kModelIds
// entries minus "comfly/", so a new model belongs in both arrays.
constexpr std::array<std::string_view, 3> kBareModelIds{"nano-banana-pro", "gemini-3.1-flash-image-preview",
                                                        "gpt-image-2"};
}  // namespace

std::string resolve_comfly_model(std::string_view model) {
    std::string stripped = strip_model_provider_prefix(model);
    return stripped.empty() ? std::string("nano-banana-pro") : stripped;
}

ComflyProvider::ComflyProvider(const kit::Sleeper& sleeper)
    : ImageTaskProvider(std::string(net::service_origin::comfly.origin), kit::provider_client_or_default(), sleeper) {}

// The prefix alone is enough: "comfly/foo" is accepted though it is not listed, while a bare "foo"
// is not.
bool ComflyProvider::supports_model(std::string_view model) const {
    return model.starts_with("comfly/") || std::ranges::find(kBareModelIds, model) != kBareModelIds.end();
}

std::vector<std::string> ComflyProvider::list_models() const {
    return {kModelIds.begin(), kModelIds.end()};
}

// The metadata is ignored, because the status URL is built from the task id alone.
Result<ResumableTaskPoll> ComflyProvider::poll_resumable_task(std::string task_id, std::optional<codec::Json>,
                                                              net::CancelToken cancel) const {
    return poll_comfly_task(*this, task_id, cancel);
}

Result<ResumableTaskSubmission> ComflyProvider::submit_resumable_task(GenerateRequestDto request) const {
    const std::string model = resolve_comfly_model(request.model);
    const async_image::ImageRoute route = async_image::choose_image_route(request);
    // Chat is answered within this call, so the job is complete at once and there is no task to
    // poll.
    if (route == async_image::ImageRoute::Chat) {
        auto text = run_comfly_chat(*this, request, model);
        RETURN_IF_ERROR(text);
        return ResumableTaskSubmission::completed(std::move(*text));
    }
    const bool has_images = route == async_image::ImageRoute::Edit;
    log::info(kComflyLogTarget, "[Comfly Request] model: {}, size: {}, aspect_ratio: {}, has_images: {}", model,
              request.size, request.aspect_ratio, has_images);
    auto task_id = submit_comfly_image_task(*this, request, model, has_images);
    RETURN_IF_ERROR(task_id);
    return ResumableTaskSubmission::submitted(std::move(*task_id));
}

Result<std::string> ComflyProvider::wait_for_task(std::string_view task_id) const {
    return wait_for_comfly_task(*this, task_id);
}

std::shared_ptr<AiProvider> new_comfly_provider() {
    return std::make_shared<ComflyProvider>();
}

}  // namespace quorvane::ai::comfly
