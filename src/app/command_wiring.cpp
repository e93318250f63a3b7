// The one place that wires the subsystems into the application: each
// registers the operations of its commands, and the owners of start-up and
// exit steps set their hooks.
#include "app/app_commands.hpp"
#include "app/startup_hooks.hpp"
#include "assets/commands.hpp"
#include "dreamina/commands.hpp"
#include "editor_bridge/commands.hpp"
#include "extensions/commands.hpp"
#include "extensions/skills/skill_commands.hpp"
#include "generation/commands.hpp"
#include "generation/job_commands.hpp"
#include "generation/job_submission.hpp"
#include "history/commands.hpp"
#include "image/commands.hpp"
#include "midjourney/commands.hpp"
#include "net/network_commands.hpp"
#include "packages/commands.hpp"
#include "packages/script_project_package.hpp"
#include "project/commands.hpp"
#include "relocation/commands.hpp"
#include "relocation/startup_recovery.hpp"
#include "runtime_packages/commands.hpp"
#include "runtime_packages/installer.hpp"
#include "storage/commands.hpp"
#include "storage/config.hpp"
#include "storage/media.hpp"
#include "system/commands.hpp"
#include "system/media_commands.hpp"
#include "textgen/commands.hpp"
#include "video/gpt_best/commands.hpp"
#include "video/jimeng_queue/commands.hpp"
#include "video/mvdance/commands.hpp"
#include "video/mvdance/tasks/result_download.hpp"
#include "video/mvdance/tasks/task_store_schema.hpp"
#include "video/seedance/commands.hpp"

namespace quorvane::app {

// Every subsystem gets the same registry by reference and adds its own operations to it, so a
// subsystem left out of this list contributes none of its commands through here. No result is
// looked at: a registration that goes wrong has to make itself known inside its own call.
void register_all_commands(ipc::CommandRegistry& registry) {
    register_app_commands(registry);
    storage::register_storage_commands(registry);
    project::register_project_commands(registry);
    relocation::register_relocation_commands(registry);
    image::register_image_commands(registry);
    net::register_network_commands(registry);
    generation::register_generation_commands(registry);
    video::mvdance::register_mvdance_commands(registry);
    midjourney::register_midjourney_commands(registry);
    video::seedance::register_seedance_commands(registry);
    video::gpt_best::register_gpt_best_commands(registry);
    video::jimeng_queue::register_jimeng_queue_commands(registry);
    history::register_history_commands(registry);
    assets::register_assets_commands(registry);
    textgen::register_textgen_commands(registry);
    extensions::register_local_skill_commands(registry);
    system::register_system_commands(registry);
    editor_bridge::register_editor_bridge_commands(registry);
    extensions::register_extension_commands(registry);
    runtime_packages::register_runtime_package_commands(registry);
    packages::register_package_commands(registry);
    dreamina::register_dreamina_commands(registry);
}

// Works in two ways: the two calls at the top act at once and are not given `hooks`, while the
// rest only stores callables that run when the holder of `hooks` calls them. The first two must be
// in place before anything opens projects.db, or that open would go without their steps.
void install_startup_hooks(StartupHooks& hooks) {
    // Every open of projects.db ends with the video task tables.
    video::mvdance::install_video_task_schema();
    // ... and imports legacy projects and normalises stored media paths.
    relocation::install_project_database_steps();
    hooks.recover_storage_on_startup = relocation::recover_storage_root_at_startup;
    hooks.allow_storage_root_in_asset_scope = relocation::allow_storage_root_in_asset_scope;
    hooks.shutdown_extension_runtimes_on_exit = extensions::shutdown_extension_runtimes_on_exit;
    // The wrapper settles the call on the one argument `app`. A function assigned directly, as in
    // the three lines above, has to be callable with exactly what the hook passes, since a
    // function pointer carries no default arguments.
    hooks.start_job_polling = [](const shell::AppHandle& app) { generation::start_generation_job_polling(app); };
    // The deadline is a point on the steady clock, not a duration: time spent before this hook
    // runs already counts against it, and setting the wall clock does not move it. The outcome is
    // dropped on purpose, as the hook has nowhere to return it.
    hooks.finish_job_submissions_on_stop = [](const shell::AppHandle& app,
                                              std::chrono::steady_clock::time_point deadline) {
        (void)generation::stop_generation_job_submissions(app, deadline);
    };
    hooks.clear_leftovers_on_startup = [](const shell::AppHandle& app) {
        video::mvdance::clear_mvdance_result_leftovers_at_startup(app);
        // Only the two clean-ups inside need the storage root. When it cannot be resolved they are
        // skipped without a message, and the media tool clean-up below still runs.
        if (auto root = storage::resolve_storage_root(app)) {
            storage::clear_dead_media_temporaries(*root);
            packages::clear_dead_script_project_imports(*root);
        }
        system::clear_media_tool_leftovers(app);
    };
    hooks.start_runtime_package_recovery = [](const shell::AppHandle& app) {
        runtime_packages::start_runtime_package_recovery(app);
    };
}

}  // namespace quorvane::app
