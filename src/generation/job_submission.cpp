#include "generation/job_submission.hpp"

#include <atomic>
#include <exception>
#include <mutex>

#include <fmt/format.h>

#include "base/fiber.hpp"
#include "base/uuid.hpp"
#include "base/worker_pool.hpp"
#include "codec/json.hpp"
#include "codec/value.hpp"
#include "generation/create_verdict.hpp"
#include "generation/job_scheduler.hpp"
#include "generation/job_store.hpp"
#include "generation/provider_commands.hpp"
#include "generation/submission_gate.hpp"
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
    // A waiter, not a condition variable: a job on a fiber yields its carrier meanwhile.
    base::Waiter done;
    std::optional<base::Result<std::vector<std::string>>> outcome;
    std::atomic<bool> abandoned{false};
};

base::Result<std::vector<std::string>> persist_references_within(const shell::AppHandle& app,
                                                                 std::vector<std::string> sources,
                                                                 std::chrono::milliseconds limit) {
    auto run = std::make_shared<ReferenceRun>();
    app.shell().workers().spawn([app, sources = std::move(sources), run] {
        auto outcome = persist_reference_images(app, sources, &run->abandoned);
        {
            std::lock_guard lock(run->mutex);
            run->outcome = std::move(outcome);
        }
        run->done.wake();
    });
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        {
            std::lock_guard lock(run->mutex);
            if (run->outcome) return std::move(*run->outcome);
        }
        if (run->done.wait(deadline) != base::Waiter::End::TimedOut) continue;
        std::lock_guard lock(run->mutex);
        if (run->outcome) return std::move(*run->outcome);
        run->abandoned = true;
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
        return std::unexpected(fmt::format("Timed out while preparing reference images after {} seconds", seconds));
    }
}

// What was asked, kept in the row until the service names its task, so that
// a job whose answer never arrived still tells which request it was. No
// reference data and no extra parameters: only what identifies the request.
std::string asked_json(const ai::GenerateRequestDto& request) {
    const std::size_t references = request.reference_images ? request.reference_images->size() : 0;
    return codec::write_json(codec::Json{{"asked",
                                          {{"model", request.model},
                                           {"prompt", request.prompt},
                                           {"size", request.size},
                                           {"aspect_ratio", request.aspect_ratio},
                                           {"reference_images", references}}}});
}

// Writes the job's end. One the store refuses (a full disk) is kept for this
// process's status queries, so the job never reads as lost with an earlier
// process; it is written again at the next query.
void end_job(const shell::AppHandle& app, std::string_view job_id, std::string_view from,
             GenerationJobOutcome outcome) {
    auto written = write_generation_job_outcome(app, job_id, from, outcome);
    if (written) {
        if (!*written)
            log::warn(kTarget, "Generation job {} was changed meanwhile; its outcome is not written", job_id);
        return;
    }
    log::error(kTarget, "Failed to update generation job {}: {}", job_id, written.error());
    unwritten_generation_outcomes().keep(job_id, std::move(outcome));
}

GenerationJobOutcome ended(std::string_view status, std::optional<std::string> result,
                           std::optional<std::string> error) {
    return {std::string(status), std::nullopt, std::nullopt, std::move(result), std::move(error)};
}

// Holds a slot of the submission gate until it goes.
class GateSlot {
public:
    GateSlot() = default;
    GateSlot(const GateSlot&) = delete;
    GateSlot& operator=(const GateSlot&) = delete;
    ~GateSlot() { submission_gate().release(); }
};

// A submitted job until its request is sent: the gate may keep it waiting.
struct PendingJob {
    shell::AppHandle app;
    std::shared_ptr<ai::AiProvider> provider;
    std::string job_id;
    ai::GenerateRequestDto request;
    std::chrono::milliseconds reference_preparation_timeout;
};

