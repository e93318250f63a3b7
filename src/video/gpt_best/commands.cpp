/*
 * Binds the create, query, download and cancel commands to their handlers. The first three carry
 * the time limits with them, while cancel reaches a running request through the shared video
 * request registry by its id.
 */
#include "video/gpt_best/commands.hpp"

#include "ipc/registry.hpp"
#include "shell/shell.hpp"
#include "video/gpt_best/gpt_best_video.hpp"

namespace quorvane::video::gpt_best {

void register_gpt_best_commands(ipc::CommandRegistry& registry) {
    register_gpt_best_commands(registry, GptBestVideoLimits{});
}

void register_gpt_best_commands(ipc::CommandRegistry& registry, GptBestVideoLimits limits) {
    // The limits are captured by value because the handlers outlive this call; a reference to the
    // parameter would dangle.
    registry.add("create_gpt_best_video_task", [limits](CreateGptBestVideoTaskPayload payload) {
        return create_gpt_best_video_task(payload, limits);
    });
    registry.add("get_gpt_best_video_task",
                 [limits](GetGptBestVideoTaskPayload payload) { return get_gpt_best_video_task(payload, limits); });
    registry.add("download_gpt_best_video_content",
                 [limits](const shell::AppHandle& app, DownloadGptBestVideoContentPayload payload) {
                     return download_gpt_best_video_content(app, payload, limits);
                 });
    // Synchronous: it only marks the registry, never waits on a run.
    registry.add("cancel_gpt_best_video_request",
                 [](std::string request_id) { return video_request_registry().cancel(request_id); });
}

}  // namespace quorvane::video::gpt_best
