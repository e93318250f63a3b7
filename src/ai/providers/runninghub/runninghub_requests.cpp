/*
 * Builds and sends the submit and query requests and sorts their failures. A submission takes the
 * API key, prepares the references inside a memory-counted body build, posts the JSON and checks
 * the answer for an error code. A query posts a task id and makes the same check. Both go through
 * json_post and read_answer, and both let an answer that names a task through despite an error
 * code, leaving its status to the caller.
 */
#include "ai/providers/runninghub/runninghub_requests.hpp"

#include <chrono>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "ai/compatible_config.hpp"
#include "ai/providers/kit/exchange.hpp"
#include "ai/providers/runninghub/runninghub_references.hpp"
#include "ai/providers/task_answer.hpp"
#include "base/text.hpp"
#include "codec/codec.hpp"
#include "codec/counted_tree.hpp"
#include "codec/json_pointer.hpp"
#include "log/log.hpp"
#include "log/targets.hpp"
#include "net/endpoint_origin.hpp"
#include "net/service_origins.hpp"
#include "process/shutdown.hpp"

namespace quorvane::ai::runninghub {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kTarget = log::targets::kAiProvidersRunninghub;
// Sources past the tenth are not tried, even when earlier ones fail: of 12 sources, those at index
// 0 to 9 are used.
constexpr std::size_t kMaxReferences = 10;
// Set on the submission, whose body may carry several inlined images; the query keeps the
// request's default timeout.
constexpr auto kSubmitTimeout = 300s;

net::HttpRequest json_post(std::string url, std::string_view key, std::string body) {
    net::HttpRequest request;
    request.method = "POST";
    request.url = std::move(url);
    request.header("Authorization", fmt::format("Bearer {}", key)).header("Content-Type", "application/json");
    request.body = std::move(body);
    return request;
}

// The answer's JSON: a status outside 2xx is the provider error
// "{label} {status}: {body}", a body that is not JSON a decode error. Each is
// transient as a task poll's would be.
base::Expected<codec::Json, kit::PollFailure> read_answer(const net::HttpClient& client,
                                                          const net::HttpRequest& request, std::string_view label,
                                                          std::string_view key,
                                                          const net::CancelToken& cancel = net::paid_request_token()) {
    auto answer = kit::exchange_task_answer(client, request, cancel);
    // Without an answer there is no HTTP status to attach, unlike in the failures below.
    if (!answer) return std::unexpected(kit::poll_failure_of(AiError::network(std::move(answer.error()))));
    const std::uint16_t status = answer->head.status;
    // The status is judged before the body, so an error answer is reported by its status even if
    // its body could not be read.
    if (!answer->head.is_success())
        return std::unexpected(
            kit::PollFailure(AiError::provider(providers::status_failure_text(*answer, label, key)).answered(status),
                             kit::is_transient_status(status, net::answer_text(*answer))));
    // A 2xx answer with a lost body is a network error; going on would parse empty text and report
    // a decode error instead.
    if (!answer->body)
        return std::unexpected(kit::poll_failure_of(AiError::network(answer->body.error()).answered(status)));
    auto parsed = codec::parse_json_counted(net::answer_text(*answer));
    if (!parsed)
        return std::unexpected(kit::poll_failure_of(kit::answer_decode_error(parsed.error().text()).answered(status)));
    return std::move(*parsed);
}

// The prepared references, or the error that no reference could be used.
Result<std::vector<std::string>> prepare_references(const GenerateRequestDto& request, kit::InlineBody& body) {
    // One usable image is enough: failures are collected and matter only if nothing could be
    // prepared. With three sources of which the second fails, the first and third are sent in that
    // order and the failure is just logged.
    std::vector<std::string> images;
    std::vector<std::string> errors;
    if (request.reference_images) {
        const std::vector<std::string>& sources = *request.reference_images;
        log::info(kTarget, "[RunningHub] Processing {} reference images", sources.size());
        for (std::size_t i = 0; i < std::min(sources.size(), kMaxReferences); ++i) {
            log::info(kTarget, "[RunningHub] Preparing image {}", i);
            auto prepared = upload_image(sources[i], body);
            if (prepared) {
                images.push_back(std::move(*prepared));
                log::info(kTarget, "[RunningHub] Image {} prepared successfully", i);
                continue;
            }
            // No room is no unusable image: the body is built again.
            if (kit::is_budget_failure(prepared.error())) return std::unexpected(std::move(prepared.error()));
            // The index is the position in the request's list, so the message points at the user's
            // own image even after others were skipped.
            errors.push_back(fmt::format("Image {} prepare failed: {}", i, prepared.error().text()));
            log::info(kTarget, "[RunningHub] Image {} prepare failed", i);
        }
    }
    if (!images.empty()) return images;
    if (!errors.empty())
        return std::unexpected(AiError::invalid_request(fmt::format(
            "RunningHub API requires at least one reference image. Upload errors: {}", fmt::join(errors, "; "))));
    // Reached when the list is absent or empty, as a source that was tried left either an image or
    // an error.
    return std::unexpected(
        AiError::invalid_request("RunningHub API requires at least one reference image. Please connect an image node "
                                 "to this node's input."));
}

}  // namespace

// The id may come with or without its provider prefix. Every model other than the flash one gets
// the pro path.
std::string_view runninghub_endpoint_for_model(std::string_view model) {
    if (strip_model_provider_prefix(model) == "rhart-image-n-g31-flash")
        return "/openapi/v2/rhart-image-n-g31-flash/image-to-image";
    return "/openapi/v2/rhart-image-n-pro/edit";
}

