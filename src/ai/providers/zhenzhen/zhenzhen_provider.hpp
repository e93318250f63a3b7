#pragma once
// The "zhenzhen" provider: an OpenAI-style image and chat service whose
// image endpoints run as tasks. A request without size and ratio is a chat
// request; any other becomes an edit task (with references) or a generation
// task. A job submits and follows the task by its id; a one-shot generation
// polls it here until it yields an image.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ai/providers/async_image/image_task_provider.hpp"
#include "ai/providers/zhenzhen/zhenzhen_tasks.hpp"
#include "base/result.hpp"
#include "log/targets.hpp"
#include "net/http_client.hpp"

namespace quorvane::ai::zhenzhen {

// HTTP/1.1 with long time-outs: 30 s to connect, 1000 s in all.
[[nodiscard]] base::Result<net::HttpClient> build_zhenzhen_hardened_http_client();

class ZhenzhenProvider final : public async_image::ImageTaskProvider {
public:
    explicit ZhenzhenProvider(const kit::Sleeper& sleeper = kit::shutdown_aware_sleeper());

    std::string_view id() const override { return "zhenzhen"; }
    bool supports_model(std::string_view model) const override;
    std::vector<std::string> list_models() const override;
    Result<ResumableTaskSubmission> submit_resumable_task(GenerateRequestDto request) const override;
    Result<ResumableTaskPoll> poll_resumable_task(std::string task_id, std::optional<codec::Json> metadata,
                                                  net::CancelToken cancel = {}) const override;

protected:
    Result<std::string> wait_for_task(std::string_view task_id) const override;
};

// The model name the service receives: the prefix removed, the aliases and
// the "-2k"/"-4k" names collapsed (the tier comes from the request's size).
std::string resolve_zhenzhen_upstream_model(std::string_view model);

std::shared_ptr<AiProvider> new_zhenzhen_provider();

}  // namespace quorvane::ai::zhenzhen
