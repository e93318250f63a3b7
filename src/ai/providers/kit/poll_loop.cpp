#include "ai/providers/kit/poll_loop.hpp"

#include "net/shutdown_token.hpp"

namespace quorvane::ai::kit {

namespace {
class ShutdownAwareSleeper final : public Sleeper {
public:
    bool pause(std::chrono::milliseconds duration) const override {
        return !net::process_shutdown_token().wait_for(duration);
    }
};
}  // namespace

const Sleeper& shutdown_aware_sleeper() {
    static const ShutdownAwareSleeper sleeper;
    return sleeper;
}

Result<std::string> poll_task_until_done(const PollSettings& settings, const Sleeper& sleeper,
                                         const std::function<Result<ResumableTaskPoll>()>& poll_once) {
    std::function<PollStep<std::string>()> poll = [&]() -> PollStep<std::string> {
        auto polled = poll_once();
        RETURN_IF_ERROR(polled);
        switch (polled->state) {
            case ResumableTaskPoll::State::Running: return std::nullopt;
            case ResumableTaskPoll::State::Succeeded: return std::move(polled->output);
            case ResumableTaskPoll::State::Failed:
                return std::unexpected(AiError::task_failed(std::move(polled->message)));
        }
        return std::nullopt;
    };
    return poll_until_done(settings, sleeper, poll);
}

Result<std::string> run_resumable_task(const AiProvider& provider, GenerateRequestDto request,
                                       const PollSettings& settings, const Sleeper& sleeper) {
    auto submitted = provider.submit_resumable_task(std::move(request));
    RETURN_IF_ERROR(submitted);
    if (auto* done = submitted->completion()) return std::move(done->output);
    const ResumableTaskSubmission::Submitted& task = *submitted->task();
    return poll_task_until_done(settings, sleeper, [&] {
        return provider.poll_resumable_task(task.external_task_id, task.external_task_meta);
    });
}

}  // namespace quorvane::ai::kit
