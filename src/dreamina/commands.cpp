#include "dreamina/commands.hpp"

#include "dreamina/commands_codec.hpp"
#include "dreamina/context.hpp"
#include "dreamina/readiness.hpp"
#include "dreamina/update_check.hpp"
#include "shell/shell.hpp"

namespace quorvane::dreamina {

void register_dreamina_commands(ipc::CommandRegistry& registry) {
    registry.add("check_dreamina_cli_status",
                 [](const shell::AppHandle& app) { return check_dreamina_cli_status(DreaminaContext::from_app(app)); });
    registry.add("check_dreamina_cli_update",
                 [](const shell::AppHandle& app) { return check_dreamina_cli_update(DreaminaContext::from_app(app)); });
}

}  // namespace quorvane::dreamina
