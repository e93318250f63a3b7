#pragma once
// What the image-task providers (zhenzhen, comfly) hold: the service origin,
// the one client their requests share, the key and the sleeper of their
// poll loops. Each provider adds its models, its routes (a submission is an
// image task, or a chat answered at once) and the poll of one task. A job
// submits and then polls from its status queries, so no thread waits on a
// task; only a one-shot generation waits here.
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "ai/provider.hpp"
#include "ai/providers/kit/api_key_cell.hpp"
#include "ai/providers/kit/poll_loop.hpp"
#include "net/http_client.hpp"

namespace quorvane::ai::async_image {

// How long a job waits for an image task's verdict, from its submission.
inline constexpr std::chrono::milliseconds kImageTaskDeadline{300'000};

class ImageTaskProvider : public AiProvider {
public:
    ImageTaskProvider(std::string base_url, net::HttpClient client, const kit::Sleeper& sleeper)
        : base_url_(std::move(base_url)), client_(std::move(client)), sleeper_(sleeper) {}

    Result<void> set_api_key(std::string key) const final {
        api_key_.set(std::move(key));
        return {};
    }
    // A one-shot generation: submits, then waits here for the task.
    Result<std::string> generate(GenerateRequestDto request) const final {
        auto submitted = submit_resumable_task(std::move(request));
        RETURN_IF_ERROR(submitted);
        if (auto* done = submitted->completion()) return std::move(done->output);
        return wait_for_task(submitted->task()->external_task_id);
    }
    bool supports_resumable_tasks() const final { return true; }
    bool is_resumable_request(const GenerateRequestDto&) const final { return true; }
    std::optional<std::chrono::milliseconds> job_deadline() const final { return kImageTaskDeadline; }
    // An image task is followed by its id alone, also after a restart.
    bool polls_task_by_id() const final { return true; }

    const std::string& base_url() const { return base_url_; }
    const net::HttpClient& client() const { return client_; }
    const kit::Sleeper& sleeper() const { return sleeper_; }
    Result<std::string> require_api_key() const { return api_key_.require(); }

protected:
    // Polls the task until it yields an image, fails, or its wait ends.
    virtual Result<std::string> wait_for_task(std::string_view task_id) const = 0;

private:
    std::string base_url_;
    net::HttpClient client_;
    kit::ApiKeyCell api_key_;
    const kit::Sleeper& sleeper_;
};

}  // namespace quorvane::ai::async_image
