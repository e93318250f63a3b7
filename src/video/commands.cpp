/*
 * Binds the model list command to its handler, which receives the decoded payload and returns its
 * result unchanged.
 */
#include "video/commands.hpp"

#include "ipc/registry.hpp"
#include "video/model_list_command.hpp"

namespace quorvane::video {

void register_video_commands(ipc::CommandRegistry& registry) {
    registry.add("list_mvdance_models", [](ListMvdanceModelsPayload payload) -> MvdanceResult<MvdanceModelList> {
        return list_mvdance_models(payload);
    });
}

}  // namespace quorvane::video
