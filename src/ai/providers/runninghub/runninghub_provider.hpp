#pragma once
// The "runninghub" provider: two image-editing models run as RunningHub
// tasks. Resumable: a job submits and stores the task id, then polls with one
// query each; `generate` submits and queries every 5 seconds until the task ends.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/provider.hpp"
#include "ai/providers/async_image/resumable_task_provider.hpp"
#include "ai/providers/kit/poll_loop.hpp"
#include "codec/json.hpp"
#include "net/http_client.hpp"

namespace quorvane::ai::runninghub {

// The first "results" element's trimmed "url", when not empty.
std::optional<std::string> runninghub_result_url(const codec::Json& answer);
// "status" when it is a string, else "UNKNOWN".
std::string runninghub_status_word(const codec::Json& answer);
Result<ResumableTaskSubmission> read_runninghub_submission(const codec::Json& answer);
Result<ResumableTaskPoll> read_runninghub_status(const codec::Json& answer);

// The pause between two polls of a running task.
inline constexpr std::chrono::milliseconds kRunningHubPollPause{5000};

class RunningHubProvider final : public async_image::ResumableTaskProvider {
public:
    explicit RunningHubProvider(const kit::Sleeper& sleeper = kit::shutdown_aware_sleeper());

    std::string_view id() const override { return "runninghub"; }
    bool supports_model(std::string_view model) const override;
    std::vector<std::string> list_models() const override;
    Result<ResumableTaskSubmission> submit_resumable_task(GenerateRequestDto request) const override;
    Result<ResumableTaskPoll> poll_resumable_task(std::string task_id, std::optional<codec::Json> metadata,
                                                  net::CancelToken cancel = {}) const override;
    Result<std::string> generate(GenerateRequestDto request) const override;
    std::chrono::milliseconds task_poll_pause() const override { return kRunningHubPollPause; }

private:
    kit::TaskPollAttempt poll_task(std::string_view task_id, const net::CancelToken& cancel) const;
};

std::shared_ptr<AiProvider> new_runninghub_provider();

}  // namespace quorvane::ai::runninghub