// A job that will never be sent: its "queued" row says so, unless a writer
// moved it on meanwhile.
void settle_unsent(const shell::AppHandle& app, std::string_view job_id) {
    auto updated = update_generation_job_if_status(app, job_id, job_state::kQueued, job_state::kFailed, std::nullopt,
                                                   std::string(kNotSentText));
    if (!updated) log::error(kTarget, "Failed to update unsent generation job {}: {}", job_id, updated.error());
    active_generation_jobs().remove(job_id);
}

// The row moves to "submitting" just before the paid request goes out, and
// the task's id is stored as soon as the answer is read: a process that ends
// in between leaves a "submitting" row rather than nothing.
base::Result<std::string> send_resumable_job(PendingJob& job) {
    const shell::AppHandle& app = job.app;
    const std::string& job_id = job.job_id;
    ActiveJobEntry entry(job_id);
    auto begun = begin_generation_job_submission(app, job_id, job_state::kQueued);
    if (!begun || !*begun) {
        const std::string why = begun ? std::string(kNotSentText) : begun.error();
        if (!begun) settle_unsent(app, job_id);
        return std::unexpected(why);
    }

    auto submitted = send_paid_create(*job.provider, std::move(job.request));
    if (!submitted) {
        const CreateVerdict verdict = submitted.error().verdict();
        const std::string said = submitted.error().row_text();
        end_job(app, job_id, job_state::kSubmitting,
                ended(verdict == CreateVerdict::Failed ? job_state::kFailed : job_state::kUnknown, std::nullopt, said));
        if (verdict == CreateVerdict::Failed) return std::unexpected(said);
        return std::unexpected(fmt::format("{}: {}", kMayHaveBeenTakenCode, said));
    }
    if (auto* task = submitted->task()) {
        std::optional<std::string> meta;
        if (task->external_task_meta) meta = codec::write_json(*task->external_task_meta);
        auto stored = store_generation_job_task(app, job_id, job_state::kRunning, task->external_task_id, meta);
        if (stored && *stored) {
            // From here the scheduler waits for the task's verdict.
            job_poll_scheduler().follow(job_id, std::string(job.provider->id()), job.provider->task_poll_pause());
            return job_id;
        }
        const std::string why = stored ? std::string("the job's row was changed meanwhile") : stored.error();
        log::error(kTarget, "Generation job {}: the service accepted task {}, but it could not be stored: {}", job_id,
                   task->external_task_id, why);
        std::string said =
            fmt::format("The service accepted the task (task id {}), but the job could not be stored: {}",
                        task->external_task_id, why);
        if (!stored) {
            unwritten_generation_outcomes().keep(
                job_id, {std::string(job_state::kRunning), task->external_task_id, meta, std::nullopt, said});
        }
        return std::unexpected(std::move(said));
    }
    auto result = persist_inline_generation_result(app, std::move(submitted->completion()->output));
    if (!result) {
        end_job(app, job_id, job_state::kSubmitting, ended(job_state::kFailed, std::nullopt, result.error()));
        return std::unexpected(std::move(result.error()));
    }
    auto stored = settle_generation_job_submission(app, job_id, job_state::kSucceeded, *result, std::nullopt);
    if (stored && *stored) return job_id;
    const std::string why = stored ? std::string("the job's row was changed meanwhile") : stored.error();
    log::error(kTarget, "Generation job {}: the service finished at once with {}, but it could not be stored: {}",
               job_id, *result, why);
    if (!stored) unwritten_generation_outcomes().keep(job_id, ended(job_state::kSucceeded, *result, std::nullopt));
    return std::unexpected(
        fmt::format("The service finished the task ({}), but the job could not be stored: {}", *result, why));
}

// The job's whole run once it holds a slot, which it gives back at the end.
void run_with_slot(const std::shared_ptr<PendingJob>& job, bool resumable) {
    GateSlot slot;
    // Its turn came as the stop began: it stays unsent with the others.
    if (submission_gate().stopped()) return settle_unsent(job->app, job->job_id);
    if (!resumable) {
        return run_non_resumable_generation_job(job->app, job->job_id, std::move(job->provider),
                                                std::move(job->request), job->reference_preparation_timeout);
    }
    // Nobody waits for this answer: what matters is in the row.
    if (auto sent = send_resumable_job(*job); !sent)
        log::warn(kTarget, "Queued generation job {} ended at its submission: {}", job->job_id, sent.error());
}

