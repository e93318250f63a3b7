/*
 * Creates a KIE image task and reads a task's record, one HTTP request per call. Creation takes
 * URLs that are already uploaded and returns the task id; a query sorts the record into running,
 * failed or succeeded, or reports that the query itself went wrong. In both, the HTTP status is
 * judged before the JSON is read. The marks put on errors, such as answered and refused, carry
 * what is known about the service's reply, and for a creation they tell whether a task may exist.
 */
#include "ai/providers/kie/kie_task_api.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "ai/compatible_config.hpp"
#include "ai/provider_error_texts.hpp"
#include "ai/providers/kie/kie_records.hpp"
#include "ai/providers/kit/exchange.hpp"
#include "ai/providers/task_answer.hpp"
#include "base/percent.hpp"
#include "base/text.hpp"
#include "codec/codec.hpp"
#include "codec/counted_tree.hpp"
#include "log/log.hpp"
#include "log/targets.hpp"
#include "net/service_origins.hpp"

namespace quorvane::ai::kie {

namespace {

constexpr std::string_view kTarget = log::targets::kAiProvidersKie;

bool is_http_url(std::string_view url) {
    return url.starts_with("http://") || url.starts_with("https://");
}

// Only a JSON true switches the search on: a missing parameter, the text "true" and the number 1
// all read as off.
bool web_search_enabled(const GenerateRequestDto& request) {
    const codec::Json* value = request.extra_param("enable_web_search");
    return value && value->is_boolean() && value->get<bool>();
}

// Comes without a mark on purpose of its type: each caller adds answered with the HTTP status of
// its own reply.
ProviderErrorText invalid_json(std::string_view label, const codec::CodecError& error, std::string_view raw,
                               std::string_view key) {
    return AiError::provider(
        fmt::format("{} invalid JSON response: {}; raw={}", label, error.text(), net::quote_body(raw, key)));
}

}  // namespace

// With one reference "gpt-image-2" becomes "gpt-image-2-image-to-image", with none
// "gpt-image-2-text-to-image". A long name given by the caller passes through whatever the
// references, so the body builder still has to check that image-to-image has one.
std::string resolve_kie_upstream_model(std::string_view model, bool has_references) {
    std::string name = strip_model_provider_prefix(model);
    if (name != "gpt-image-2") return name;
    return has_references ? "gpt-image-2-image-to-image" : "gpt-image-2-text-to-image";
}

// The input has three shapes. Image-to-image takes input_urls and needs at least one,
// text-to-image gets no image member, and any other model gets image_input, which may be an empty
// list, with PNG as the output format.
Result<codec::Json> build_kie_create_task_body(const GenerateRequestDto& request, std::string_view upstream_model,
                                               const std::vector<std::string>& image_urls) {
    codec::Json input = codec::Json::object();
    input["prompt"] = request.prompt;
    input["aspect_ratio"] = request.aspect_ratio;
    input["resolution"] = request.size;
    if (upstream_model == "gpt-image-2-image-to-image") {
        if (image_urls.empty())
            return std::unexpected(AiError::invalid_request(
                "KIE gpt-image-2 image-to-image requires at least one uploaded reference image"));
        input["input_urls"] = image_urls;
    } else if (upstream_model != "gpt-image-2-text-to-image") {
        input["output_format"] = "png";
        input["image_input"] = image_urls;
        // Sent for this one model, and there also when the search is off, as an explicit false.
        if (upstream_model == "nano-banana-2") input["google_search"] = web_search_enabled(request);
    }
    return codec::Json{{"input", std::move(input)}, {"model", std::string(upstream_model)}};
}

Result<std::string> create_kie_task(const net::HttpClient& client, std::string_view api_key,
                                    const GenerateRequestDto& request, std::string_view upstream_model,
                                    const std::vector<std::string>& image_urls) {
    // An empty list passes this test, so requests without references go on. It runs before
    // anything is sent, so this error cannot leave a task behind.
    if (!std::ranges::all_of(image_urls, is_http_url))
        return std::unexpected(
            AiError::invalid_request("KIE image_input contains non-http URL, upload step may have failed"));
    log::info(kTarget, "[KIE createTask] using uploaded image URLs: count={}", image_urls.size());
    auto body = build_kie_create_task_body(request, upstream_model, image_urls);
    RETURN_IF_ERROR(body);

    net::HttpRequest http;
    http.method = "POST";
    http.url = kit::service_url(net::service_origin::kie, "/api/v1/jobs/createTask");
    http.header("Authorization", fmt::format("Bearer {}", api_key)).header("Content-Type", "application/json");
    http.body = codec::write_json(*body);
    auto answer = kit::exchange_task_answer(client, http);
    RETURN_IF_ERROR_WITH(answer, AiError::network);
    // The service has answered from here on; the errors built below carry this status.
    const std::uint16_t status = answer->head.status;
    auto text = providers::created_text_or_error(*answer, "KIE createTask failed", api_key);
    RETURN_IF_ERROR(text);
    auto response = codec::from_text<KieCreateTaskResponse>(*text);
    if (!response)
        return std::unexpected(invalid_json("KIE createTask", response.error(), *text, api_key).answered(status));
    // A named task was taken and is charged for, whatever code stands beside
    // it. Otherwise the answer's own code mirrors an HTTP status: only a
    // refusal of the request (4xx) says the task was not made.
    if (response->data && !base::is_blank(response->data->taskId)) return std::move(response->data->taskId);
    // Without a task id, code 422 is marked refused, so no task was made. Code 500 is marked
    // answered, which leaves that open, and code 200 falls through to the missing taskId error.
    const bool refused = response->code >= 400 && response->code < 500;
    if (response->code != 200) {
        ProviderErrorText rejected{fmt::format("KIE createTask rejected: {}", response->msg.value_or(""))};
        if (refused) return std::unexpected(std::move(rejected).refused(status));
        return std::unexpected(std::move(rejected).answered(status));
    }
    return std::unexpected(AiError::provider("KIE createTask missing taskId").answered(status));
}

// A task that failed is still a successful query and comes back as a poll with the state Failed.
// The unexpected side is for queries that gave no usable record.
kit::TaskPollAttempt query_kie_task(const net::HttpClient& client, std::string_view api_key, std::string_view task_id,
                                    const net::CancelToken& cancel) {
    net::HttpRequest http;
    // The id is encoded so that a character such as # in it cannot cut the URL short.
    http.url = kit::service_url(net::service_origin::kie, "/api/v1/jobs/recordInfo?taskId=") +
               base::percent_encode_path_segment(task_id);
    http.header("Authorization", fmt::format("Bearer {}", api_key));
    auto answer = kit::exchange_task_answer(client, http, cancel);
    if (!answer) return std::unexpected(kit::poll_failure_of(AiError::network(std::move(answer.error()))));
    auto text = providers::success_text_or_status_error(*answer, "KIE recordInfo failed", api_key);
    if (!text)
        return std::unexpected(kit::PollFailure(
            std::move(text.error()), kit::is_transient_status(answer->head.status, net::answer_text(*answer))));
    auto response = codec::from_text<KieTaskInfoResponse>(*text);
    // Only a body that is not JSON at all is a proxy's; JSON of another shape is the service's.
    if (!response)
        return std::unexpected(kit::PollFailure(
            invalid_json("KIE recordInfo", response.error(), *text, api_key).answered(answer->head.status),
            !codec::parse_json_counted(*text).has_value()));
    // HTTP has succeeded by now, so the errors below carry the success mark and the service's own
    // code decides. The presence of message is enough for it to win over msg.
    if (response->code != 200) {
        std::string reason = response->message ? *response->message : response->msg.value_or("unknown query error");
        return std::unexpected(
            AiError::provider(fmt::format("KIE task query rejected: {}", reason)).answered(kit::kSuccessAnswer));
    }
    if (!response->data)
        return std::unexpected(AiError::provider("KIE task query missing data").answered(kit::kSuccessAnswer));
    KieTaskInfoData& data = *response->data;
    // A record that names no state yet counts as waiting, so polling goes on.
    const std::string state = data.state.value_or("waiting");
    if (state == "waiting" || state == "queuing" || state == "generating") return ResumableTaskPoll{};
    if (state == "fail")
        return ResumableTaskPoll{ResumableTaskPoll::State::Failed, {}, kie_task_failure_message(data.failMsg)};
    // An unknown state ends in an error here; taken for a running one, it could keep the caller
    // polling without end.
    if (state != "success")
        return std::unexpected(
            AiError::provider(fmt::format("KIE unexpected task state: {}", state)).answered(kit::kSuccessAnswer));
    // The state alone does not make a success: the result text must be there and must hold a URL,
    // otherwise the finished task is reported as an error.
    if (!data.resultJson) return std::unexpected(kie_missing_result_json_error().answered(kit::kSuccessAnswer));
    auto url = extract_kie_result_url(*data.resultJson);
    if (!url)
        return std::unexpected(
            AiError::provider("KIE resultJson has no valid result URL").answered(kit::kSuccessAnswer));
    return ResumableTaskPoll{ResumableTaskPoll::State::Succeeded, std::move(*url), {}};
}

std::optional<std::string> extract_kie_result_url(std::string_view result_json) {
    auto result = codec::from_text<KieTaskResultJson>(result_json);
    if (!result || !result->resultUrls) return std::nullopt;
    // Moving the entry out is fine because the parsed list is local and ends with this call.
    for (std::string& url : *result->resultUrls)
        if (!url.empty()) return std::move(url);
    return std::nullopt;
}

}  // namespace quorvane::ai::kie
