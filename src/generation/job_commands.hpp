#pragma once
// The image generation job commands: submit_generate_image_job and
// get_generate_image_job.
#include "generation/job_settings.hpp"
#include "ipc/registry.hpp"
#include "shell/shell.hpp"

namespace quorvane::generation {

void register_generation_job_commands(ipc::CommandRegistry& registry, GenerationJobSettings settings = {});

// Starts the scheduler that polls every job running at its service, the
// ones an earlier process left running included.
void start_generation_job_polling(const shell::AppHandle& app, GenerationJobSettings settings = {});

}  // namespace quorvane::generation
