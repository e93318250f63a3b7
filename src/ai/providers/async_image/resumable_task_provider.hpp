#pragma once
// What the resumable task providers (fal, kie, runninghub) share: every
// request is a task that a job submits and later polls, over one client,
// with one key, and `generate` waits on the task with the given sleeper. Each
// provider adds its models, its submission, its poll and that wait.
#include <optional>
#include <string>

#include "ai/provider.hpp"
#include "ai/providers/kit/api_key_cell.hpp"
#include "ai/providers/kit/poll_loop.hpp"
#include "codec/json.hpp"
#include "net/http_client.hpp"

namespace quorvane::ai::async_image {

class ResumableTaskProvider : public AiProvider {
public:
    ResumableTaskProvider(net::HttpClient client, const kit::Sleeper& sleeper)
        : client_(std::move(client)), sleeper_(sleeper) {}

    Result<void> set_api_key(std::string key) const final {
        api_key_.set(std::move(key));
        return {};
    }
    bool supports_resumable_tasks() const final { return true; }
    bool is_resumable_request(const GenerateRequestDto&) const final { return true; }
    Result<ResumableTaskSubmission> submit_resumable_task(GenerateRequestDto request) const override = 0;
    Result<ResumableTaskPoll> poll_resumable_task(std::string task_id, std::optional<codec::Json> metadata,
                                                  net::CancelToken cancel = {}) const override = 0;

protected:
    const net::HttpClient& client() const { return client_; }
    const kit::ApiKeyCell& api_key() const { return api_key_; }
    const kit::Sleeper& sleeper() const { return sleeper_; }

private:
    net::HttpClient client_;
    kit::ApiKeyCell api_key_;
    const kit::Sleeper& sleeper_;
};

}  // namespace quorvane::ai::async_image
