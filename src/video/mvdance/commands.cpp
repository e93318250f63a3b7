/*
 * Binds the names of the video-task and reference-media commands to the functions that answer
 * them. Each handler hands its decoded arguments to one function and returns that function's
 * result unchanged, so the rules and error texts live there and not here. Submission, query,
 * linking and result download go through run_blocking_off_fiber; the other handlers call their
 * function directly. The import options are the one setting that passes through registration, and
 * only the begin handler uses them.
 */
#include "video/mvdance/commands.hpp"

#include "base/worker_pool.hpp"
#include "ipc/registry.hpp"
#include "shell/shell.hpp"
#include "video/mvdance/catalog/model_list_command.hpp"
#include "video/mvdance/media/media_import.hpp"
#include "video/mvdance/media/media_input.hpp"
#include "video/mvdance/tasks/result_download.hpp"
#include "video/mvdance/tasks/submission.hpp"
#include "video/mvdance/tasks/task_query.hpp"
#include "video/mvdance/tasks/task_record_commands.hpp"

namespace quorvane::video::mvdance {

void register_mvdance_commands(ipc::CommandRegistry& registry, MvdanceImportOptions import_options) {
    // A task's service exchanges are interleaved with reads and writes of
    // its row in projects.db: on the network lane's fibers the whole command
    // runs where it may block, the fiber yielding meanwhile.
    registry.add("list_mvdance_models", [](ListMvdanceModelsPayload payload) -> MvdanceResult<MvdanceModelList> {
        return list_mvdance_models(payload);
    });
    // The inner lambda borrows app and payload by reference. That holds because
    // run_blocking_off_fiber hands back the command's result, so this frame is still alive while
    // the work runs; a variant that returned early would need copies.
    registry.add("submit_mvdance_video", [](const shell::AppHandle& app, SubmitMvdanceVideoPayload payload) {
        return base::run_blocking_off_fiber([&] { return submit_mvdance_video_command(app, payload); });
    });
    registry.add("query_mvdance_task", [](const shell::AppHandle& app, TaskCredentialsPayload payload) {
        return base::run_blocking_off_fiber([&] { return query_mvdance_task_command(app, payload); });
    });
    registry.add("link_mvdance_task", [](const shell::AppHandle& app, LinkMvdanceTaskPayload payload) {
        return base::run_blocking_off_fiber([&] { return link_mvdance_task_command(app, payload); });
    });
    registry.add("download_mvdance_result", [](const shell::AppHandle& app, TaskCredentialsPayload payload) {
        return base::run_blocking_off_fiber([&] { return download_mvdance_result_command(app, payload); });
    });
    registry.add("get_mvdance_task", [](const shell::AppHandle& app, TaskIdPayload payload) {
        return load_mvdance_task_view(app, payload);
    });
    registry.add("list_mvdance_tasks", [](const shell::AppHandle& app, ListMvdanceTasksPayload payload) {
        return list_mvdance_task_summaries(app, payload);
    });
    registry.add("pause_mvdance_task", [](const shell::AppHandle& app, TaskIdPayload payload) {
        return pause_mvdance_task_command(app, payload);
    });
    registry.add("close_mvdance_unknown", [](const shell::AppHandle& app, CloseMvdanceUnknownPayload payload) {
        return close_mvdance_unknown_command(app, payload);
    });
    registry.add("bind_mvdance_result_node", [](const shell::AppHandle& app, BindMvdanceResultNodePayload payload) {
        return bind_mvdance_result_node_command(app, payload);
    });
    registry.add("mark_mvdance_history_registered", [](const shell::AppHandle& app, TaskIdPayload payload) {
        return mark_mvdance_history_registered_command(app, payload);
    });
    registry.add("prepare_mvdance_media", [](const shell::AppHandle& app, PrepareMvdanceMediaPayload payload) {
        return prepare_mvdance_media_inputs(app, payload);
    });
    // The options are copied into the handler because it runs long after register_mvdance_commands
    // has returned and its parameter is gone.
    registry.add("begin_mvdance_media_import",
                 [import_options](const shell::AppHandle& app, BeginMvdanceMediaImportPayload payload) {
                     return begin_mvdance_media_import_session(app, payload, import_options);
                 });
    registry.add("append_mvdance_media_import", [](const shell::AppHandle& app, std::string import_id,
                                                   std::uint64_t offset, std::vector<std::uint8_t> bytes) {
        // The handler owns the chunk and lends it as a span for this call only, so the callee must
        // write or copy the bytes before it returns.
        return append_mvdance_media_chunk(app, import_id, offset, bytes);
    });
    registry.add("finish_mvdance_media_import", [](const shell::AppHandle& app, std::string import_id) {
        return finish_mvdance_media_import(app, import_id);
    });
    // Only the window label is passed on, so a cancel does not recheck the project storage and can
    // still abandon an import whose storage check would now refuse an append or a finish.
    registry.add("cancel_mvdance_media_import", [](const shell::AppHandle& app, std::string import_id) {
        return cancel_mvdance_media_import_session(app.window_label(), import_id);
    });
}

}  // namespace quorvane::video::mvdance