RunningHubSubmitBody build_runninghub_submit_body(const GenerateRequestDto& request,
                                                  std::vector<std::string> image_urls) {
    // Values follow the field order of RunningHubSubmitBody. The size is lowered, so "2K" is sent
    // as "2k".
    RunningHubSubmitBody body{std::move(image_urls), request.prompt, std::nullopt, base::unicode_lower(request.size)};
    // An empty ratio stays nullopt, and the codec declaration then omits the member rather than
    // writing an empty string.
    if (!request.aspect_ratio.empty()) body.aspectRatio = request.aspect_ratio;
    return body;
}

std::optional<std::string> runninghub_error_code_message(const codec::Json& answer) {
    const codec::Json* code = answer.is_object() && answer.contains("errorCode") ? &answer["errorCode"] : nullptr;
    // A numeric code is ignored, as only strings are examined. {"errorCode":" 1001
    // ","errorMessage":"bad"} gives "bad (errorCode 1001)".
    if (code == nullptr || !code->is_string()) return std::nullopt;
    std::string trimmed_code = base::trimmed_copy(code->get_ref<const std::string&>());
    if (trimmed_code.empty() || trimmed_code == "0") return std::nullopt;
    auto message = codec::first_string_at(answer, {"/errorMessage"});
    return fmt::format("{} (errorCode {})", message.value_or("Unknown error"), trimmed_code);
}

Result<codec::Json> submit_runninghub_task(const net::HttpClient& client, const kit::ApiKeyCell& api_key,
                                           const GenerateRequestDto& request) {
    // Asked for first, so that without a key no reference is read or decoded.
    auto key = api_key.require();
    RETURN_IF_ERROR(key);
    // Kept outside the callback because the images are moved into the body there, and the log line
    // below still needs their number.
    std::size_t image_count = 0;
    // The callback may run again when the memory budget had no room, so it prepares the references
    // afresh and assigns image_count rather than adding to it. The wait for memory is bounded by
    // the deadline and ends on the process stop token.
    auto text = kit::build_inline_body(
        process::stop_token(), base::memory_wait_deadline(),
        [&](kit::InlineBody& inline_body) -> Result<std::shared_ptr<const std::string>> {
            auto images = prepare_references(request, inline_body);
            RETURN_IF_ERROR(images);
            image_count = images->size();
            return inline_body.write_text(codec::to_text(build_runninghub_submit_body(request, std::move(*images))));
        });
    RETURN_IF_ERROR(text);
    std::string url = kit::service_url(net::service_origin::runninghub, runninghub_endpoint_for_model(request.model));
    log::info(kTarget, "[RunningHub] Submitting task to: {}", net::endpoint_origin_for_log(url));
    log::info(kTarget, "[RunningHub] Request prepared, reference images: {}", image_count);
    // json_post takes a std::string, so it gets an empty body here and the built text is moved in
    // afterwards in the form it is held.
    net::HttpRequest http = json_post(std::move(url), *key, {});
    http.body = std::move(text->value);
    http.timeout = kSubmitTimeout;
    // No cancel token is given, so read_answer falls back to paid_request_token.
    auto answer = read_answer(client, http, "RunningHub edit request failed", *key);
    // The mark for asking again is dropped: it serves polling, and this function sends the
    // submission once.
    if (!answer) return std::unexpected(std::move(answer.error().error));
    // A named task was taken and is charged for, whatever error code stands
    // beside its id.
    auto error = runninghub_error_code_message(*answer);
    // The key is redacted because the message quotes text from the service, which could repeat it.
    if (error && !codec::first_string_at(*answer, {"/taskId"}))
        return std::unexpected(
            AiError::provider(net::redact_key(fmt::format("RunningHub edit request error: {}", *error), *key))
                .refused(kit::kSuccessAnswer));
    log::info(kTarget, "[RunningHub] Task submission response received");
    return std::move(*answer);
}

base::Expected<codec::Json, kit::PollFailure> query_runninghub_task(const net::HttpClient& client,
                                                                    const kit::ApiKeyCell& api_key,
                                                                    std::string_view task_id,
                                                                    const net::CancelToken& cancel) {
    // Checked before the key and the network, since a blank id can name no task.
    if (base::is_blank(task_id)) return std::unexpected(AiError::task_failed("RunningHub task is missing taskId"));
    auto key = api_key.require();
    if (!key) return std::unexpected(std::move(key.error()));
    // The nested braces make an object with one member, such as {"taskId":"42"}.
    codec::Json body{{"taskId", std::string(task_id)}};
    net::HttpRequest http = json_post(kit::service_url(net::service_origin::runninghub, "/openapi/v2/query"), *key,
                                      codec::write_json(body));
    // The caller's token is passed on here, so a poll can be cancelled, unlike a submission.
    auto answer = read_answer(client, http, "RunningHub query request failed", *key, cancel);
    if (!answer) return answer;
    // A named task was taken and is charged for, whatever error code stands
    // beside its id.
    auto error = runninghub_error_code_message(*answer);
    // A FAILED task with both an id and an error code is returned as an answer, and
    // read_runninghub_status then reports it as a failed task rather than a failed query.
    if (error && !codec::first_string_at(*answer, {"/taskId"}))
        return std::unexpected(
            AiError::task_failed(net::redact_key(fmt::format("RunningHub query failed: {}", *error), *key)));
    return answer;
}

}  // namespace quorvane::ai::runninghub
