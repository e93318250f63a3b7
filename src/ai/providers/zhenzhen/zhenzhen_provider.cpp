/*
 * Maps model names to the ones the service knows and sends each request down the chat or the image
 * task route. A submission resolves the name, picks the route from the request, then either runs
 * the chat to its end and returns the text, or creates a task and returns its id. That id later
 * goes to poll_resumable_task for a single look, or to wait_for_task for the whole wait. The HTTP
 * work itself is in the task functions, which get this object for its key, client, base URL and
 * sleeper.
 */
#include "ai/providers/zhenzhen/zhenzhen_provider.hpp"

#include <algorithm>
#include <array>

#include "ai/compatible_config.hpp"
#include "ai/providers/async_image/image_task_request.hpp"
#include "ai/providers/zhenzhen/zhenzhen_tasks.hpp"
#include "log/log.hpp"
#include "net/service_origins.hpp"

namespace quorvane::ai::zhenzhen {

// Returns a Result so that each user can decide what a failure means: the constructor falls back
// to a default client, while the reference readers pass this function on to build a client when
// they need one.
base::Result<net::HttpClient> build_zhenzhen_hardened_http_client() {
    net::HttpClientSettings settings;
    settings.connect_timeout = std::chrono::seconds(30);
    settings.total_timeout = std::chrono::seconds(1000);
    settings.http1_only = true;
    return net::build_policy_http_client(net::NetworkTrafficClass::Ai, settings);
}

namespace {

constexpr std::array<std::string_view, 3> kModelIds{"zhenzhen/nano-banana-pro",
                                                    "zhenzhen/gemini-3.1-flash-image-preview", "zhenzhen/gpt-image-2"};
// Names accepted without the "zhenzhen/" prefix. The match is exact, so a new bare name must be
// added here to be routed to this provider.
constexpr std::array<std::string_view, 11> kBareModelIds{"nano-banana",
                                                         "nano-banana-2",
                                                         "nano-banana-hd",
                                                         "nano-banana-pro",
                                                         "nano-banana-2-2k",
                                                         "nano-banana-2-4k",
                                                         "nano-banana-pro-2k",
                                                         "nano-banana-pro-4k",
                                                         "gemini-3.1-flash-image-preview",
                                                         "gemini-3.1-flash-image-preview-4k",
                                                         "gpt-image-2"};

// Aliases and tiered names, each with the name the service knows.
constexpr std::array<std::pair<std::string_view, std::string_view>, 10> kUpstreamAliases{{
    {"", "nano-banana-pro"},
    {"nano-banana", "nano-banana-pro"},
    {"nano-banana-2", "nano-banana-pro"},
    {"nano-banana-hd", "nano-banana-pro"},
    {"nano-banana-2-2k", "nano-banana-pro"},
    {"nano-banana-2-4k", "nano-banana-pro"},
    {"nano-banana-pro-2k", "nano-banana-pro"},
    {"nano-banana-pro-4k", "nano-banana-pro"},
    {"gemini-3.1-flash-image-preview", "gemini-3.1-flash-image-preview"},
    {"gemini-3.1-flash-image-preview-4k", "gemini-3.1-flash-image-preview"},
}};

// A constructor cannot return a Result, so a failed build is logged and replaced. The time-outs
// and the HTTP version are then those of the default client.
net::HttpClient hardened_client_or_default() {
    auto built = build_zhenzhen_hardened_http_client();
    if (built) return std::move(*built);
    log::warn(kZhenzhenLogTarget,
              "[Zhenzhen API] Failed to build hardened HTTP client, falling back to default client");
    return net::HttpClient();
}

}  // namespace

// The prefix goes first because the table holds bare names: "zhenzhen/nano-banana-2-4k" becomes
// "nano-banana-2-4k", then "nano-banana-pro". A name outside the table, such as "gpt-image-2",
// passes through unchanged.
std::string resolve_zhenzhen_upstream_model(std::string_view model) {
    std::string stripped = strip_model_provider_prefix(model);
    for (const auto& [alias, upstream] : kUpstreamAliases)
        if (stripped == alias) return std::string(upstream);
    return stripped;
}

ZhenzhenProvider::ZhenzhenProvider(const kit::Sleeper& sleeper)
    : ImageTaskProvider(std::string(net::service_origin::zhenzhen.origin), hardened_client_or_default(), sleeper) {}

bool ZhenzhenProvider::supports_model(std::string_view model) const {
    // With the prefix any name is accepted, listed or not; only bare names are checked against the
    // list.
    return model.starts_with("zhenzhen/") || std::ranges::find(kBareModelIds, model) != kBareModelIds.end();
}

std::vector<std::string> ZhenzhenProvider::list_models() const {
    return {kModelIds.begin(), kModelIds.end()};
}

Result<ResumableTaskPoll> ZhenzhenProvider::poll_resumable_task(std::string task_id, std::optional<codec::Json>,
                                                                net::CancelToken cancel) const {
    // The unnamed metadata parameter is ignored, since the task id is enough to build the status
    // URL.
    return poll_zhenzhen_task(*this, task_id, cancel);
}

Result<ResumableTaskSubmission> ZhenzhenProvider::submit_resumable_task(GenerateRequestDto request) const {
    const std::string model = resolve_zhenzhen_upstream_model(request.model);
    log::info(kZhenzhenLogTarget, "[Zhenzhen Request] model: {}, size: {}, aspect_ratio: {}, refs: {}", model,
              request.size, request.aspect_ratio, request.reference_images ? request.reference_images->size() : 0);
    const async_image::ImageRoute route = async_image::choose_image_route(request);
    if (route == async_image::ImageRoute::Chat) {
        auto text = run_zhenzhen_chat(*this, request, model);
        RETURN_IF_ERROR(text);
        // A chat has no task to follow, so this call blocks until the answer is there and returns
        // it as already completed.
        return ResumableTaskSubmission::completed(std::move(*text));
    }
    // The last argument makes the task function read request.reference_images without testing it,
    // so the Edit route must imply that references are present.
    auto task_id = submit_zhenzhen_image_task(*this, request, model, route == async_image::ImageRoute::Edit);
    RETURN_IF_ERROR(task_id);
    return ResumableTaskSubmission::submitted(std::move(*task_id));
}

Result<std::string> ZhenzhenProvider::wait_for_task(std::string_view task_id) const {
    return wait_for_zhenzhen_task(*this, task_id);
}

std::shared_ptr<AiProvider> new_zhenzhen_provider() {
    return std::make_shared<ZhenzhenProvider>();
}

}  // namespace quorvane::ai::zhenzhen
