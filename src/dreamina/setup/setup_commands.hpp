#pragma once
// The commands that install, update and set up the tool.
#include "dreamina/runtime/context.hpp"
#include "dreamina/setup/guided_setup.hpp"
#include "ipc/registry.hpp"

namespace quorvane::dreamina {

// The set-up's operations bound to the bridge's real ones over `context`,
// which must outlive them.
DreaminaSetupOperations dreamina_setup_operations(const DreaminaContext& context);

void register_dreamina_setup_commands(ipc::CommandRegistry& registry);

}  // namespace quorvane::dreamina
