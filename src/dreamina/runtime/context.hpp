#pragma once
// What every Dreamina operation asks of the world outside it: the shell's
// folders, the environment, the runtime packages and where an installed bash
// may lie. Commands build it from the application handle; tests build it over
// temporary folders with an environment of their own.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "dreamina/login/process_table.hpp"

namespace quorvane::shell {
class AppHandle;
}

namespace quorvane::dreamina {

// Colon-separated bash paths that replace the machine's own (/usr/bin/bash,
// then /bin/bash); set but empty means none.
inline constexpr std::string_view kSystemBashVariable = "QUORVANE_DREAMINA_SYSTEM_BASH";

bool is_existing_folder(const std::filesystem::path& path);
// Sleeps, waking early when the application shuts down.
void pause_unless_shutting_down(std::chrono::milliseconds duration);

struct DreaminaContext {
    using PathLookup = std::function<base::Result<std::filesystem::path>()>;

    PathLookup app_data_dir;
    PathLookup resource_dir;
    PathLookup executable_path;
    // An environment variable's value; none when unset.
    std::function<std::optional<std::string>(std::string_view name)> environment;
    // The active folder of a runtime package ("<app data>/runtime-packages/<id>/current").
    std::function<base::Result<std::filesystem::path>(std::string_view id)> runtime_package_dir;
    // The installed bash paths tried after the two under ProgramFiles.
    std::vector<std::filesystem::path> system_bash_candidates;
    // Whether a folder exists (the tool's search path lists only those).
    std::function<bool(const std::filesystem::path&)> is_folder = is_existing_folder;
    // The clock and the pause of the result waits; tests run them at once.
    std::function<std::chrono::steady_clock::time_point()> now = std::chrono::steady_clock::now;
    std::function<void(std::chrono::milliseconds)> sleep = pause_unless_shutting_down;
    // The processes the login clean-up and the callback port check look at.
    std::shared_ptr<const ProcessTable> processes = system_process_table();

    // The real shell and process environment.
    static DreaminaContext from_app(const shell::AppHandle& app);
};

// The installed bash candidates for a value of kSystemBashVariable (none
// given: the Debian locations).
std::vector<std::filesystem::path> system_bash_candidates_from(const std::optional<std::string>& variable);

}  // namespace quorvane::dreamina
