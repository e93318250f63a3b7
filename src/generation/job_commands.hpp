#pragma once
// The image generation job commands: submit_generate_image_job and
// get_generate_image_job.
#include "generation/job_settings.hpp"
#include "ipc/registry.hpp"

namespace quorvane::generation {

void register_generation_job_commands(ipc::CommandRegistry& registry, GenerationJobSettings settings = {});

}  // namespace quorvane::generation
