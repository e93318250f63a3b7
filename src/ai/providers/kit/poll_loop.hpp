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

// Pauses on the process shutdown token.
const Sleeper& shutdown_aware_sleeper();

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

// Polls until a step gives a value or an error, the limit passes, or a pause
// is cut short (the cancelled network error).
template <class T>
Result<T> poll_until_done(const PollSettings& settings, const Sleeper& sleeper,
                          const std::function<PollStep<T>()>& poll);

// Polls a task by `poll_once` until it succeeded (its output), failed (a
// task-failed error with its message) or a poll failed.
Result<std::string> poll_task_until_done(const PollSettings& settings, const Sleeper& sleeper,
                                         const std::function<Result<ResumableTaskPoll>()>& poll_once);

// Submits through the provider and, unless it completed at once, polls at
// once and then every interval until the task succeeded (its output), failed
// (a task-failed error with its message) or a call failed.
Result<std::string> run_resumable_task(const AiProvider& provider, GenerateRequestDto request,
                                       const PollSettings& settings, const Sleeper& sleeper = shutdown_aware_sleeper());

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
