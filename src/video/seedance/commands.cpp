/*
 * Binds two command names to the Seedance calls; only the create command is given the real
 * runtime, which supplies its retry pause and curl transport.
 */
#include "video/seedance/commands.hpp"

#include "ipc/registry.hpp"
#include "video/seedance/seedance.hpp"

namespace quorvane::video::seedance {

void register_seedance_commands(ipc::CommandRegistry& registry) {
    registry.add("create_seedance_video_task", [](CreateSeedanceVideoTaskPayload payload) {
        return create_seedance_video_task(payload, SeedanceRuntime::real());
    });
    registry.add("get_seedance_video_task",
                 [](GetSeedanceVideoTaskPayload payload) { return get_seedance_video_task(payload); });
}

}  // namespace quorvane::video::seedance
