/*
 * Fills the given command registry by passing it in turn to the desktop, media and audio, and
 * remote resource registrars.
 */
#include "system/commands.hpp"

#include "system/desktop_commands.hpp"
#include "system/media_commands.hpp"
#include "system/remote_commands.hpp"

namespace quorvane::system {

void register_system_commands(ipc::CommandRegistry& registry) {
    register_desktop_integration_commands(registry);
    register_media_audio_commands(registry);
    register_remote_resource_commands(registry);
}

}  // namespace quorvane::system
