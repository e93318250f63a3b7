#pragma once
// The page's two commands for the runtime network policy.
namespace quorvane::ipc {
class CommandRegistry;
}

namespace quorvane::net {

void register_network_commands(ipc::CommandRegistry& registry);

}  // namespace quorvane::net
