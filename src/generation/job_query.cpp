#include "generation/job_query.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include <fmt/format.h>

#include "ai/provider.hpp"
#include "ai/providers/kit/poll_loop.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "base/wait_condition.hpp"
#include "base/worker_pool.hpp"
#include "codec/value.hpp"
#include "generation/job_owner.hpp"
#include "generation/job_submission.hpp"
#include "log/log.hpp"
#include "log/targets.hpp"
#include "net/cancel_token.hpp"
#include "net/shutdown_token.hpp"
#include "storage/process_owner.hpp"

namespace quorvane::generation {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kTarget = log::targets::kCommandsAi;
constexpr std::chrono::milliseconds kMaxBudget{30'000};
constexpr std::string_view kNotFoundStatus = "not_found";
constexpr std::string_view kNotFoundText = "job not found";
constexpr std::string_view kInterruptedText = "job interrupted by app restart";
constexpr std::string_view kMissingTaskIdText = "missing external task id";
constexpr std::string_view kPollTimeoutText = "query_timeout: status request exceeded 30 seconds";
constexpr std::string_view kKeptResultText = "query_failed: keeping previously completed result";
constexpr std::string_view kNoVerdictText = "no verdict from the service within";
constexpr std::string_view kPollStoppedText = "the poll was stopped with the app";
constexpr std::chrono::milliseconds kDefaultPollPause{2000};
// How long a status request waits for its service's next poll turn.
constexpr std::chrono::milliseconds kPageTurnWait{1000};

constexpr std::array<std::string_view, 14> kTerminalPhrases{" request failed 400",
                                                            " request failed 401",
                                                            " request failed 403",
                                                            " request failed 404",
                                                            " request failed 410",
                                                            "status 400",
                                                            "status 401",
                                                            "status 403",
                                                            "status 404",
                                                            "status 410",
                                                            "task failed",
                                                            "task expired",
                                                            "result missing status",
                                                            "unexpected task status"};

// The phrases that name a refusal's HTTP status; the others name the task.
constexpr std::size_t kStatusPhraseCount = 10;

bool is_status_phrase(std::string_view phrase) {
    return std::ranges::find(kTerminalPhrases, phrase) - kTerminalPhrases.begin() <
           static_cast<std::ptrdiff_t>(kStatusPhraseCount);
}

// A refusal that quotes a proxy's page came from in front of the service:
// it is no verdict on the task.
bool quotes_a_proxy_page(std::string_view lowered, std::size_t after_status) {
    const std::size_t colon = lowered.find(": ", after_status);
    if (colon == std::string_view::npos) return false;
    return ai::kit::looks_like_a_proxy_page(lowered.substr(colon + 2));
}

// The jobs with a query or a scheduled poll under way, and who holds each.
struct JobQueryLocks {
    std::mutex mutex;
    // Status requests wait here on the network lane's fibers.
    base::WaitCondition released;
    std::map<std::string, JobQueryHolder, std::less<>> held;
};

JobQueryLocks& job_query_locks() {
    static JobQueryLocks locks;
    return locks;
}

// The latest poll's error of each job whose last poll failed without a
// verdict (the service's rejection, no key, every endpoint failing),
// whoever made the poll: an answer that reads the row rather than polling
// carries it, until a later poll clears it.
class LatestPollErrors {
public:
    void remember(std::string_view job_id, std::string error) {
        std::lock_guard lock(mutex_);
        errors_.insert_or_assign(std::string(job_id), std::move(error));
    }
    void forget(std::string_view job_id) {
        std::lock_guard lock(mutex_);
        if (auto found = errors_.find(job_id); found != errors_.end()) errors_.erase(found);
    }
    std::optional<std::string> of(std::string_view job_id) const {
        std::lock_guard lock(mutex_);
        auto found = errors_.find(job_id);
        if (found == errors_.end()) return std::nullopt;
        return found->second;
    }

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::string, std::less<>> errors_;
};

LatestPollErrors& latest_poll_errors() {
    static LatestPollErrors errors;
    return errors;
}

// Waits until the scheduler's poll of the job ends; false when `deadline`
// came first.
bool wait_for_scheduled_poll(std::string_view job_id, Clock::time_point deadline) {
    JobQueryLocks& locks = job_query_locks();
    std::unique_lock lock(locks.mutex);
    return locks.released.wait(
        lock, std::stop_token(),
        [&] {
            auto found = locks.held.find(job_id);
            return found == locks.held.end() || found->second != JobQueryHolder::Scheduler;
        },
        deadline);
}

bool is_followed_state(const GenerationJobRow& row) {
    return row.status == job_state::kRunning || (row.status == job_state::kQueued && row.external_task_id);
}

std::string no_verdict_text(const ai::AiProvider& provider, const std::optional<std::string>& last_failure) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(*provider.job_deadline()).count();
    std::string text =
        fmt::format("{} {} seconds; the task is asked again at each status request", kNoVerdictText, seconds);
    if (last_failure) text += fmt::format(" (last poll: {})", *last_failure);
    return text;
}

GenerationJobStatus not_found_status(std::string_view job_id) {
    GenerationJobStatus status;
    status.job_id = std::string(job_id);
    status.status = std::string(kNotFoundStatus);
    status.error = std::string(kNotFoundText);
    return status;
}

GenerationJobStatus built_from_row(const GenerationJobRow& row, std::string_view status,
                                   std::optional<std::string> result, std::optional<std::string> error) {
    GenerationJobStatus answer = generation_job_status_from_row(row);
    answer.status = std::string(status);
    answer.result = std::move(result);
    answer.error = std::move(error);
    return answer;
}

GenerationJobStatus with_remark(const GenerationJobRow& row, std::string_view remark) {
    GenerationJobStatus answer = generation_job_status_from_row(row);
    answer.error = std::string(remark);
    return answer;
}

// A page poll's place in its service's rate, held until the poll ended.
class PollPlace {
public:
    explicit PollPlace(std::string service) : service_(std::move(service)) {}
    PollPlace(const PollPlace&) = delete;
    PollPlace& operator=(const PollPlace&) = delete;
    ~PollPlace() { job_poll_scheduler().end_poll_place(service_); }

private:
    std::string service_;
};

// One status request's work on one job row.
class StatusQuery {
public:
    StatusQuery(const shell::AppHandle& app, std::string_view job_id, Clock::time_point deadline,
                const GenerationJobSettings& settings, const ScheduledPoll* scheduled = nullptr)
        : app_(app), job_id_(job_id), deadline_(deadline), settings_(settings), scheduled_(scheduled) {}

