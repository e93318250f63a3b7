/*
 * Binds the command names the page calls to the functions that do the work. Each handler builds a
 * DreaminaContext from the app handle for that one call and passes the payload through, so nothing
 * is kept here between calls. For images the commands form a path: submit returns task ids at
 * once, generate submits and then waits for the files, and query looks up ids from an earlier
 * submission. The included codec headers supply the JSON forms of the payloads and answers.
 */
#include "dreamina/commands.hpp"

#include "dreamina/commands_codec.hpp"
#include "dreamina/generation/generation_codec.hpp"
#include "dreamina/generation/results.hpp"
#include "dreamina/generation/submit_cache.hpp"
#include "dreamina/generation/videos.hpp"
#include "dreamina/login/login.hpp"
#include "dreamina/login/logout.hpp"
#include "dreamina/login/readiness.hpp"
#include "dreamina/runtime/context.hpp"
#include "dreamina/runtime/update_check.hpp"
#include "dreamina/setup/setup_commands.hpp"
#include "shell/shell.hpp"

namespace quorvane::dreamina {

// The name strings are the contract with the page: a name changed here alone leaves its caller
// without a command.
void register_dreamina_commands(ipc::CommandRegistry& registry) {
    registry.add("check_dreamina_cli_status",
                 [](const shell::AppHandle& app) { return check_dreamina_cli_status(DreaminaContext::from_app(app)); });
    // The return type is spelled out because the error path and the final return yield different
    // types, which a lambda could not deduce on its own.
    registry.add("submit_jimeng_dreamina_images",
                 [](const shell::AppHandle& app,
                    GenerateJimengDreaminaImagesPayload payload) -> base::Result<SubmitJimengDreaminaImagesResponse> {
                     ASSIGN_OR_RETURN(auto submission,
                                      submit_dreamina_image_tasks(DreaminaContext::from_app(app), payload));
                     // Only the ids leave; the submission's workspace and task list are dropped,
                     // so later questions about these tasks have to come through the query
                     // command.
                     return SubmitJimengDreaminaImagesResponse{std::move(submission.submit_ids)};
                 });
    // Holds its call until each task has finished or failed, or the deadline passes.
    registry.add("generate_jimeng_dreamina_images",
                 [](const shell::AppHandle& app, GenerateJimengDreaminaImagesPayload payload) {
                     return generate_jimeng_dreamina_images(DreaminaContext::from_app(app), payload);
                 });
    // Asks once per id and does not wait; the page calls again for ids still pending.
    registry.add("query_jimeng_dreamina_image_results",
                 [](const shell::AppHandle& app, QueryJimengDreaminaImageResultsPayload payload) {
                     return query_jimeng_dreamina_image_results(DreaminaContext::from_app(app), payload);
                 });
    // One video request yields a single id, where an image request yields a list.
    registry.add("submit_jimeng_dreamina_videos",
                 [](const shell::AppHandle& app,
                    GenerateJimengDreaminaVideosPayload payload) -> base::Result<SubmitJimengDreaminaVideosResponse> {
                     ASSIGN_OR_RETURN(auto submission,
                                      submit_dreamina_video_task(DreaminaContext::from_app(app), payload));
                     return SubmitJimengDreaminaVideosResponse{std::move(submission.submit_id)};
                 });
    registry.add("generate_jimeng_dreamina_videos",
                 [](const shell::AppHandle& app, GenerateJimengDreaminaVideosPayload payload) {
                     return generate_jimeng_dreamina_videos(DreaminaContext::from_app(app), payload);
                 });
    registry.add("query_jimeng_dreamina_video_result",
                 [](const shell::AppHandle& app, QueryJimengDreaminaVideoResultPayload payload) {
                     return query_jimeng_dreamina_video_result(DreaminaContext::from_app(app), payload);
                 });
    registry.add("resolve_jimeng_dreamina_video_submit_id_cache",
                 [](const shell::AppHandle& app, ResolveJimengDreaminaVideoSubmitIdCachePayload payload) {
                     return resolve_jimeng_dreamina_video_submit_id_cache(DreaminaContext::from_app(app), payload);
                 });
    registry.add("check_dreamina_cli_update",
                 [](const shell::AppHandle& app) { return check_dreamina_cli_update(DreaminaContext::from_app(app)); });
    registry.add("open_dreamina_login_terminal", [](const shell::AppHandle& app) {
        return open_dreamina_login_terminal(DreaminaContext::from_app(app));
    });
    registry.add("logout_dreamina_cli",
                 [](const shell::AppHandle& app) { return logout_dreamina_cli(DreaminaContext::from_app(app)); });
    register_dreamina_setup_commands(registry);
}

}  // namespace quorvane::dreamina
