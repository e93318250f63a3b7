#pragma once
// The "kie" provider: nano-banana and gpt-image-2 images as KIE tasks.
// References become URLs first (uploaded when local), then a task is created
// and its record read until it ends; `generate` polls every 2.5 seconds.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/provider.hpp"
#include "ai/providers/async_image/resumable_task_provider.hpp"
#include "ai/providers/kit/poll_loop.hpp"
#include "net/http_client.hpp"

namespace quorvane::ai::kie {

// The KIE client speaks HTTP/1.1 only.
[[nodiscard]] base::Result<net::HttpClient> build_kie_http_client();

// The pause between two polls of a running task.
inline constexpr std::chrono::milliseconds kKiePollPause{2500};

class KieProvider final : public async_image::ResumableTaskProvider {
public:
    explicit KieProvider(const kit::Sleeper& sleeper = kit::shutdown_aware_sleeper());

    std::string_view id() const override { return "kie"; }
    bool supports_model(std::string_view model) const override;
    std::vector<std::string> list_models() const override;
    Result<ResumableTaskSubmission> submit_resumable_task(GenerateRequestDto request) const override;
    Result<ResumableTaskPoll> poll_resumable_task(std::string task_id, std::optional<codec::Json> metadata,
                                                  net::CancelToken cancel = {}) const override;
    Result<std::string> generate(GenerateRequestDto request) const override;
    std::chrono::milliseconds task_poll_pause() const override { return kKiePollPause; }

private:
    // Uploads the references and creates the task; its id.
    Result<std::string> create_task(const GenerateRequestDto& request, std::string_view key, bool log_request) const;
};

std::shared_ptr<AiProvider> new_kie_provider();

}  // namespace quorvane::ai::kie
