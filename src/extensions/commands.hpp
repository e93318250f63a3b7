#pragma once
// The extension package and runtime commands, registered into the command table.
#include "ipc/registry.hpp"

namespace quorvane::extensions {

void register_extension_commands(ipc::CommandRegistry& registry);

// Stops every persistent runtime, then every one-shot child, before the
// process exits; never fails.
void shutdown_extension_runtimes_on_exit();

}  // namespace quorvane::extensions
