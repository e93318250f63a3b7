/*
 * Binds four command names to the queue functions, each through a small lambda whose parameter
 * types state the arguments the command takes.
 */
#include "video/jimeng_queue/commands.hpp"

#include "ipc/registry.hpp"
#include "shell/shell.hpp"
#include "video/jimeng_queue/jimeng_queue.hpp"

namespace quorvane::video::jimeng_queue {

void register_jimeng_queue_commands(ipc::CommandRegistry& registry) {
    // The name strings are what callers use, so changing one breaks them. The record comes by
    // value and is moved on, because the upsert rewrites its payload before storing it.
    registry.add("upsert_jimeng_video_queue_job", [](const shell::AppHandle& app, JimengVideoQueueJobRecord record) {
        return upsert_jimeng_video_queue_job(app, std::move(record));
    });
    registry.add("list_jimeng_video_queue_jobs", [](const shell::AppHandle& app, std::string project_id) {
        return list_jimeng_video_queue_jobs(app, project_id);
    });
    registry.add("list_all_jimeng_video_queue_jobs",
                 [](const shell::AppHandle& app) { return list_all_jimeng_video_queue_jobs(app); });
    registry.add("delete_jimeng_video_queue_job", [](const shell::AppHandle& app, std::string job_id) {
        return delete_jimeng_video_queue_job(app, job_id);
    });
}

}  // namespace quorvane::video::jimeng_queue
