#pragma once
// The runtime package commands: the status of one package and its
// installation from the package server.
#include "ipc/registry.hpp"

namespace quorvane::runtime_packages {

void register_runtime_package_commands(ipc::CommandRegistry& registry);

}  // namespace quorvane::runtime_packages
