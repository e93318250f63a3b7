#pragma once
// Polling a service task: no pause before the first poll, one pause after
// each "still running", an optional limit on the number of polls. Pauses go
// through an injected Sleeper, so tests run many polls at once and see each
// pause; the default one wakes when the process shuts down.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "ai/ai_error.hpp"
#include "ai/provider.hpp"
#include "ai/providers/kit/exchange.hpp"

namespace quorvane::ai::kit {

class Sleeper {
public:
    virtual ~Sleeper() = default;
    // False when the pause was cut short and the caller should stop.
    virtual bool pause(std::chrono::milliseconds duration) const = 0;
};

// Pauses until the stop cuts the paid requests still out (or the process
// shuts down): a one-shot wait asleep between polls must answer while its
// answer can still reach the host.
const Sleeper& shutdown_aware_sleeper();

// What a one-shot wait answers when the stop ends it: the service took the
// task, and this answer is the only place its id lives.
AiError stopped_waiting_error(std::string_view task_id);

struct PollLimit {
    std::uint32_t max_polls = 0;
    AiError error;  // answered when the last poll still found the task running
};

struct PollSettings {
    std::chrono::milliseconds interval{0};
    std::optional<PollLimit> limit;
};

// One poll: a value when the task is done, nothing while it still runs.
template <class T>
using PollStep = Result<std::optional<T>>;

// Why a poll did not read the task's state. A transient failure may be cured
// by asking again (no answer, the service or a proxy in front of it failing
// for now); any other is the service's own verdict and ends the wait.
struct PollFailure {
    PollFailure(AiError failure, bool worth_retrying = false) : error(std::move(failure)), transient(worth_retrying) {}
    AiError error;
    bool transient = false;
};

// An empty body or a web page: what a proxy in front of a service answers
// (its 404 page, a login wall), not the service's own error.
bool looks_like_a_proxy_page(std::string_view body);

// 5xx, 429, 408, and a 4xx that looks like a proxy's page.
bool is_transient_status(std::uint16_t status, std::string_view body);

// A poll error that came with no answer from the service (no connection, a
// reset, a time-out, an unreadable or undecodable body) may be cured by
// asking again; any other is a verdict.
PollFailure poll_failure_of(AiError error);

// The pauses between polls: the interval after a running answer; after a
// transient failure 2 s, doubled for each one in a row, up to 30 s.
class PollBackoff {
public:
    static constexpr std::chrono::milliseconds kFirstTransientPause{2000};
    static constexpr std::chrono::milliseconds kMaxTransientPause{30000};

    explicit PollBackoff(std::chrono::milliseconds interval) : interval_(interval) {}
    std::chrono::milliseconds after_running() {
        next_transient_ = kFirstTransientPause;
        return interval_;
    }
    // Logs the failure under `log_target`.
    std::chrono::milliseconds after_transient(std::string_view log_target, const AiError& failure);

private:
    std::chrono::milliseconds interval_;
    std::chrono::milliseconds next_transient_ = kFirstTransientPause;
};

// One poll of a task as the wait reads it.
using TaskPollAttempt = base::Expected<ResumableTaskPoll, PollFailure>;

// The poll as a single query answers it: the error, marked transient when
// asking again may cure it.
Result<ResumableTaskPoll> poll_result_of(TaskPollAttempt attempt);

// Polls until a step gives a value or an error, the limit passes, or a pause
// is cut short (the cancelled network error).
template <class T>
Result<T> poll_until_done(const PollSettings& settings, const Sleeper& sleeper,
                          const std::function<PollStep<T>()>& poll);

// Polls the task `task_id` by `poll_once` until it succeeded (its output),
// failed (a task-failed error with its message), a poll failed with a
// verdict, or the limit passes. A transient failure is asked again after a
// PollBackoff pause (logged under `log_target`); it counts as a poll of the
// limit, and ends the wait only when the last poll failed so. A pause cut
// short ends it with stopped_waiting_error.
Result<std::string> poll_task_until_done(const PollSettings& settings, const Sleeper& sleeper,
                                         std::string_view log_target, std::string_view task_id,
                                         const std::function<TaskPollAttempt()>& poll_once);

// Submits through the provider and, unless it completed at once, polls by
// `poll_once` at once and then as poll_task_until_done does.
Result<std::string> run_resumable_task(
    const AiProvider& provider, GenerateRequestDto request, const PollSettings& settings, const Sleeper& sleeper,
    std::string_view log_target,
    const std::function<TaskPollAttempt(const ResumableTaskSubmission::Submitted&)>& poll_once);

template <class T>
Result<T> poll_until_done(const PollSettings& settings, const Sleeper& sleeper,
                          const std::function<PollStep<T>()>& poll) {
    for (std::uint32_t polls = 1;; ++polls) {
        PollStep<T> step = poll();
        RETURN_IF_ERROR(step);
        if (*step) return std::move(**step);
        if (settings.limit && polls >= settings.limit->max_polls) return std::unexpected(settings.limit->error);
        if (!sleeper.pause(settings.interval)) return std::unexpected(cancelled_error());
    }
}

}  // namespace quorvane::ai::kit
