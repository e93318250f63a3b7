#pragma once
// The "grsai" image provider: nano-banana models through the draw route,
// gpt-image models through the gpt-image route. Every generation is a task
// at the service: submitted and handed to the image jobs to poll (resumable),
// or submitted and polled here every 2 seconds until it ends (generate).
// No client is kept: each request builds one under the network policy in
// force at that moment.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/provider.hpp"
#include "ai/providers/kit/api_key_cell.hpp"
#include "ai/providers/kit/poll_loop.hpp"
#include "codec/json.hpp"

namespace quorvane::ai::grsai {

enum class GrsaiRoute { Draw, GptImage };

class GrsaiProvider final : public AiProvider {
public:
    explicit GrsaiProvider(const kit::Sleeper& sleeper = kit::shutdown_aware_sleeper());

    std::string_view id() const override { return "grsai"; }
    bool supports_model(std::string_view model) const override;
    std::vector<std::string> list_models() const override;
    Result<void> set_api_key(std::string key) const override;
    bool supports_resumable_tasks() const override { return true; }
    bool is_resumable_request(const GenerateRequestDto& request) const override;
    Result<ResumableTaskSubmission> submit_resumable_task(GenerateRequestDto request) const override;
    Result<ResumableTaskPoll> poll_resumable_task(std::string task_id, std::optional<codec::Json> metadata,
                                                  net::CancelToken cancel = {}) const override;
    Result<std::string> generate(GenerateRequestDto request) const override;

    const std::string& base_url() const { return base_url_; }
    Result<std::string> require_api_key() const { return api_key_.require(); }

private:
    std::string base_url_;
    kit::ApiKeyCell api_key_;
    const kit::Sleeper& sleeper_;
};

// The upstream model name of a request (logged each time).
std::string resolve_grsai_model(const GenerateRequestDto& request);
GrsaiRoute grsai_route_of(std::string_view resolved_model);
// The route of a stored task: its id's form first, then the metadata.
GrsaiRoute grsai_poll_route(std::string_view task_id, const std::optional<codec::Json>& metadata);

// The generation request of the model's route; the answer as JSON.
Result<codec::Json> send_grsai_generation_request(const GrsaiProvider& provider, std::string_view resolved_model,
                                                  const GenerateRequestDto& request, bool async_reply);
// One result query: running, succeeded with the image URL, or failed; a
// failure says whether asking again may cure it.
kit::TaskPollAttempt query_grsai_task_result(const GrsaiProvider& provider, std::string_view task_id, GrsaiRoute route,
                                             const net::CancelToken& cancel = {});

std::shared_ptr<AiProvider> new_grsai_provider();

}  // namespace quorvane::ai::grsai
