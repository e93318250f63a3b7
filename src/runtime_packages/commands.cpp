#include "runtime_packages/commands.hpp"

#include "base/worker_pool.hpp"
#include "runtime_packages/installer.hpp"
#include "runtime_packages/status.hpp"

namespace quorvane::runtime_packages {

void register_runtime_package_commands(ipc::CommandRegistry& registry) {
    registry.add("get_runtime_package_status", [](const shell::AppHandle& app, std::string package_id) {
        return read_runtime_package_status(app, package_id);
    });
    // The archive is written to disk as it arrives and then unpacked: the
    // whole install runs off the network fiber's carrier, where those writes
    // may block.
    registry.add("install_runtime_package", [](const shell::AppHandle& app, std::string package_id) {
        return base::run_blocking_off_fiber([&] {
            return install_runtime_package_from_server(app, package_id, [&app](const RuntimePackageProgress& progress) {
                emit_runtime_package_progress(app, progress);
            });
        });
    });
}

}  // namespace quorvane::runtime_packages
