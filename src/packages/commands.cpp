/*
 * Binds command names to small lambdas that hand their arguments to this namespace's package
 * functions and return the results unchanged. Registration runs none of that work: each lambda's
 * body runs only when its command is invoked. No state is captured, so everything a handler needs
 * comes from its parameters or from the embedded archive.
 */
#include "packages/commands.hpp"

#include "ipc/registry.hpp"
#include "packages/pipeline_manifest.hpp"
#include "packages/pipeline_manifest_codec.hpp"
#include "packages/script_package_scan.hpp"
#include "packages/script_package_scan_codec.hpp"
#include "packages/script_project_package.hpp"
#include "packages/script_project_records_codec.hpp"
#include "packages/style_package.hpp"
#include "packages/style_package_records_codec.hpp"

namespace quorvane::packages {

void register_package_commands(ipc::CommandRegistry& registry) {
    // The archive is asked for inside the handler, so registering the command does not touch it.
    // The unnamed app handle is accepted but unused.
    registry.add("get_quorvane_pipeline_manifest", [](const shell::AppHandle&, std::optional<std::string> profile_id) {
        return get_pipeline_manifest(init_embedded_pipeline_archive(), profile_id);
    });
    registry.add("read_quorvane_pipeline_resource",
                 [](const shell::AppHandle&, std::string resource_id, std::optional<std::string> profile_id) {
                     // Goes through the same archive call as the manifest command, so neither
                     // handler depends on the other having run first.
                     return read_pipeline_resource(init_embedded_pipeline_archive(), resource_id, profile_id);
                 });
    registry.add("scan_quorvane_script_package", [](std::string root_path) { return scan_script_package(root_path); });

    registry.add("export_style_template_package",
                 [](ExportStyleTemplatePackagePayload payload) { return export_style_template_package(payload); });
    // The style and project imports pass the app handle on, while the exports work from their
    // payload alone.
    registry.add("import_style_template_package", [](const shell::AppHandle& app, std::string package_path) {
        return import_style_template_package(app, package_path);
    });
    registry.add("export_mj_style_code_package",
                 [](ExportMjStyleCodePackagePayload payload) { return export_mj_style_code_package(payload); });
    registry.add("import_mj_style_code_package", [](const shell::AppHandle& app, std::string package_path) {
        return import_mj_style_code_package(app, package_path);
    });
    registry.add("export_script_project_package",
                 [](ExportScriptProjectPackagePayload payload) { return export_script_project_package(payload); });
    // Takes only the path, with no app handle, unlike the import below.
    registry.add("preview_script_project_package",
                 [](std::string package_path) { return preview_script_project_package(package_path); });
    registry.add("import_script_project_package", [](const shell::AppHandle& app, std::string package_path) {
        return import_script_project_package(app, package_path);
    });
}

}  // namespace quorvane::packages