    base::Result<GenerationJobStatus> run(bool force_refresh);
    base::Result<GenerationJobStatus> answer(const GenerationJobRow& row, bool force_refresh);

private:
    bool out_of_budget() const { return Clock::now() >= deadline_; }
    // The row as read, touched: the work on it goes on in this process.
    base::Result<GenerationJobStatus> still_here(const GenerationJobRow& row);
    // Another live process works on the row: it is read as it is, never
    // judged here.
    bool owned_elsewhere(const GenerationJobRow& row) const;
    // Whether this process may poll, time out or end the row: its own, or
    // one whose owner is gone and which it has just claimed.
    bool take_over(const GenerationJobRow& row) const;
    base::Result<GenerationJobStatus> as_stored(const GenerationJobRow& row) const;
    // An outcome this process reached but could not write: written now when
    // the store takes it, otherwise answered as this process knows it. Asked
    // only once the job is no longer active here, as its end is kept before
    // it leaves the active set.
    std::optional<base::Result<GenerationJobStatus>> unwritten();
    base::Result<GenerationJobStatus> submitting(const GenerationJobRow& row);
    base::Result<GenerationJobStatus> queued(const GenerationJobRow& row);
    base::Result<GenerationJobStatus> non_resumable(const GenerationJobRow& row);
    base::Result<GenerationJobStatus> resumable(const GenerationJobRow& row);
    base::Result<GenerationJobStatus> after_poll(const GenerationJobRow& row, const ai::AiProvider& provider,
                                                 ai::Result<ai::ResumableTaskPoll> polled);
    // Whether the row names a task its provider can be asked about by id.
    bool followed_by_id(const GenerationJobRow& row) const;
    bool past_job_deadline(const GenerationJobRow& row, const ai::AiProvider& provider) const;
    // A job past its deadline without a verdict: "unknown", its id kept.
    base::Result<GenerationJobStatus> no_verdict_in_time(const GenerationJobRow& row, const ai::AiProvider& provider,
                                                         std::optional<std::string> last_failure);
    // Writes the outcome unless another writer changed the row's status since
    // it was read; then the row is answered as it now stands.
    base::Result<GenerationJobStatus> record(const GenerationJobRow& row, std::string_view status,
                                             std::optional<std::string> result, std::optional<std::string> error);

