/*
 * Turns an image request into a KIE task and follows that task to its result URL. Both ways in
 * fetch the key first and then go through create_task, which settles the upstream model name,
 * turns the references into URLs and only then asks for the task. submit_resumable_task hands the
 * task id back for later polls, while generate stays and polls with the same key until the task
 * ends. Client and sleeper are passed to the base class, so the methods here keep no state of
 * their own.
 */
#include "ai/providers/kie/kie_provider.hpp"

#include <algorithm>
#include <array>
#include <chrono>

#include "ai/compatible_config.hpp"
#include "ai/provider_error_texts.hpp"
#include "ai/providers/kie/kie_task_api.hpp"
#include "ai/providers/kie/kie_upload.hpp"
#include "log/log.hpp"
#include "log/targets.hpp"

namespace quorvane::ai::kie {

base::Result<net::HttpClient> build_kie_http_client() {
    net::HttpClientSettings settings;
    settings.http1_only = true;
    return net::build_policy_http_client(net::NetworkTrafficClass::Ai, settings);
}

namespace {

constexpr std::string_view kTarget = log::targets::kAiProvidersKie;
constexpr std::array<std::string_view, 3> kModelNames{"nano-banana-2", "nano-banana-pro", "gpt-image-2"};
constexpr std::array<std::string_view, 5> kSupportedNames{"gpt-image-2", "nano-banana-2", "nano-banana-pro",
                                                          "gpt-image-2-text-to-image", "gpt-image-2-image-to-image"};

// A constructor has no way to return an error, so a client that could not be built gives way to a
// default-constructed one, without the HTTP/1.1 setting above.
net::HttpClient kie_client_or_default() {
    auto built = build_kie_http_client();
    return built ? std::move(*built) : net::HttpClient();
}

// An absent list and an empty one count the same: "gpt-image-2" then becomes the text-to-image
// model.
bool has_references(const GenerateRequestDto& request) {
    return request.reference_images && !request.reference_images->empty();
}

}  // namespace

KieProvider::KieProvider(const kit::Sleeper& sleeper) : ResumableTaskProvider(kie_client_or_default(), sleeper) {}

// The prefix is stripped before the comparison. The two long gpt-image-2 names are accepted here
// although list_models does not offer them.
bool KieProvider::supports_model(std::string_view model) const {
    return std::ranges::find(kSupportedNames, strip_model_provider_prefix(model)) != kSupportedNames.end();
}

std::vector<std::string> KieProvider::list_models() const {
    std::vector<std::string> ids;
    for (std::string_view name : kModelNames) ids.push_back("kie/" + std::string(name));
    return ids;
}

// The upstream name comes first because the upload step needs it too: it decides how many
// references are sent. Only generate asks for the request to be logged.
Result<std::string> KieProvider::create_task(const GenerateRequestDto& request, std::string_view key,
                                             bool log_request) const {
    const std::string upstream = resolve_kie_upstream_model(request.model, has_references(request));
    if (log_request)
        log::info(kTarget, "[KIE Request] model: {}, size: {}, aspect_ratio: {}, refs: {}", upstream, request.size,
                  request.aspect_ratio, request.reference_images ? request.reference_images->size() : 0);
    auto urls = upload_kie_reference_images(client(), key, request, upstream);
    // Whatever the upload's answer, the task request was not sent.
    if (!urls) return std::unexpected(std::move(urls.error()).unsent());
    return create_kie_task(client(), key, request, upstream, *urls);
}

Result<ResumableTaskSubmission> KieProvider::submit_resumable_task(GenerateRequestDto request) const {
    auto key = api_key().require();
    RETURN_IF_ERROR(key);
    auto task_id = create_task(request, *key, false);
    RETURN_IF_ERROR(task_id);
    return ResumableTaskSubmission::submitted(std::move(*task_id));
}

// Asks once and does not wait. The key is fetched again for each poll, and the metadata goes
// unused, since the task id alone names the task.
Result<ResumableTaskPoll> KieProvider::poll_resumable_task(std::string task_id, std::optional<codec::Json>,
                                                           net::CancelToken cancel) const {
    auto key = api_key().require();
    RETURN_IF_ERROR(key);
    return kit::poll_result_of(query_kie_task(client(), *key, task_id, cancel));
}

Result<std::string> KieProvider::generate(GenerateRequestDto request) const {
    auto key = api_key().require();
    RETURN_IF_ERROR(key);
    auto task_id = create_task(request, *key, true);
    RETURN_IF_ERROR(task_id);
    // The key copied once serves the whole wait, as the submission's did.
    return kit::poll_task_until_done(kit::PollSettings{kKiePollPause, std::nullopt}, sleeper(), kTarget, *task_id,
                                     [&] { return query_kie_task(client(), *key, *task_id); });
}

std::shared_ptr<AiProvider> new_kie_provider() {
    return std::make_shared<KieProvider>();
}

}  // namespace quorvane::ai::kie
