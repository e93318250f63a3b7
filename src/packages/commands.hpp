#pragma once
// The package commands: the embedded pipeline's manifest and resources and
// the script package folder scan.
namespace quorvane::ipc {
class CommandRegistry;
}

namespace quorvane::packages {

void register_package_commands(ipc::CommandRegistry& registry);

}  // namespace quorvane::packages