    const shell::AppHandle& app_;
    std::string_view job_id_;
    Clock::time_point deadline_;
    const GenerationJobSettings& settings_;
    // Set for the scheduler's poll, which bounds the poll itself and leaves
    // the row's time alone.
    const ScheduledPoll* scheduled_;
};

base::Result<GenerationJobStatus> budget_exhausted() {
    return std::unexpected(std::string(kQueryBudgetText));
}

base::Result<GenerationJobStatus> StatusQuery::run(bool force_refresh) {
    ASSIGN_OR_RETURN(std::optional<GenerationJobRow> loaded, load_generation_job(app_, job_id_));
    if (out_of_budget()) return budget_exhausted();
    if (!loaded) return not_found_status(job_id_);
    return answer(*loaded, force_refresh);
}

base::Result<GenerationJobStatus> StatusQuery::answer(const GenerationJobRow& row, bool force_refresh) {
    // An "unknown" job whose task id is known is asked again at every query:
    // only the service's verdict ends it. A finished one only when forced.
    const bool finished = row.status == job_state::kSucceeded || row.status == job_state::kFailed;
    const bool unknown = row.status == job_state::kUnknown;
    if (finished || unknown) {
        const bool ask = (unknown || force_refresh) && followed_by_id(row);
        if (!ask) return generation_job_status_from_row(row);
        return resumable(row);
    }
    if (row.status == job_state::kSubmitting) return submitting(row);
    if (row.status == job_state::kQueued && !row.external_task_id) return queued(row);
    return row.resumable ? resumable(row) : non_resumable(row);
}

bool StatusQuery::followed_by_id(const GenerationJobRow& row) const {
    if (!row.external_task_id || base::trimmed_copy(*row.external_task_id).empty()) return false;
    std::shared_ptr<ai::AiProvider> provider = settings_.providers().get(row.provider_id);
    return provider && (row.resumable || provider->polls_task_by_id());
}

bool StatusQuery::past_job_deadline(const GenerationJobRow& row, const ai::AiProvider& provider) const {
    const auto deadline = provider.job_deadline();
    if (!deadline) return false;
    return base::current_time_millis() - row.created_at >= deadline->count();
}

base::Result<GenerationJobStatus> StatusQuery::no_verdict_in_time(const GenerationJobRow& row,
                                                                  const ai::AiProvider& provider,
                                                                  std::optional<std::string> last_failure) {
    std::string text = no_verdict_text(provider, last_failure);
    if (row.status == job_state::kUnknown) return built_from_row(row, job_state::kUnknown, std::nullopt, text);
    // Written even when the query's own budget ran out on a poll that never
    // answered: the job's deadline is reached either way.
    ASSIGN_OR_RETURN(bool written, update_generation_job_if_status(app_, job_id_, row.status, job_state::kUnknown,
                                                                   std::nullopt, text));
    if (written) return built_from_row(row, job_state::kUnknown, std::nullopt, std::move(text));
    ASSIGN_OR_RETURN(std::optional<GenerationJobRow> now, load_generation_job(app_, job_id_));
    if (!now) return not_found_status(job_id_);
    return generation_job_status_from_row(*now);
}

base::Result<GenerationJobStatus> StatusQuery::still_here(const GenerationJobRow& row) {
    if (out_of_budget()) return budget_exhausted();
    if (!scheduled_) (void)touch_generation_job(app_, job_id_);
    return generation_job_status_from_row(row);
}

bool StatusQuery::owned_elsewhere(const GenerationJobRow& row) const {
    return row.owner && generation_owner_state(app_, *row.owner) == storage::OwnerState::Alive;
}

bool StatusQuery::take_over(const GenerationJobRow& row) const {
    if (row.owner) {
        const storage::OwnerState state = generation_owner_state(app_, *row.owner);
        if (state == storage::OwnerState::Own) return true;
        if (state == storage::OwnerState::Alive) return false;
    }
    auto claimed = claim_generation_job(app_, job_id_, row.owner);
    if (!claimed) log::warn(kTarget, "Generation job {} could not be taken over: {}", job_id_, claimed.error());
    return claimed && *claimed;
}

base::Result<GenerationJobStatus> StatusQuery::as_stored(const GenerationJobRow& row) const {
    if (out_of_budget()) return budget_exhausted();
    return generation_job_status_from_row(row);
}

std::optional<base::Result<GenerationJobStatus>> StatusQuery::unwritten() {
    std::optional<GenerationJobOutcome> outcome = unwritten_generation_outcomes().of(job_id_);
    if (!outcome) return std::nullopt;
    if (out_of_budget()) return budget_exhausted();
    // The row as it is now: the one the caller read may be from before the
    // job's end.
    ASSIGN_OR_RETURN(std::optional<GenerationJobRow> row, load_generation_job(app_, job_id_));
    if (!row) return not_found_status(job_id_);
    auto written = write_generation_job_outcome(app_, job_id_, row->status, *outcome);
    if (!written) {
        GenerationJobStatus known = built_from_row(*row, outcome->status, outcome->result, outcome->error);
        if (outcome->task_id) known.external_task_id = outcome->task_id;
        return known;
    }
    unwritten_generation_outcomes().forget(job_id_);
    if (*written && outcome->task_id) {
        if (std::shared_ptr<ai::AiProvider> provider = settings_.providers().get(row->provider_id))
            job_poll_scheduler().follow(std::string(job_id_), row->provider_id, provider->task_poll_pause());
    }
    ASSIGN_OR_RETURN(std::optional<GenerationJobRow> now, load_generation_job(app_, job_id_));
    if (!now) return not_found_status(job_id_);
    return answer(*now, false);
}

base::Result<GenerationJobStatus> StatusQuery::submitting(const GenerationJobRow& row) {
    if (active_generation_jobs().contains(job_id_)) return still_here(row);
    if (auto kept = unwritten()) return std::move(*kept);
    if (owned_elsewhere(row)) return as_stored(row);
    // The process that sent the request ended before it stored an answer:
    // the service may hold (and charge for) a task nobody can name.
    return record(row, job_state::kUnknown, std::nullopt, std::string(kNoAnswerText));
}

base::Result<GenerationJobStatus> StatusQuery::queued(const GenerationJobRow& row) {
    // Waiting for a slot here: answered as stored, with no write, so a page
    // asking about many waiting jobs never holds up the ones being sent.
    if (active_generation_jobs().contains(job_id_)) return as_stored(row);
    if (auto kept = unwritten()) return std::move(*kept);
    if (owned_elsewhere(row)) return as_stored(row);
    // Left waiting by a process that ended: it was never sent, and no later
    // process sends it behind the user's back.
    return record(row, job_state::kFailed, std::nullopt, std::string(kNotSentText));
}

base::Result<GenerationJobStatus> StatusQuery::non_resumable(const GenerationJobRow& row) {
    if (active_generation_jobs().contains(job_id_)) return still_here(row);
    if (auto kept = unwritten()) return std::move(*kept);
    if (owned_elsewhere(row)) return as_stored(row);
    // Not running in this process: the task was lost with an earlier one,
    // unless the service holds it under an id the row kept.
    if (!row.external_task_id) return record(row, job_state::kFailed, std::nullopt, std::string(kInterruptedText));
    std::shared_ptr<ai::AiProvider> provider = settings_.providers().get(row.provider_id);
    if (provider && provider->polls_task_by_id()) return resumable(row);
    return record(row, job_state::kUnknown, std::nullopt,
                  fmt::format("{}; the service's task {} cannot be followed here, its outcome is unknown",
                              kInterruptedText, *row.external_task_id));
}

base::Result<GenerationJobStatus> StatusQuery::resumable(const GenerationJobRow& row) {
    std::shared_ptr<ai::AiProvider> provider = settings_.providers().get(row.provider_id);
    if (!provider) return std::unexpected("Provider not found for job: " + row.provider_id);
    // One process follows a task: two would double its service's polls, and
    // one might end what the other still works on.
    if (!take_over(row)) return as_stored(row);
    const std::string task_id = row.external_task_id ? base::trimmed_copy(*row.external_task_id) : "";
    if (task_id.empty()) return record(row, job_state::kFailed, std::nullopt, std::string(kMissingTaskIdText));

    std::optional<codec::Json> meta;
    if (row.external_task_meta_json) {
        if (auto parsed = codec::parse_json(*row.external_task_meta_json)) meta = std::move(*parsed);
    }

    // The page's poll counts in its service's rate with the scheduler's: when
    // no turn comes soon, the row is answered as stored (the scheduler polls
    // a running job in its own turn).
    std::optional<PollPlace> place;
    if (!scheduled_) {
        const Clock::time_point latest = std::min(deadline_, Clock::now() + kPageTurnWait);
        const std::optional<Clock::time_point> turn = job_poll_scheduler().reserve_poll(row.provider_id, latest);
        if (!turn) return as_stored(row);
        // A place among the service's polls of any one second; a late turn
        // waits while they are all held.
        for (auto at = turn; at; at = job_poll_scheduler().hold_poll_place(row.provider_id)) {
            if (*at > latest) return as_stored(row);
            const auto wait = std::chrono::ceil<std::chrono::milliseconds>(*at - Clock::now());
            if (wait.count() > 0 && net::process_stop_token().wait_for(wait)) return as_stored(row);
        }
        place.emplace(row.provider_id);
        if (out_of_budget()) return budget_exhausted();
    }

    // Whichever limit comes first raises the poll's cancel token, which ends
    // its transfers at once. The scheduler raises its poll's token itself.
    Clock::time_point poll_deadline = Clock::now() + settings_.provider_poll_limit;
    net::CancelToken cancel;
    if (scheduled_) {
        poll_deadline = scheduled_->limit;
        cancel = scheduled_->cancel;
    } else {
        const auto first_limit = std::min(poll_deadline, deadline_);
        // Rounded up: a cancel that fires before the poll's limit would read
        // as the query's budget running out.
        const auto delay = std::max(std::chrono::ceil<std::chrono::milliseconds>(first_limit - Clock::now()),
                                    std::chrono::milliseconds(0));
        app_.shell().workers().spawn_after(delay, [cancel]() mutable { cancel.cancel(); });
    }
    auto polled = provider->poll_resumable_task(task_id, std::move(meta), cancel);
    place.reset();
    // A poll cut short by a stop tells nothing: the row stays as it was.
    if (scheduled_ && scheduled_->stopping()) return std::unexpected(std::string(kPollStoppedText));

    const Clock::time_point now = Clock::now();
    if (now >= poll_deadline) {
        if (row.status != job_state::kSucceeded && past_job_deadline(row, *provider))
            return no_verdict_in_time(row, *provider, std::string(kPollTimeoutText));
        return with_remark(row, kPollTimeoutText);
    }
    if (cancel.cancelled() || now >= deadline_) {
        if (row.status != job_state::kSucceeded && past_job_deadline(row, *provider))
            return no_verdict_in_time(row, *provider, std::string(kQueryBudgetText));
        return budget_exhausted();
    }
    return after_poll(row, *provider, std::move(polled));
}

base::Result<GenerationJobStatus> StatusQuery::after_poll(const GenerationJobRow& row, const ai::AiProvider& provider,
                                                          ai::Result<ai::ResumableTaskPoll> polled) {
    using State = ai::ResumableTaskPoll::State;
    const bool succeeded = polled && polled->state == State::Succeeded;
    // Only a forced refresh gets here with a succeeded row: a poll that does
    // not confirm it never takes the stored result away.
    if (row.status == job_state::kSucceeded && !succeeded) return with_remark(row, kKeptResultText);

    if (!polled) {
        const ai::AiError& error = polled.error();
        // A failure marked transient is no verdict, whatever its text says.
        const bool final = !error.transient &&
                           (error.kind == ai::AiErrorKind::TaskFailed ||
                            (error.kind == ai::AiErrorKind::Provider && is_terminal_task_query_error(error.message)));
        if (final) {
            latest_poll_errors().forget(job_id_);
            return record(row, job_state::kFailed, std::nullopt, error.message);
        }
        // A poll that could not be made (no key set yet: a process just
        // started, before the page handed its keys over) asked nothing, so
        // it settles no deadline: the task is asked once it can be.
        const bool asked = error.kind != ai::AiErrorKind::InvalidRequest;
        if (asked && past_job_deadline(row, provider)) {
            latest_poll_errors().forget(job_id_);
            return no_verdict_in_time(row, provider, error.text());
        }
        latest_poll_errors().remember(job_id_, error.text());
        const std::string_view shown = row.status == job_state::kQueued ? job_state::kRunning : row.status;
        return built_from_row(row, shown, std::nullopt, error.text());
    }
    latest_poll_errors().forget(job_id_);
    switch (polled->state) {
        case State::Running:
            if (out_of_budget()) return budget_exhausted();
            if (past_job_deadline(row, provider)) return no_verdict_in_time(row, provider, std::nullopt);
            if (!scheduled_) (void)touch_generation_job(app_, job_id_);
            return generation_job_status_from_row(row);
        case State::Failed: return record(row, job_state::kFailed, std::nullopt, std::move(polled->message));
        case State::Succeeded: break;
    }
    ASSIGN_OR_RETURN(std::string result, persist_inline_generation_result(app_, std::move(polled->output)));
    return record(row, job_state::kSucceeded, std::move(result), std::nullopt);
}

base::Result<GenerationJobStatus> StatusQuery::record(const GenerationJobRow& row, std::string_view status,
                                                      std::optional<std::string> result,
                                                      std::optional<std::string> error) {
    if (out_of_budget()) return budget_exhausted();
    ASSIGN_OR_RETURN(bool written, update_generation_job_if_status(app_, job_id_, row.status, status, result, error));
    if (written) return built_from_row(row, status, std::move(result), std::move(error));
    ASSIGN_OR_RETURN(std::optional<GenerationJobRow> now, load_generation_job(app_, job_id_));
    if (!now) return not_found_status(job_id_);
    return generation_job_status_from_row(*now);
}

// A status request that came while the scheduler polls the job waits for
// that poll within its budget and answers the row as it then stands: no
// second poll, no second writer. A job past its deadline whose poll still
// hangs is answered "unknown", as the poll will store it.
base::Result<GenerationJobStatus> join_scheduled_poll(const shell::AppHandle& app, std::string_view job_id,
                                                      Clock::time_point deadline,
                                                      const GenerationJobSettings& settings) {
    const bool joined = wait_for_scheduled_poll(job_id, deadline);
    ASSIGN_OR_RETURN(std::optional<GenerationJobRow> loaded, load_generation_job(app, job_id));
    if (!loaded) return not_found_status(job_id);
    const GenerationJobRow& row = *loaded;
    if (!is_followed_state(row)) return generation_job_status_from_row(row);
    if (joined) {
        // The poll it joined may have failed without a verdict: the answer
        // says why the job does not move, as the poll's own answer would.
        std::optional<std::string> error = latest_poll_errors().of(job_id);
        if (!error) return generation_job_status_from_row(row);
        const std::string_view shown = row.status == job_state::kQueued ? job_state::kRunning : row.status;
        return built_from_row(row, shown, std::nullopt, std::move(error));
    }
    std::shared_ptr<ai::AiProvider> provider = settings.providers().get(row.provider_id);
    if (!provider || !provider->job_deadline() ||
        base::current_time_millis() - row.created_at < provider->job_deadline()->count())
        return generation_job_status_from_row(row);
    return built_from_row(row, job_state::kUnknown, std::nullopt,
                          no_verdict_text(*provider, std::string(kPollTimeoutText)));
}

}  // namespace

