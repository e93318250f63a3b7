#pragma once
// The four Midjourney commands: imagine, action, modal and the task query.
#include <vector>

#include "base/result.hpp"
#include "midjourney/payloads.hpp"
#include "midjourney/responses.hpp"
#include "midjourney/task.hpp"

namespace quorvane::ipc {
class CommandRegistry;
}

namespace quorvane::midjourney {

[[nodiscard]] base::Result<MidjourneyImagineResult> submit_midjourney_imagine(
    const SubmitMidjourneyImaginePayload& payload);
[[nodiscard]] base::Result<MidjourneySubmitResult> submit_midjourney_action(
    const SubmitMidjourneyActionPayload& payload);
[[nodiscard]] base::Result<MidjourneySubmitResult> submit_midjourney_modal(const SubmitMidjourneyModalPayload& payload);
[[nodiscard]] base::Result<std::vector<MidjourneyTask>> query_midjourney_tasks(
    const QueryMidjourneyTasksPayload& payload);

void register_midjourney_commands(ipc::CommandRegistry& registry);

}  // namespace quorvane::midjourney
