#pragma once
// What the image-task providers (zhenzhen, comfly) hold: the service origin,
// the one client their requests share, the key and the sleeper of their
// poll loops. Each provider adds its models, its routes (generation reports
// the id of the image task it starts) and the poll of one task.
#include <expected>
#include <string>

#include "ai/provider.hpp"
#include "ai/providers/kit/api_key_cell.hpp"
#include "ai/providers/kit/poll_loop.hpp"
#include "net/http_client.hpp"

namespace quorvane::ai::async_image {

class ImageTaskProvider : public AiProvider {
public:
    ImageTaskProvider(std::string base_url, net::HttpClient client, const kit::Sleeper& sleeper)
        : base_url_(std::move(base_url)), client_(std::move(client)), sleeper_(sleeper) {}

    Result<void> set_api_key(std::string key) const final {
        api_key_.set(std::move(key));
        return {};
    }
    Result<std::string> generate(GenerateRequestDto request) const final {
        return generate_reporting_task(std::move(request), {});
    }
    // An image task is followed by its id alone, also after a restart.
    bool polls_task_by_id() const final { return true; }

    const std::string& base_url() const { return base_url_; }
    const net::HttpClient& client() const { return client_; }
    const kit::Sleeper& sleeper() const { return sleeper_; }
    Result<std::string> require_api_key() const { return api_key_.require(); }

private:
    std::string base_url_;
    net::HttpClient client_;
    kit::ApiKeyCell api_key_;
    const kit::Sleeper& sleeper_;
};

}  // namespace quorvane::ai::async_image