JobQueryLock::~JobQueryLock() {
    if (job_id_) release_job_query_lock(*job_id_);
}

base::Result<JobQueryLock> acquire_job_query_lock(std::string_view job_id, JobQueryHolder holder) {
    JobQueryLocks& locks = job_query_locks();
    std::lock_guard lock(locks.mutex);
    auto [found, inserted] = locks.held.try_emplace(std::string(job_id), holder);
    if (inserted) return JobQueryLock(std::string(job_id));
    if (found->second == JobQueryHolder::Scheduler) return std::unexpected(std::string(kScheduledPollText));
    return std::unexpected(std::string(kQueryBusyText));
}

void release_job_query_lock(std::string_view job_id) {
    JobQueryLocks& locks = job_query_locks();
    {
        std::lock_guard lock(locks.mutex);
        if (auto found = locks.held.find(job_id); found != locks.held.end()) locks.held.erase(found);
    }
    locks.released.notify_all();
}

std::chrono::milliseconds status_request_budget(std::optional<std::uint64_t> timeout_ms) {
    if (!timeout_ms) return kMaxBudget;
    const std::uint64_t clamped =
        std::clamp<std::uint64_t>(*timeout_ms, 1, static_cast<std::uint64_t>(kMaxBudget.count()));
    return std::chrono::milliseconds(clamped);
}

