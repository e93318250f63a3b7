/*
 * Carries a service task from its submission to its output or its error. run_resumable_task
 * submits the task and, unless that already gave the output, hands it to poll_task_until_done.
 * That loop asks for the state, takes the length of each pause from a PollBackoff and spends it in
 * the Sleeper. Whether a failed poll is asked again rests on its transient flag, set from the HTTP
 * status and body or from the error's kind; poll_result_of carries the same flag on for a single
 * query.
 */
#include "ai/providers/kit/poll_loop.hpp"

#include <algorithm>

#include "base/text.hpp"
#include "log/log.hpp"
#include "net/paid_create.hpp"
#include "net/shutdown_token.hpp"

namespace quorvane::ai::kit {

namespace {
class ShutdownAwareSleeper final : public Sleeper {
public:
    // The paid cut comes before the drain ends, and the shutdown cancels it too.
    bool pause(std::chrono::milliseconds duration) const override {
        // The wait is negated because pause answers true only for a full pause; a false here makes
        // the poll loop give up.
        return !net::paid_request_token().wait_for(duration);
    }
};
}  // namespace

const Sleeper& shutdown_aware_sleeper() {
    static const ShutdownAwareSleeper sleeper;
    return sleeper;
}

AiError stopped_waiting_error(std::string_view task_id) {
    // A cancelled wait, as before: a job judges it one the service may hold.
    return AiError::network(net::HttpError{
        net::HttpErrorKind::Cancelled,
        net::create_may_have_been_taken("image task", "the app stopped while waiting for its result", task_id)});
}

bool looks_like_a_proxy_page(std::string_view body) {
    const std::string_view trimmed = base::trim_unicode_white_space(body);
    return trimmed.empty() || trimmed.starts_with('<');
}

bool is_transient_status(std::uint16_t status, std::string_view body) {
    if (status >= 500 || status == 429 || status == 408) return true;
    // A 404 with an HTML page is asked again, while a 404 with a JSON error body is a verdict.
    return status >= 400 && looks_like_a_proxy_page(body);
}

PollFailure poll_failure_of(AiError error) {
    const bool transient = error.kind == AiErrorKind::Network;
    return PollFailure(std::move(error), transient);
}

std::chrono::milliseconds PollBackoff::after_transient(std::string_view log_target, const AiError& failure) {
    const std::chrono::milliseconds pause = next_transient_;
    log::warn(log_target, "Task poll failed for now, asking again in {} ms: {}", pause.count(), failure.text());
    // Doubling is capped after each step, so failures in a row pause 2, 4, 8, 16, 30 and then 30
    // seconds again; after_running starts the row over.
    next_transient_ = std::min(next_transient_ * 2, kMaxTransientPause);
    return pause;
}

Result<ResumableTaskPoll> poll_result_of(TaskPollAttempt attempt) {
    if (!attempt) {
        // The flag travels with the error: a job never judges a failure by its text.
        if (attempt.error().transient) return std::unexpected(std::move(attempt.error().error).for_now());
        return std::unexpected(std::move(attempt.error().error));
    }
    return std::move(*attempt);
}

Result<std::string> poll_task_until_done(const PollSettings& settings, const Sleeper& sleeper,
                                         std::string_view log_target, std::string_view task_id,
                                         const std::function<TaskPollAttempt()>& poll_once) {
    PollBackoff backoff(settings.interval);
    // Counting starts at 1 and the limit is checked after the poll, so max_polls of 3 means three
    // polls with two pauses between them and none after the last.
    for (std::uint32_t polls = 1;; ++polls) {
        TaskPollAttempt polled = poll_once();
        std::chrono::milliseconds pause{0};
        if (!polled) {
            if (!polled.error().transient) return std::unexpected(std::move(polled.error().error));
            // On the last allowed poll the failure itself is returned, not the limit's error,
            // since it says more about why no state was read.
            if (settings.limit && polls >= settings.limit->max_polls)
                return std::unexpected(std::move(polled.error().error));
            pause = backoff.after_transient(log_target, polled.error().error);
        } else {
            switch (polled->state) {
                case ResumableTaskPoll::State::Running: break;
                case ResumableTaskPoll::State::Succeeded: return std::move(polled->output);
                case ResumableTaskPoll::State::Failed:
                    return std::unexpected(AiError::task_failed(std::move(polled->message)));
            }
            if (settings.limit && polls >= settings.limit->max_polls) return std::unexpected(settings.limit->error);
            pause = backoff.after_running();
        }
        if (!sleeper.pause(pause)) return std::unexpected(stopped_waiting_error(task_id));
    }
}

Result<std::string> run_resumable_task(
    const AiProvider& provider, GenerateRequestDto request, const PollSettings& settings, const Sleeper& sleeper,
    std::string_view log_target,
    const std::function<TaskPollAttempt(const ResumableTaskSubmission::Submitted&)>& poll_once) {
    auto submitted = provider.submit_resumable_task(std::move(request));
    RETURN_IF_ERROR(submitted);
    if (auto* done = submitted->completion()) return std::move(done->output);
    const ResumableTaskSubmission::Submitted& task = *submitted->task();
    // The closure holds task by reference, which is sound because submitted outlives the whole
    // wait in this frame.
    return poll_task_until_done(settings, sleeper, log_target, task.external_task_id, [&] { return poll_once(task); });
}

}  // namespace quorvane::ai::kit
