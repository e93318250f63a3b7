#pragma once
// The "bltcy" provider: images and chat through the 柏拉图 AI service's
// OpenAI-style interface. gpt-image-2 goes to generations (edits with
// references), nano-banana-2-4k to edits, every other model to chat. An
// answer that names a task makes a job that follows it by its id; a
// one-shot generation polls it here until it yields an image.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/provider.hpp"
#include "ai/providers/kit/api_key_cell.hpp"
#include "ai/providers/kit/poll_loop.hpp"
#include "codec/json.hpp"
#include "net/http_client.hpp"
#include "net/shutdown_token.hpp"

namespace quorvane::ai::bltcy {

// How long a job waits for a task's verdict, from its submission.
inline constexpr std::chrono::milliseconds kBltcyJobDeadline{300'000};

// The texts of one of the four exchanges: its log lines and its errors.
struct BltcyExchangeTexts {
    std::string_view status_line;
    std::string_view bytes_line;
    std::string_view failure;  // "... request failed {}: {}"
    std::string_view parse;    // "Failed to parse ...: {}. Response was: {}"
};

class BltcyProvider final : public AiProvider {
public:
    explicit BltcyProvider(const kit::Sleeper& sleeper = kit::shutdown_aware_sleeper());

    std::string_view id() const override { return "bltcy"; }
    bool supports_model(std::string_view model) const override;
    std::vector<std::string> list_models() const override;
    Result<void> set_api_key(std::string key) const override;
    Result<std::string> generate(GenerateRequestDto request) const override;
    bool supports_resumable_tasks() const override { return true; }
    bool is_resumable_request(const GenerateRequestDto&) const override { return true; }
    Result<ResumableTaskSubmission> submit_resumable_task(GenerateRequestDto request) const override;
    Result<ResumableTaskPoll> poll_resumable_task(std::string task_id, std::optional<codec::Json> metadata,
                                                  net::CancelToken cancel = {}) const override;
    std::optional<std::chrono::milliseconds> job_deadline() const override { return kBltcyJobDeadline; }

private:
    Result<codec::Json> send(net::HttpRequest request, std::string_view key, const BltcyExchangeTexts& texts) const;
    // As send; a failure says whether asking again may cure it.
    base::Expected<codec::Json, kit::PollFailure> exchange_json(
        const net::HttpRequest& request, std::string_view key, const BltcyExchangeTexts& texts,
        const net::CancelToken& cancel = net::paid_request_token()) const;
    net::HttpRequest task_status_request(std::string_view key, std::string_view task_id) const;
    kit::TaskPollAttempt poll_once(const net::HttpRequest& http, std::string_view key,
                                   const net::CancelToken& cancel) const;
    Result<codec::Json> send_generations(const GenerateRequestDto& request, std::string_view key,
                                         std::string_view upstream) const;
    Result<codec::Json> send_bltcy_image_edit(const GenerateRequestDto& request, std::string_view key,
                                              std::string_view upstream) const;
    Result<codec::Json> send_chat(const GenerateRequestDto& request, std::string_view key,
                                  std::string_view upstream) const;
    Result<std::string> wait_for_bltcy_task(std::string_view key, std::string_view task_id) const;

    net::HttpClient client_;
    kit::ApiKeyCell api_key_;
    const kit::Sleeper& sleeper_;
};

std::shared_ptr<AiProvider> new_bltcy_provider();

}  // namespace quorvane::ai::bltcy
