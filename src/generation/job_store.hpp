#pragma once
// The image generation jobs: one row per job in ai_generation_jobs of a
// database of their own in the application data folder. No storage
// operation (move, reset, adoption) touches that file, and opening it claims
// no storage session, so a job outlives them all. The rows of earlier
// versions, kept in the app-data projects.db, are copied over once when the
// file is made. Every operation opens its own connection; writes queue with
// the file's other writers of this process.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "codec/record.hpp"
#include "net/paid_create.hpp"
#include "shell/shell.hpp"
#include "sqlite/sqlite.hpp"

namespace quorvane::generation {

inline constexpr std::string_view kJobsDatabaseFileName = "generation_jobs.db";

// The stored `status` texts.
namespace job_state {
// Not sent: waiting for a free submission slot, or (non-resumable) for its
// background task to start.
inline constexpr std::string_view kQueued = "queued";
inline constexpr std::string_view kRunning = "running";
inline constexpr std::string_view kSucceeded = "succeeded";
inline constexpr std::string_view kFailed = "failed";
// Written before a paid request is sent; left behind only when no answer to
// it was stored (the process ended while it was on its way).
inline constexpr std::string_view kSubmitting = "submitting";
// The service may hold the task, but this process cannot tell its outcome.
inline constexpr std::string_view kUnknown = "unknown";
}  // namespace job_state

// What a "submitting" row says once no submission of this process holds it.
// Every create that may have been taken tells the user the same: it may be
// paid for already, so it is not to be sent again before the service is asked.
inline constexpr std::string_view kNoAnswerText =
    "may have been submitted: no answer was received; it may have been taken and paid for: do not send it again, "
    "look at the service";
// What a job says that was still waiting for a slot when the app stopped.
inline constexpr std::string_view kNotSentText = "not sent: the app stopped before it was sent";
// What a row says when the service answered in a way that may mean it took
// the request (a 500, 502, 504, or a success that could not be read).
inline constexpr std::string_view kUnclearAnswerText =
    "may have been submitted: the answer does not tell; it may have been taken and paid for: do not send it again, "
    "look at the service";
// The code a command's error starts with when the create it sent may have
// been taken: the page tells it from a refusal by this alone, the same code
// every paid road answers.
inline constexpr std::string_view kMayHaveBeenTakenCode = net::kSubmissionUnknownCode;

struct GenerationJobRow {
    std::string job_id;
    std::string provider_id;
    std::string status;
    bool resumable = false;
    std::optional<std::string> external_task_id;
    std::optional<std::string> external_task_meta_json;
    std::optional<std::string> result;
    std::optional<std::string> error;
    // Milliseconds since the epoch: when the request was sent, or for a job
    // not sent yet, when its row was written.
    std::int64_t created_at = 0;
    // The owner name of the process that wrote it (job_owner.hpp); none in
    // rows of earlier versions.
    std::optional<std::string> owner;
};

// The answer of the status query: all seven keys always written, null for
// an absent value.
struct GenerationJobStatus {
    std::string job_id;
    std::string status;
    std::optional<std::string> provider_id;
    std::optional<std::string> external_task_id;
    std::optional<std::int64_t> observation_deadline_at;
    std::optional<std::string> result;
    std::optional<std::string> error;
};

struct NewGenerationJob {
    std::string job_id;
    std::string provider_id;
    std::string_view status;
    bool resumable = false;
    std::optional<std::string> external_task_id;
    std::optional<std::string> external_task_meta_json;
    std::optional<std::string> result;
    std::optional<std::string> error;

