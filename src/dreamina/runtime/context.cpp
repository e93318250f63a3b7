/*
 * Binds the Dreamina operations to the running application. from_app fills a context with lookups
 * that ask the application handle or the process environment at the time they are called, while
 * the list of bash candidates is worked out once, when the context is built. The folder test and
 * the pause defined here are the defaults a context starts with.
 */
#include "dreamina/runtime/context.hpp"

#include <cstdlib>

#include "file/file_system.hpp"
#include "net/shutdown_token.hpp"
#include "runtime_packages/layout.hpp"
#include "shell/shell.hpp"

namespace quorvane::dreamina {

bool is_existing_folder(const std::filesystem::path& path) {
    std::error_code error;
    return file::is_directory(path, error);
}

void pause_unless_shutting_down(std::chrono::milliseconds duration) {
    (void)net::process_shutdown_token().wait_for(duration);
}

std::vector<std::filesystem::path> system_bash_candidates_from(const std::optional<std::string>& variable) {
    if (!variable) return {"/usr/bin/bash", "/bin/bash"};
    std::vector<std::filesystem::path> candidates;
    std::string_view rest = *variable;
    // Empty entries are skipped, so "/a::/b:" gives "/a" and "/b", and an empty value gives no
    // candidates at all.
    while (!rest.empty()) {
        const std::size_t colon = rest.find(':');
        const std::string_view entry = rest.substr(0, colon);
        if (!entry.empty()) candidates.emplace_back(std::string(entry));
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return candidates;
}

DreaminaContext DreaminaContext::from_app(const shell::AppHandle& app) {
    auto environment = [](std::string_view name) -> std::optional<std::string> {
        // getenv needs a terminated string, which a string_view does not promise, hence the copy.
        const char* value = std::getenv(std::string(name).c_str());
        if (value == nullptr) return std::nullopt;
        return std::string(value);
    };
    DreaminaContext context;
    // Each lookup holds its own copy of the handle, so the context does not depend on the caller's
    // reference staying alive.
    context.app_data_dir = [app] { return app.paths().app_data_dir(); };
    context.resource_dir = [app] { return app.paths().resource_dir(); };
    context.executable_path = [app] { return app.paths().executable_path(); };
    context.environment = environment;
    context.runtime_package_dir = [app](std::string_view id) {
        return runtime_packages::runtime_package_current_dir(app, id);
    };
    context.system_bash_candidates = system_bash_candidates_from(environment(kSystemBashVariable));
    return context;
}

}  // namespace quorvane::dreamina
