#pragma once
// The gateway provider: one object per registry id ("newapi", "newapi2",
// "newapi2-high", "mirevo"), each with its own HTTP client and API key. The
// gateway's address, model and request format come with every request under
// extra_params "newapi_config"; nothing of them lives in the object.
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/provider.hpp"
#include "ai/providers/kit/api_key_cell.hpp"
#include "ai/providers/newapi/config.hpp"
#include "ai/providers/newapi/exchange.hpp"
#include "net/http_client.hpp"

namespace quorvane::ai::newapi {

class NewApiProvider final : public AiProvider {
public:
    // `options` lets tests pace the exchange's retry pauses.
    explicit NewApiProvider(std::string id, ExchangeOptions options = {});

    std::string_view id() const override { return id_; }
    bool supports_model(std::string_view model) const override;
    std::vector<std::string> list_models() const override;
    Result<void> set_api_key(std::string key) const override;
    bool supports_resumable_tasks() const override { return false; }
    bool is_resumable_request(const GenerateRequestDto& request) const override;
    // The same request as generate; with async_image_task set, the gateway
    // may answer with a task that poll_resumable_task follows.
    Result<ResumableTaskSubmission> submit_resumable_task(GenerateRequestDto request) const override;
    Result<ResumableTaskPoll> poll_resumable_task(std::string task_id, std::optional<codec::Json> metadata,
                                                  net::CancelToken cancel = {}) const override;
    Result<std::string> generate(GenerateRequestDto request) const override;
    Result<TextGenerationOutcome> generate_with_completion_status(
        GenerateRequestDto request, std::optional<std::uint32_t> max_output_tokens) const override;

    // The stored key as set (untrimmed), or "API key not set" when it is
    // absent or blank. Copied once per request: a later set_api_key does not
    // reach a request already running.
    Result<std::string> read_newapi_api_key() const;

    // The client and exchange options that the request functions use.
    NewApiExchange exchange() const { return {client_, options_}; }

private:
    net::HttpClient client_;
    kit::ApiKeyCell api_key_;
    std::string id_;
    ExchangeOptions options_;
};

std::shared_ptr<AiProvider> new_newapi_provider(std::string_view id);

// The request in the settings' format, through exactly one format path (its
// own fallbacks included): the gateway's final answer.
Result<codec::Json> send_newapi_image_request(NewApiExchange gateway, const GenerateRequestDto& request,
                                              const NewApiConfig& config, const std::string& api_key);

}  // namespace quorvane::ai::newapi
