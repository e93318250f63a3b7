/*
 * Binds command names to the package and runtime functions through lambdas that capture nothing,
 * so no state is kept here between calls. Folder arguments arrive as plain text and are resolved
 * or handed on in that form.
 */
#include "extensions/commands.hpp"

#include <filesystem>
#include <system_error>

#include "extensions/manifest.hpp"
#include "extensions/package_folders.hpp"
#include "extensions/run.hpp"
#include "extensions/runtime_lifecycle.hpp"
#include "file/file_system.hpp"

namespace quorvane::extensions {

void register_extension_commands(ipc::CommandRegistry& registry) {
    // The loader expects a folder that was already validated, so the text is resolved first and a
    // failure there returns before the manifest is read.
    registry.add("read_extension_package", [](std::string folder_path) -> base::Result<ExtensionPackageManifest> {
        ASSIGN_OR_RETURN(const std::filesystem::path folder, resolve_extension_folder(folder_path));
        return load_extension_manifest(folder);
    });
    registry.add("list_local_extension_packages", []() -> std::vector<std::string> {
        std::error_code ec;
        const std::filesystem::path working_folder = file::current_path(ec);
        // Without a working folder there is nothing to search: the caller gets an empty list, not
        // an error.
        if (ec) return {};
        return list_local_extension_packages(working_folder);
    });
    registry.add("run_extension_command",
                 [](std::string folder_path, std::string command, std::optional<codec::Json> payload) {
                     return start_extension_command(folder_path, command, payload);
                 });
    registry.add("start_extension_runtime",
                 [](std::string folder_path) { return start_extension_runtime(folder_path, RuntimeTimings{}); });
    registry.add("stop_extension_runtime",
                 [](std::string folder_path) { return stop_extension_runtime(folder_path, RuntimeTimings{}); });
    registry.add("get_extension_runtime_status",
                 [](std::string folder_path) { return get_extension_runtime_status(folder_path); });
}

void shutdown_extension_runtimes_on_exit() {
    // The argument selects the overload that takes timings; without it this function would call
    // itself without end.
    shutdown_extension_runtimes_on_exit(RuntimeTimings{});
}

}  // namespace quorvane::extensions
