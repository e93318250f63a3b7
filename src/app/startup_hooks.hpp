#pragma once
// Steps of start-up and exit that belong to higher subsystems. Each owner
// sets its hook in install_startup_hooks (app/command_wiring.cpp); an unset hook is
// skipped.
#include <chrono>
#include <expected>
#include <functional>
#include <string>

#include "base/result.hpp"
#include "shell/shell.hpp"

namespace quorvane::app {

struct StartupHooks {
    // Adopts a legacy storage root at start-up (storage).
    std::function<base::Status(const shell::AppHandle&)> recover_storage_on_startup;
    // Adds the storage roots to the asset-protocol scope (storage).
    std::function<base::Status(const shell::AppHandle&)> allow_storage_root_in_asset_scope;
    // Clears what killed downloads left behind (video results, media tools);
    // never fails.
    std::function<void(const shell::AppHandle&)> clear_leftovers_on_startup;
    // Starts putting back what killed runtime package installations left,
    // beside the calls; the calls that depend on it wait for it. Run before
    // the first answer; never fails.
    std::function<void(const shell::AppHandle&)> start_runtime_package_recovery;
    // Stops every running extension runtime before the process ends; never fails.
    std::function<void()> shutdown_extension_runtimes_on_exit;
    // Starts polling the image jobs that run at their services (generation);
    // only a session that lives on (stdio, HTTP) runs it.
    std::function<void(const shell::AppHandle&)> start_job_polling;
    // At a stop: the image jobs still waiting to be sent end unsent, and the
    // paid requests on their way are waited for until the deadline, so that
    // their answers are stored (generation); never fails.
    std::function<void(const shell::AppHandle&, std::chrono::steady_clock::time_point)> finish_job_submissions_on_stop;
};

void install_startup_hooks(StartupHooks& hooks);

// Runs the storage hooks of a start: the recovery, then the release of the
// storage root it held, the asset scope and the clearing of leftovers. A
// failure, or a throw, of the first two is logged and the rest go on.
void run_storage_startup_hooks(const StartupHooks& hooks, const shell::AppHandle& handle);

}  // namespace quorvane::app
