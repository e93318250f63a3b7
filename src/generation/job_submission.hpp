#pragma once
// Starting an image generation as a persisted job. Its row is written
// "queued" first; the job then waits for a slot of the submission gate. A
// resumable request is handed to the provider as a remote task and polled
// later by the job scheduler (and the page's status queries); any other runs in a background task that stores
// the reference images, calls the provider and writes the outcome into the
// row. A job that got no slot at once is answered "queued" and started, in
// order, when one frees.
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "ai/provider.hpp"
#include "base/result.hpp"
#include "generation/job_settings.hpp"
#include "shell/shell.hpp"

namespace quorvane::generation {

// The ids of the jobs this process still works on (waiting for a slot, on
// their way to the service, or running in a background task). A job in
// "queued", "submitting" or "running" that is not here was lost with an
// earlier process.
class ActiveGenerationJobs {
public:
    void add(std::string job_id);
    void remove(std::string_view job_id);
    bool contains(std::string_view job_id) const;

private:
    mutable std::shared_mutex mutex_;
    std::set<std::string, std::less<>> ids_;
};

ActiveGenerationJobs& active_generation_jobs();

// What a job's end writes into its row: a task the service named (with its
// data), or a status with its result or error.
struct GenerationJobOutcome {
    std::string status;
    std::optional<std::string> task_id;
    std::optional<std::string> meta_json;
    std::optional<std::string> result;
    std::optional<std::string> error;
};

// The outcomes this process reached for its jobs but could not write (the
// disk was full): the status query answers them, rather than judging the row
// lost, and writes them once the store takes them again.
class UnwrittenGenerationOutcomes {
public:
    void keep(std::string_view job_id, GenerationJobOutcome outcome);
    void forget(std::string_view job_id);
    std::optional<GenerationJobOutcome> of(std::string_view job_id) const;

private:
    mutable std::mutex mutex_;
    std::map<std::string, GenerationJobOutcome, std::less<>> outcomes_;
};

UnwrittenGenerationOutcomes& unwritten_generation_outcomes();

// Writes the outcome on the row while it still has the status `from`
// ("submitting" also takes the answer on a row another process judged
// "unknown" for want of it). False when the row had moved on.
[[nodiscard]] base::Result<bool> write_generation_job_outcome(const shell::AppHandle& app, std::string_view job_id,
                                                              std::string_view from,
                                                              const GenerationJobOutcome& outcome);

// The command: the new job's id once its row is written.
[[nodiscard]] base::Result<std::string> submit_generate_image_job(const shell::AppHandle& app,
                                                                  ai::GenerateRequestDto request,
                                                                  const GenerationJobSettings& settings);

// The stop: the scheduler's polls are cancelled (their rows keep their state
// and task id), the jobs still waiting for a slot are never sent (their rows
// say so), and the requests on their way are waited for until `deadline`, so
// that their answers are stored. Answers how many jobs were not sent.
std::size_t stop_generation_job_submissions(const shell::AppHandle& app,
                                            std::chrono::steady_clock::time_point deadline);

// Stores each source as a file, in order; the first failure ends it, and so
// does `abandoned` when it is raised (before the next source).
[[nodiscard]] base::Result<std::vector<std::string>> persist_reference_images(
    const shell::AppHandle& app, const std::vector<std::string>& sources, const std::atomic<bool>* abandoned = nullptr);
// Inline image data becomes a stored file's path; any other text stays.
[[nodiscard]] base::Result<std::string> persist_inline_generation_result(const shell::AppHandle& app,
                                                                         std::string output);

// The background task of a non-resumable job. Removes the id from
// active_generation_jobs on every path.
void run_non_resumable_generation_job(shell::AppHandle app, std::string job_id,
                                      std::shared_ptr<ai::AiProvider> provider, ai::GenerateRequestDto request,
                                      std::chrono::milliseconds reference_preparation_timeout);

}  // namespace quorvane::generation
