#pragma once
// The asset libraries' commands.
namespace quorvane::ipc {
class CommandRegistry;
}

namespace quorvane::assets {

void register_assets_commands(ipc::CommandRegistry& registry);

}  // namespace quorvane::assets
