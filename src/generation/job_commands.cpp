/*
 * Connects the job functions to their two callers: the command registry, for requests from the
 * page, and the poll scheduler, for polls in the background.
 */
#include "generation/job_commands.hpp"

#include <memory>

#include "ai/provider_codec.hpp"
#include "generation/job_query.hpp"
#include "generation/job_scheduler.hpp"
#include "generation/job_submission.hpp"

namespace quorvane::generation {

void register_generation_job_commands(ipc::CommandRegistry& registry, GenerationJobSettings settings) {
    // Both handlers share one immutable copy, which lives as long as either of them does.
    auto shared = std::make_shared<const GenerationJobSettings>(std::move(settings));
    registry.add("submit_generate_image_job", [shared](const shell::AppHandle& app, ai::GenerateRequestDto request) {
        return submit_generate_image_job(app, std::move(request), *shared);
    });
    registry.add("get_generate_image_job",
                 [shared](const shell::AppHandle& app, std::string job_id, std::optional<bool> force_refresh,
                          std::optional<std::uint64_t> timeout_ms) {
                     return get_generate_image_job(app, job_id, force_refresh, timeout_ms, *shared);
                 });
}

void start_generation_job_polling(const shell::AppHandle& app, GenerationJobSettings settings) {
    // This copy is separate from the commands' one, so both callers have to pass matching
    // settings.
    auto shared = std::make_shared<const GenerationJobSettings>(std::move(settings));
    // The callback copies the pointer; moving it could empty shared before the last argument reads
    // it.
    job_poll_scheduler().start(
        app,
        [shared](const shell::AppHandle& on, std::string_view job_id, const ScheduledPoll& poll) {
            return poll_scheduled_generation_job(on, job_id, *shared, poll);
        },
        shared->provider_poll_limit);
}

}  // namespace quorvane::generation
