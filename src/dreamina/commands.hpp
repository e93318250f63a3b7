/*
 * Declares the call that adds the Dreamina commands to a registry.
 */
#pragma once
#include "ipc/registry.hpp"

namespace quorvane::dreamina {

void register_dreamina_commands(ipc::CommandRegistry& registry);

}  // namespace quorvane::dreamina
