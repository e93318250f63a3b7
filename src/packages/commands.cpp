#include "packages/commands.hpp"

#include "ipc/registry.hpp"
#include "packages/pipeline_manifest.hpp"
#include "packages/pipeline_manifest_codec.hpp"
#include "packages/script_package_scan.hpp"
#include "packages/script_package_scan_codec.hpp"

namespace quorvane::packages {

void register_package_commands(ipc::CommandRegistry& registry) {
    registry.add("get_quorvane_pipeline_manifest", [](const shell::AppHandle&, std::optional<std::string> profile_id) {
        return get_pipeline_manifest(init_embedded_pipeline_archive(), profile_id);
    });
    registry.add("read_quorvane_pipeline_resource",
                 [](const shell::AppHandle&, std::string resource_id, std::optional<std::string> profile_id) {
                     return read_pipeline_resource(init_embedded_pipeline_archive(), resource_id, profile_id);
                 });
    registry.add("scan_quorvane_script_package", [](std::string root_path) { return scan_script_package(root_path); });
}

}  // namespace quorvane::packages
