#pragma once
// The package commands: the embedded pipeline's manifest and resources, the
// script package folder scan, and the export and import of style preset and
// script project packages.
namespace quorvane::ipc {
class CommandRegistry;
}

namespace quorvane::packages {

void register_package_commands(ipc::CommandRegistry& registry);

}  // namespace quorvane::packages