    // The rows a submission writes: "queued" before a resumable request is
    // sent (its meta names what was asked until the service names its task;
    // the row becomes "submitting" when its turn comes), "queued" before a
    // non-resumable job starts; the others are kept for callers that insert
    // a later state directly.
    static NewGenerationJob waiting(std::string job_id, std::string provider_id, std::string asked_json) {
        return {std::move(job_id), std::move(provider_id), job_state::kQueued, true, {}, std::move(asked_json), {}, {}};
    }
    static NewGenerationJob submitting(std::string job_id, std::string provider_id, std::string asked_json) {
        return {
            std::move(job_id), std::move(provider_id), job_state::kSubmitting, true, {}, std::move(asked_json), {}, {}};
    }
    static NewGenerationJob queued(std::string job_id, std::string provider_id) {
        return {std::move(job_id), std::move(provider_id), job_state::kQueued, false, {}, {}, {}, {}};
    }
    static NewGenerationJob running_task(std::string job_id, std::string provider_id, std::string task_id,
                                         std::optional<std::string> meta_json) {
        return {std::move(job_id),
                std::move(provider_id),
                job_state::kRunning,
                true,
                std::move(task_id),
                std::move(meta_json),
                {},
                {}};
    }
    static NewGenerationJob succeeded_at_once(std::string job_id, std::string provider_id, std::string result) {
        return {std::move(job_id), std::move(provider_id), job_state::kSucceeded, true, {}, {}, std::move(result), {}};
    }
};

[[nodiscard]] base::Result<sqlite::Database> open_ai_jobs_database(const shell::AppHandle& app);
[[nodiscard]] base::Status ensure_ai_generation_jobs_table(sqlite::Database& db);

// Nothing when no row has the id.
[[nodiscard]] base::Result<std::optional<GenerationJobRow>> load_generation_job(const shell::AppHandle& app,
                                                                                std::string_view job_id);
[[nodiscard]] base::Status insert_generation_job(const shell::AppHandle& app, const NewGenerationJob& job);
// Replaces status, result and error (absent values become null).
[[nodiscard]] base::Status update_generation_job(const shell::AppHandle& app, std::string_view job_id,
                                                 std::string_view status, const std::optional<std::string>& result,
                                                 const std::optional<std::string>& error);
// As update_generation_job, but only while the row still has the status
// `expected_status`: false when it no longer had it (or is gone), so a
// reader never overwrites what another writer stored after its read.
[[nodiscard]] base::Result<bool> update_generation_job_if_status(const shell::AppHandle& app, std::string_view job_id,
                                                                 std::string_view expected_status,
                                                                 std::string_view status,
                                                                 const std::optional<std::string>& result,
                                                                 const std::optional<std::string>& error);
// The submission's answer, stored in one statement: the remote task's id
// and data with `status`, or the outcome (`status`, result, error) of an
// answer that named no task. It lands on the job's "submitting" row, or on
// one that another process, finding it "submitting" and not its own, judged
// "unknown" without a task id for want of this very answer. False when the
// row is in neither state (or is gone).
[[nodiscard]] base::Result<bool> store_generation_job_task(const shell::AppHandle& app, std::string_view job_id,
                                                           std::string_view status, const std::string& task_id,
                                                           const std::optional<std::string>& meta_json);
[[nodiscard]] base::Result<bool> settle_generation_job_submission(const shell::AppHandle& app, std::string_view job_id,
                                                                  std::string_view status,
                                                                  const std::optional<std::string>& result,
                                                                  const std::optional<std::string>& error);
// Moves a row from `from` ("queued", or "running" while a job stored its
// references) to "submitting" just before its request is sent, and counts
// its time from now: false when the row no longer had that status (a stop
// ended it), and then nothing may be sent.
[[nodiscard]] base::Result<bool> begin_generation_job_submission(const shell::AppHandle& app, std::string_view job_id,
                                                                 std::string_view from);
struct FollowedGenerationJob {
    std::string job_id;
    std::string provider_id;
    std::optional<std::string> owner;
};
// The jobs running at their service under a known task id, oldest first.
[[nodiscard]] base::Result<std::vector<FollowedGenerationJob>> list_followed_generation_jobs(
    const shell::AppHandle& app);
// Makes this process the row's owner, but only while the row still names
// `seen_owner` (none for rows of earlier versions): of processes taking over
// the row of an owner that is gone, exactly one gets true and works on it.
[[nodiscard]] base::Result<bool> claim_generation_job(const shell::AppHandle& app, std::string_view job_id,
                                                      const std::optional<std::string>& seen_owner);
[[nodiscard]] base::Status touch_generation_job(const shell::AppHandle& app, std::string_view job_id);

GenerationJobStatus generation_job_status_from_row(const GenerationJobRow& row);
// The task's expiry from the meta's integer "expires_at": values below
// 100,000,000,000 are seconds, larger ones milliseconds.
std::optional<std::int64_t> observation_deadline_from_meta(const std::optional<std::string>& meta_json);
// A data URL of an image, or a long text of nothing but Base64 characters.
bool looks_like_inline_image_data(std::string_view text);

}  // namespace quorvane::generation

namespace quorvane::codec {

template <>
struct Declaration<generation::GenerationJobStatus> {
    using S = generation::GenerationJobStatus;
    static constexpr auto value =
        record<S>("GenerationJobStatus", req("job_id", &S::job_id), req("status", &S::status),
                  opt("provider_id", &S::provider_id), opt("external_task_id", &S::external_task_id),
                  opt("observation_deadline_at", &S::observation_deadline_at), opt("result", &S::result),
                  opt("error", &S::error));
};

}  // namespace quorvane::codec