// Hands the job to a thread of the waits lane; false when none could take
// it (the process is ending), and then the job is settled as never sent.
bool start_on_waits_lane(const std::shared_ptr<PendingJob>& job, bool resumable) noexcept {
    try {
        job->app.shell().workers().spawn_waiting(base::WaitLane::Network,
                                                 [job, resumable] { run_with_slot(job, resumable); });
        return true;
    } catch (const std::exception& e) {
        log::error(kTarget, "Generation job {} could not start: {}", job->job_id, e.what());
    }
    settle_unsent(job->app, job->job_id);
    return false;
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

void UnwrittenGenerationOutcomes::keep(std::string_view job_id, GenerationJobOutcome outcome) {
    std::lock_guard lock(mutex_);
    outcomes_.insert_or_assign(std::string(job_id), std::move(outcome));
}

void UnwrittenGenerationOutcomes::forget(std::string_view job_id) {
    std::lock_guard lock(mutex_);
    if (auto found = outcomes_.find(job_id); found != outcomes_.end()) outcomes_.erase(found);
}

std::optional<GenerationJobOutcome> UnwrittenGenerationOutcomes::of(std::string_view job_id) const {
    std::lock_guard lock(mutex_);
    auto found = outcomes_.find(job_id);
    if (found == outcomes_.end()) return std::nullopt;
    return found->second;
}

UnwrittenGenerationOutcomes& unwritten_generation_outcomes() {
    static UnwrittenGenerationOutcomes outcomes;
    return outcomes;
}

base::Result<bool> write_generation_job_outcome(const shell::AppHandle& app, std::string_view job_id,
                                                std::string_view from, const GenerationJobOutcome& outcome) {
    if (outcome.task_id)
        return store_generation_job_task(app, job_id, outcome.status, *outcome.task_id, outcome.meta_json);
    if (from == job_state::kSubmitting)
        return settle_generation_job_submission(app, job_id, outcome.status, outcome.result, outcome.error);
    return update_generation_job_if_status(app, job_id, from, outcome.status, outcome.result, outcome.error);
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
    // Jobs run on the network lane's fibers: the media write runs off the
    // carrier, on the store's lane, so a paid result never waits behind
    // reads of a user's stalled share.
    return base::run_blocking_off_fiber(
        [&] { return image::persist_source_image_file(output, image::media_writer_for(app, std::nullopt)); },
        base::WaitLane::Store);
}

base::Result<std::string> submit_generate_image_job(const shell::AppHandle& app, ai::GenerateRequestDto request,
                                                    const GenerationJobSettings& settings) {
    log::info(kTarget, "Submitting generation job with model: {}", request.model);
    std::shared_ptr<ai::AiProvider> provider = resolve_generation_provider(settings.providers(), request.model);
    if (!provider) return std::unexpected(std::string("Provider not found"));
    std::string job_id = base::new_uuid_v4();
    std::string provider_id(provider->id());
    const bool resumable = provider->is_resumable_request(request);

    // The row comes first, "queued": whatever happens next, the job exists.
    RETURN_IF_ERROR(insert_generation_job(app, resumable
                                                   ? NewGenerationJob::waiting(job_id, provider_id, asked_json(request))
                                                   : NewGenerationJob::queued(job_id, provider_id)));
    // In the set before the id is answered, so a status query with this id
    // never mistakes the job for one lost with an earlier process.
    active_generation_jobs().add(job_id);
    auto job = std::make_shared<PendingJob>(
        PendingJob{app, std::move(provider), job_id, std::move(request), settings.reference_preparation_timeout});

    switch (submission_gate().admit(job_id, [job, resumable] { return start_on_waits_lane(job, resumable); })) {
        case SubmissionGate::Admission::Stopped:
            settle_unsent(app, job_id);
            return std::unexpected(std::string(kNotSentText));
        case SubmissionGate::Admission::Queued:
            log::info(kTarget, "Generation job {} waits for a free submission slot", job_id);
            return job_id;
        case SubmissionGate::Admission::SendNow: break;
    }
    if (resumable) {
        // Answered once the service named its task, as the page expects.
        GateSlot slot;
        return send_resumable_job(*job);
    }
    if (!start_on_waits_lane(job, resumable)) {
        submission_gate().release();
        return std::unexpected(std::string(kNotSentText));
    }
    return job_id;
}

std::size_t stop_generation_job_submissions(const shell::AppHandle& app,
                                            std::chrono::steady_clock::time_point deadline) {
    // The polls go first: they are cancelled at once and lose nothing.
    if (!job_poll_scheduler().stop(deadline))
        log::warn(kTarget, "generation job polls still out at the stop's deadline");
    const std::vector<std::string> unsent = submission_gate().stop();
    for (const std::string& job_id : unsent) settle_unsent(app, job_id);
    if (!unsent.empty()) log::info(kTarget, "{} queued generation jobs were not sent: the app stops", unsent.size());
    if (!submission_gate().wait_idle(deadline))
        log::warn(kTarget, "generation job submissions still unanswered at the stop's deadline");
    return unsent.size();
}

void run_non_resumable_generation_job(shell::AppHandle app, std::string job_id,
                                      std::shared_ptr<ai::AiProvider> provider, ai::GenerateRequestDto request,
                                      std::chrono::milliseconds reference_preparation_timeout) {
    ActiveJobEntry entry(job_id);
    auto marked = update_generation_job_if_status(app, job_id, job_state::kQueued, job_state::kRunning, std::nullopt,
                                                  std::nullopt);
    if (!marked) {
        log::info(kTarget, "Failed to mark non-resumable generation job as running before provider execution: {}",
                  marked.error());
    } else if (!*marked) {
        // Another writer ended the job before it started: nothing is sent.
        log::warn(kTarget, "Generation job {} was no longer queued when its turn came", job_id);
        return;
    }
    const std::string_view preparing = marked ? job_state::kRunning : job_state::kQueued;

    std::optional<ai::AiError> failure;
    if (request.reference_images && !request.reference_images->empty()) {
        auto stored =
            persist_references_within(app, std::move(*request.reference_images), reference_preparation_timeout);
        if (stored)
            request.reference_images = std::move(*stored);
        else
            failure = ai::AiError::invalid_request(std::move(stored.error()));
    }
    if (failure) return end_job(app, job_id, preparing, ended(job_state::kFailed, std::nullopt, failure->text()));

    // "submitting" from before the create leaves until its answer is stored:
    // a process that ends in between leaves a row that reads "may have been
    // taken", never a failure the user would pay to retry. Without that row
    // nothing is sent.
    auto begun = begin_generation_job_submission(app, job_id, preparing);
    if (!begun) {
        return end_job(app, job_id, preparing,
                       ended(job_state::kFailed, std::nullopt, fmt::format("not sent: {}", begun.error())));
    }
    if (!*begun) {
        log::warn(kTarget, "Generation job {} was changed before its request was sent: nothing is sent", job_id);
        return;
    }

    auto output = send_paid_generation(*provider, std::move(request));
    if (!output) {
        const CreateVerdict verdict = output.error().verdict();
        return end_job(app, job_id, job_state::kSubmitting,
                       ended(verdict == CreateVerdict::Failed ? job_state::kFailed : job_state::kUnknown, std::nullopt,
                             output.error().row_text()));
    }
    auto result = persist_inline_generation_result(app, std::move(*output));
    if (!result)
        return end_job(app, job_id, job_state::kSubmitting, ended(job_state::kFailed, std::nullopt, result.error()));
    end_job(app, job_id, job_state::kSubmitting, ended(job_state::kSucceeded, std::move(*result), std::nullopt));
}

}  // namespace quorvane::generation
