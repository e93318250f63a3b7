#pragma once
// The "fal" provider: nano-banana images through the fal queue. A submission
// answers a request id and the URLs to follow it by; a poll checks the status
// and, once complete, fetches the result. `generate` does both, polling every
// two seconds until the task ends.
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

namespace quorvane::ai::fal {

inline constexpr std::string_view kDefaultModelPath = "fal-ai/nano-banana-2";

// The queue application a request addresses: pro or 2, "/edit" with references.
std::string fal_model_path(const GenerateRequestDto& request);
// The submission body: a generic object, keys in byte order.
codec::Json build_fal_submit_body(const GenerateRequestDto& request);

class FalProvider final : public async_image::ResumableTaskProvider {
public:
    explicit FalProvider(const kit::Sleeper& sleeper = kit::shutdown_aware_sleeper());

    std::string_view id() const override { return "fal"; }
    bool supports_model(std::string_view model) const override;
    std::vector<std::string> list_models() const override;
    Result<ResumableTaskSubmission> submit_resumable_task(GenerateRequestDto request) const override;
    Result<ResumableTaskPoll> poll_resumable_task(std::string task_id, std::optional<codec::Json> metadata,
                                                  net::CancelToken cancel = {}) const override;
    Result<std::string> generate(GenerateRequestDto request) const override;

private:
    kit::TaskPollAttempt poll_task(std::string_view task_id, const codec::Json* metadata,
                                   const net::CancelToken& cancel) const;
};

std::shared_ptr<AiProvider> new_fal_provider();

}  // namespace quorvane::ai::fal
