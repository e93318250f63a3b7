/*
 * Connects the video provider command names to the functions that do the work, for Seedance, GPT
 * Best Video and the Jimeng queue. The lambdas capture nothing and return the called function's
 * result unchanged, so errors pass straight through. Those that need the application take its
 * handle as their first parameter.
 */
#include "video_providers/commands.hpp"

#include "ipc/registry.hpp"
#include "shell/shell.hpp"
#include "video_providers/gpt_best_video.hpp"
#include "video_providers/jimeng_queue.hpp"
#include "video_providers/seedance.hpp"

namespace quorvane::video_providers {

// Only stores the handlers; no command runs here. The name strings are what callers use, so
// renaming one breaks them.
void register_video_provider_commands(ipc::CommandRegistry& registry) {
    // The runtime is built anew for each call, so no state is shared through this handler.
    registry.add("create_seedance_video_task", [](CreateSeedanceVideoTaskPayload payload) {
        return create_seedance_video_task(payload, SeedanceRuntime::real());
    });
    registry.add("get_seedance_video_task",
                 [](GetSeedanceVideoTaskPayload payload) { return get_seedance_video_task(payload); });
    registry.add("create_gpt_best_video_task",
                 [](CreateGptBestVideoTaskPayload payload) { return create_gpt_best_video_task(payload); });
    registry.add("get_gpt_best_video_task",
                 [](GetGptBestVideoTaskPayload payload) { return get_gpt_best_video_task(payload); });
    registry.add("download_gpt_best_video_content",
                 [](const shell::AppHandle& app, DownloadGptBestVideoContentPayload payload) {
                     return download_gpt_best_video_content(app, payload);
                 });
    // Synchronous: it only marks the registry, never waits on a run.
    registry.add("cancel_gpt_best_video_request",
                 [](std::string request_id) { return video_request_registry().cancel(request_id); });
    // The record is received by value and moved on, since the lambda has no further use for it.
    registry.add("upsert_jimeng_video_queue_job", [](const shell::AppHandle& app, JimengVideoQueueJobRecord record) {
        return upsert_jimeng_video_queue_job(app, std::move(record));
    });
    registry.add("list_jimeng_video_queue_jobs", [](const shell::AppHandle& app, std::string project_id) {
        return list_jimeng_video_queue_jobs(app, project_id);
    });
    // A command of its own, because the project id above is a plain string and cannot be left out
    // to mean all projects.
    registry.add("list_all_jimeng_video_queue_jobs",
                 [](const shell::AppHandle& app) { return list_all_jimeng_video_queue_jobs(app); });
    registry.add("delete_jimeng_video_queue_job", [](const shell::AppHandle& app, std::string job_id) {
        return delete_jimeng_video_queue_job(app, job_id);
    });
}

}  // namespace quorvane::video_providers