base::Result<GenerationJobStatus> query_generation_job_status(const shell::AppHandle& app, std::string_view job_id,
                                                              bool force_refresh, Clock::time_point deadline,
                                                              const GenerationJobSettings& settings) {
    return StatusQuery(app, job_id, deadline, settings).run(force_refresh);
}

base::Result<GenerationJobStatus> get_generate_image_job(const shell::AppHandle& app, std::string_view job_id,
                                                         std::optional<bool> force_refresh,
                                                         std::optional<std::uint64_t> timeout_ms,
                                                         const GenerationJobSettings& settings) {
    const Clock::time_point deadline = Clock::now() + status_request_budget(timeout_ms);
    auto lock = acquire_job_query_lock(job_id, JobQueryHolder::Page);
    if (!lock && lock.error() == kScheduledPollText) return join_scheduled_poll(app, job_id, deadline, settings);
    if (!lock) return std::unexpected(std::move(lock.error()));
    // The lock goes only after the query returned, and the query returns
    // only once its poll has stopped.
    return query_generation_job_status(app, job_id, force_refresh.value_or(false), deadline, settings);
}

ScheduledPollOutcome poll_scheduled_generation_job(const shell::AppHandle& app, std::string_view job_id,
                                                   const GenerationJobSettings& settings, const ScheduledPoll& poll) {
    using Next = ScheduledPollOutcome::Next;
    auto lock = acquire_job_query_lock(job_id, JobQueryHolder::Scheduler);
    if (!lock) return {Next::Busy, kDefaultPollPause};
    auto loaded = load_generation_job(app, job_id);
    if (!loaded) return {Next::Retry, {}};
    if (!*loaded || !is_followed_state(**loaded)) return {Next::Leave, {}};
    // Another live process follows it: its polls are that process's.
    if ((*loaded)->owner && generation_owner_state(app, *(*loaded)->owner) == storage::OwnerState::Alive)
        return {Next::Leave, {}};
    std::shared_ptr<ai::AiProvider> provider = settings.providers().get((*loaded)->provider_id);
    if (!provider) return {Next::Leave, {}};
    const std::chrono::milliseconds pause = provider->task_poll_pause();

    auto answered = StatusQuery(app, job_id, poll.limit, settings, &poll).answer(**loaded, false);
    if (poll.stopping()) return {Next::Leave, {}};
    if (!answered) return {Next::Retry, {}};
    if (answered->status != job_state::kRunning && answered->status != job_state::kQueued) return {Next::Leave, {}};
    // A failure that was no verdict is asked again after a growing pause.
    if (answered->error) return {Next::Retry, {}};
    return {Next::Again, pause};
}

bool is_terminal_task_query_error(std::string_view message) {
    const std::string lowered = base::ascii_lower(base::trim_unicode_white_space(message));
    return std::ranges::any_of(kTerminalPhrases, [&](std::string_view phrase) {
        const std::size_t found = lowered.find(phrase);
        if (found == std::string::npos) return false;
        return !is_status_phrase(phrase) || !quotes_a_proxy_page(lowered, found + phrase.size());
    });
}

}  // namespace quorvane::generation
