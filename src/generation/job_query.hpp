#pragma once
// The status query the page polls a job with: reads the row, recognises a
// background job lost with an earlier process, polls the provider for a
// resumable job and records what the poll shows. One request per job at a
// time; the caller's budget (at most 30 s) bounds the whole request and 30 s
// bound the provider's poll. The scheduler's polls of running jobs go
// through the same steps, one job at a time with the page's: a page asking
// while the scheduler's poll is out waits for it and reads the row.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.hpp"
#include "generation/job_scheduler.hpp"
#include "generation/job_settings.hpp"
#include "generation/job_store.hpp"
#include "shell/shell.hpp"

namespace quorvane::generation {

inline constexpr std::string_view kQueryBusyText = "query_busy: status request already in progress";
inline constexpr std::string_view kQueryBudgetText = "query_timeout: status request budget exhausted";
// Held by the scheduler's poll of the job (never answered to the page).
inline constexpr std::string_view kScheduledPollText = "scheduled_poll: the job's task is being polled";

// Who holds a job's query lock: the page's status request or the
// scheduler's poll.
enum class JobQueryHolder { Page, Scheduler };

// Holds one job's entry in the query locks until it goes away.
class JobQueryLock {
public:
    JobQueryLock(JobQueryLock&& other) noexcept : job_id_(std::exchange(other.job_id_, std::nullopt)) {}
    JobQueryLock& operator=(JobQueryLock&&) = delete;
    ~JobQueryLock();

private:
    friend base::Result<JobQueryLock> acquire_job_query_lock(std::string_view job_id, JobQueryHolder holder);
    explicit JobQueryLock(std::string job_id) : job_id_(std::move(job_id)) {}
    std::optional<std::string> job_id_;
};

// Never waits: a job with a request in progress is refused at once, with
// kQueryBusyText, or kScheduledPollText when the scheduler holds it.
[[nodiscard]] base::Result<JobQueryLock> acquire_job_query_lock(std::string_view job_id,
                                                                JobQueryHolder holder = JobQueryHolder::Page);
void release_job_query_lock(std::string_view job_id);

// The budget: absent 30,000 ms, 0 becomes 1, more than 30,000 becomes 30,000.
std::chrono::milliseconds status_request_budget(std::optional<std::uint64_t> timeout_ms);

// The command.
[[nodiscard]] base::Result<GenerationJobStatus> get_generate_image_job(const shell::AppHandle& app,
                                                                       std::string_view job_id,
                                                                       std::optional<bool> force_refresh,
                                                                       std::optional<std::uint64_t> timeout_ms,
                                                                       const GenerationJobSettings& settings);

// The query inside the command's budget; `deadline` is when the budget ends.
[[nodiscard]] base::Result<GenerationJobStatus> query_generation_job_status(
    const shell::AppHandle& app, std::string_view job_id, bool force_refresh,
    std::chrono::steady_clock::time_point deadline, const GenerationJobSettings& settings);

// One poll of a followed job for the scheduler, through the same steps as
// the page's status request.
[[nodiscard]] ScheduledPollOutcome poll_scheduled_generation_job(const shell::AppHandle& app, std::string_view job_id,
                                                                 const GenerationJobSettings& settings,
                                                                 const ScheduledPoll& poll);

// Whether a provider's error message shows that polling again cannot help.
bool is_terminal_task_query_error(std::string_view message);

}  // namespace quorvane::generation
