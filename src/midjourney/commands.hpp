#pragma once
// The four Midjourney commands: imagine, action, modal and the task query.
#include <cstddef>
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
// The data URLs one task query answers with hold at most this much text in
// all; provider images past it keep their URLs.
inline constexpr std::size_t kMaxInlinedImageText = std::size_t{256} << 20;

[[nodiscard]] base::Result<std::vector<MidjourneyTask>> query_midjourney_tasks(
    const QueryMidjourneyTasksPayload& payload, std::size_t inline_budget = kMaxInlinedImageText);

void register_midjourney_commands(ipc::CommandRegistry& registry);

}  // namespace quorvane::midjourney
