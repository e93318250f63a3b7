#include "generation/job_submission.hpp"

#include <condition_variable>
#include <mutex>

#include <fmt/format.h>

#include "base/uuid.hpp"
#include "base/worker_pool.hpp"
#include "codec/value.hpp"
#include "generation/job_store.hpp"
#include "generation/provider_commands.hpp"
#include "image/commands.hpp"
#include "image/node_image.hpp"
#include "image/reference_check.hpp"
#include "log/log.hpp"
#include "log/targets.hpp"

namespace quorvane::generation {
namespace {

constexpr std::string_view kTarget = log::targets::kCommandsAi;

// Takes the job's id out of the active set when the task ends, however it ends.
class ActiveJobEntry {
public:
    explicit ActiveJobEntry(std::string job_id) : job_id_(std::move(job_id)) {}
    ActiveJobEntry(const ActiveJobEntry&) = delete;
    ActiveJobEntry& operator=(const ActiveJobEntry&) = delete;
    ~ActiveJobEntry() { active_generation_jobs().remove(job_id_); }

private:
    std::string job_id_;
};

// The reference images stored on a worker of their own, so that the job can
// stop waiting when the limit passes; the storing then stops before its next
// image.
struct ReferenceRun {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<base::Result<std::vector<std::string>>> outcome;
    std::atomic<bool> abandoned{false};
};

base::Result<std::vector<std::string>> persist_references_within(const shell::AppHandle& app,
                                                                 std::vector<std::string> sources,
                                                                 std::chrono::milliseconds limit) {
    auto run = std::make_shared<ReferenceRun>();
    app.shell().workers().spawn([app, sources = std::move(sources), run] {
        auto outcome = persist_reference_images(app, sources, &run->abandoned);
        std::lock_guard lock(run->mutex);
        run->outcome = std::move(outcome);
        run->done.notify_all();
    });
    std::unique_lock lock(run->mutex);
    if (!run->done.wait_for(lock, limit, [&] { return run->outcome.has_value(); })) {
        run->abandoned = true;
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
        return std::unexpected(fmt::format("Timed out while preparing reference images after {} seconds", seconds));
    }
    return std::move(*run->outcome);
}

void finish_job(const shell::AppHandle& app, std::string_view job_id, std::string_view status,
                std::optional<std::string> result, std::optional<std::string> error) {
    if (auto updated = update_generation_job(app, job_id, status, result, error); !updated)
        log::info(kTarget, "Failed to update non-resumable generation job: {}", updated.error());
}

}  // namespace

void ActiveGenerationJobs::add(std::string job_id) {
    std::unique_lock lock(mutex_);
    ids_.insert(std::move(job_id));
}

void ActiveGenerationJobs::remove(std::string_view job_id) {
    std::unique_lock lock(mutex_);
    if (auto found = ids_.find(job_id); found != ids_.end()) ids_.erase(found);
}

bool ActiveGenerationJobs::contains(std::string_view job_id) const {
    std::shared_lock lock(mutex_);
    return ids_.contains(job_id);
}

ActiveGenerationJobs& active_generation_jobs() {
    static ActiveGenerationJobs jobs;
    return jobs;
}

base::Result<std::vector<std::string>> persist_reference_images(const shell::AppHandle& app,
                                                                const std::vector<std::string>& sources,
                                                                const std::atomic<bool>* abandoned) {
    const image::PersistMedia persist = image::media_writer_for(app, std::nullopt);
    std::vector<std::string> stored;
    stored.reserve(sources.size());
    for (const std::string& source : sources) {
        if (abandoned != nullptr && abandoned->load()) break;
        ASSIGN_OR_RETURN(std::string path, image::persist_reference_image_file(source, persist));
        stored.push_back(std::move(path));
    }
    return stored;
}

base::Result<std::string> persist_inline_generation_result(const shell::AppHandle& app, std::string output) {
    if (!looks_like_inline_image_data(output)) return output;
    return image::persist_source_image_file(output, image::media_writer_for(app, std::nullopt));
}

base::Result<std::string> submit_generate_image_job(const shell::AppHandle& app, ai::GenerateRequestDto request,
                                                    const GenerationJobSettings& settings) {
    log::info(kTarget, "Submitting generation job with model: {}", request.model);
    std::shared_ptr<ai::AiProvider> provider = resolve_generation_provider(settings.providers(), request.model);
    if (!provider) return std::unexpected(std::string("Provider not found"));
    std::string job_id = base::new_uuid_v4();
    std::string provider_id(provider->id());

    if (provider->is_resumable_request(request)) {
        auto submitted = provider->submit_resumable_task(std::move(request));
        if (!submitted) return std::unexpected(submitted.error().text());
        if (auto* task = submitted->task()) {
            std::optional<std::string> meta;
            if (task->external_task_meta) meta = codec::write_json(*task->external_task_meta);
            RETURN_IF_ERROR(insert_generation_job(
                app, NewGenerationJob::running_task(job_id, provider_id, std::move(task->external_task_id),
                                                    std::move(meta))));
            return job_id;
        }
        ASSIGN_OR_RETURN(std::string result,
                         persist_inline_generation_result(app, std::move(submitted->completion()->output)));
        RETURN_IF_ERROR(
            insert_generation_job(app, NewGenerationJob::succeeded_at_once(job_id, provider_id, std::move(result))));
        return job_id;
    }

    RETURN_IF_ERROR(insert_generation_job(app, NewGenerationJob::queued(job_id, provider_id)));
    // In the set before the task starts and before the id is answered, so a
    // status query with this id never mistakes the job for a lost one.
    active_generation_jobs().add(job_id);
    const auto limit = settings.reference_preparation_timeout;
    try {
        app.shell().workers().spawn([app, job_id, provider = std::move(provider), request = std::move(request),
                                     limit]() mutable {
            run_non_resumable_generation_job(app, std::move(job_id), std::move(provider), std::move(request), limit);
        });
    } catch (...) {
        active_generation_jobs().remove(job_id);
        throw;
    }
    return job_id;
}

void run_non_resumable_generation_job(shell::AppHandle app, std::string job_id,
                                      std::shared_ptr<ai::AiProvider> provider, ai::GenerateRequestDto request,
                                      std::chrono::milliseconds reference_preparation_timeout) {
    ActiveJobEntry entry(job_id);
    if (auto marked = update_generation_job(app, job_id, job_state::kRunning, std::nullopt, std::nullopt); !marked) {
        log::info(kTarget, "Failed to mark non-resumable generation job as running before provider execution: {}",
                  marked.error());
    }

    std::optional<ai::AiError> failure;
    if (request.reference_images && !request.reference_images->empty()) {
        auto stored =
            persist_references_within(app, std::move(*request.reference_images), reference_preparation_timeout);
        if (stored)
            request.reference_images = std::move(*stored);
        else
            failure = ai::AiError::invalid_request(std::move(stored.error()));
    }
    if (failure) return finish_job(app, job_id, job_state::kFailed, std::nullopt, failure->text());

    auto output = provider->generate(std::move(request));
    if (!output) return finish_job(app, job_id, job_state::kFailed, std::nullopt, output.error().text());
    auto result = persist_inline_generation_result(app, std::move(*output));
    if (!result) return finish_job(app, job_id, job_state::kFailed, std::nullopt, std::move(result.error()));
    finish_job(app, job_id, job_state::kSucceeded, std::move(*result), std::nullopt);
}

}  // namespace quorvane::generation
