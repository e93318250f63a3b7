/*
 * Queues an image request with fal and follows it to the address of the finished image. Submission
 * sends the body and keeps the model path and the returned URLs as metadata. A later poll builds
 * its list of addresses from that metadata and the task id, asks for the status, and goes on to
 * the result only when the word is COMPLETED. Status and result are both looked up through
 * first_success, which tries the addresses in order. Because a poll needs just the id, the
 * metadata and the key, it can pick up a task that an earlier call submitted.
 */
#include "ai/providers/fal/fal_provider.hpp"

#include <array>
#include <chrono>

#include <fmt/format.h>

#include "ai/compatible_config.hpp"
#include "ai/providers/fal/fal_records.hpp"
#include "ai/providers/kit/exchange.hpp"
#include "ai/providers/task_answer.hpp"
#include "base/percent.hpp"
#include "base/text.hpp"
#include "codec/codec.hpp"
#include "codec/counted_tree.hpp"
#include "codec/json_pointer.hpp"
#include "image/remote_fetch.hpp"
#include "log/log.hpp"
#include "log/targets.hpp"
#include "net/service_origins.hpp"

namespace quorvane::ai::fal {

namespace {

constexpr std::string_view kTarget = log::targets::kAiProvidersFal;
// The names offered to callers. supports_model and fal_model_path spell the same models without
// the prefix, so a new model has to be added in all three places; fal_model_path would otherwise
// send it to the default path.
constexpr std::array<std::string_view, 2> kModelIds{"fal/nano-banana-2", "fal/nano-banana-pro"};
// Compared exactly, letter case included. A word that is neither here nor one of those poll_task
// names makes the poll an error instead of a failed task.
constexpr std::array<std::string_view, 3> kFailedStatuses{"FAILED", "ERROR", "CANCELLED"};

std::string queue_base() {
    return std::string(net::service_origin::fal_queue.origin);
}

bool has_references(const GenerateRequestDto& request) {
    return request.reference_images && !request.reference_images->empty();
}

bool web_search_enabled(const GenerateRequestDto& request) {
    const codec::Json* value = request.extra_param("enable_web_search");
    // Only the JSON boolean true turns the search on; the string "true" or the number 1 leaves it
    // off.
    return value && value->is_boolean() && value->get<bool>();
}

std::optional<std::string> thinking_level(const GenerateRequestDto& request) {
    const codec::Json* value = request.extra_param("thinking_level");
    if (!value || !value->is_string()) return std::nullopt;
    // " High " is read as "high". A level other than the two accepted ones, such as "medium",
    // counts as not given: the body leaves the member out and the log says "off".
    std::string level = base::ascii_lower(base::trim_unicode_white_space(value->get_ref<const std::string&>()));
    if (level != "minimal" && level != "high") return std::nullopt;
    return level;
}

// A URL kept in the job row: only an https URL on the queue's own origin may
// receive the key (a forged answer or an edited row would otherwise get it).
void add_stored_candidate(std::vector<std::string>& out, const codec::Json* metadata, std::string_view key) {
    if (!metadata || !metadata->is_object()) return;
    auto found = metadata->find(std::string(key));
    // Submission stores null for a URL the service did not send, so a value that is not a string
    // is an ordinary case and is passed over without a log line.
    if (found == metadata->end() || !found->is_string()) return;
    const std::string& url = found->get_ref<const std::string&>();
    if (!kit::credentials_allowed_for(url, net::service_origin::fal_queue.origin)) {
        // Here `key` is the name of the metadata member, not the API key, so it can be logged.
        log::info(kTarget, "[FAL Poll] skipping stored {} outside the queue origin", key);
        return;
    }
    out.push_back(url);
}

// Whatever address comes in here receives the API key. Callers must pass only addresses built on
// queue_base or let through by add_stored_candidate.
net::HttpRequest keyed_get(std::string url, std::string_view key) {
    net::HttpRequest request;
    request.url = std::move(url);
    request.header("Authorization", "Key " + std::string(key));
    return request;
}

using PollAnswer = base::Expected<net::ExchangeAnswer, kit::PollFailure>;

// The first candidate's 2xx answer. 404 and 405 move on to the next one
// (remembered as the last failure); any other answer or a broken exchange ends
// the search at once. A failure is transient as a status poll's would be; all
// candidates refused, as the last refusal is.
PollAnswer first_success(const net::HttpClient& client, const std::vector<std::string>& candidates,
                         std::string_view key, std::string_view label, const net::CancelToken& cancel) {
    // Both callers add two built addresses, so the list has at least two entries and the loop
    // leaves a refusal to report here.
    std::string last_failure;
    bool last_transient = false;
    for (const std::string& url : candidates) {
        // A result names its image by URL, which may be a data URL.
        auto answer = kit::exchange_task_answer(client, keyed_get(url, key), cancel, kit::kMaxInlineImageAnswerBytes);
        // A broken exchange says nothing about the address, so the other candidates are not tried;
        // the failure is marked transient.
        if (!answer) return std::unexpected(kit::PollFailure(AiError::network(std::move(answer.error())), true));
        if (answer->head.is_success()) return std::move(*answer);
        std::uint16_t status = answer->head.status;
        // Read before the status is judged, because the body text also helps decide whether the
        // refusal is transient.
        const std::string body = net::answer_text(*answer);
        if (status != 404 && status != 405)
            return std::unexpected(kit::PollFailure(
                AiError::provider(providers::status_failure_text(*answer, label, key)).answered(status),
                kit::is_transient_status(status, body)));
        // Each refusal overwrites the one before: after 404, 404 and 405 the final message names
        // the third address and its 405.
        last_failure = fmt::format("{} {} -> {}", url, net::status_with_reason(status), net::quote_body(body, key));
        last_transient = kit::is_transient_status(status, body);
    }
    return std::unexpected(kit::PollFailure(
        AiError::provider(fmt::format("{} on all endpoints: {}", label, last_failure)).of_our_own(), last_transient));
}

// Turns a completed task into its image URL. The candidates are tried as for the status, and the
// first usable string among four places in the answer wins, those under "/response" before those
// at the top level.
kit::TaskPollAttempt fetch_result(const net::HttpClient& client, const std::vector<std::string>& candidates,
                                  std::string_view key, const net::CancelToken& cancel) {
    auto answer = first_success(client, candidates, key, "FAL result fetch failed", cancel);
    if (!answer) return std::unexpected(std::move(answer.error()));
    std::string text = net::answer_text(*answer);
    // Only the image's address is read: a large answer costs its text, not a tree.
    static const codec::KeptValues kResultValues{"/response/images/0/url", "/response/images/0/image/url",
                                                 "/images/0/url", "/images/0/image/url"};
    // The paths kept while parsing and the paths looked up below are the same four. A path added
    // to the lookup alone would find nothing, since its value would already have been dropped.
    auto parsed = kit::parse_answer(text, kResultValues);
    // A body that is not JSON came from in front of the service.
    if (!parsed)
        return std::unexpected(
            kit::PollFailure(AiError::provider(fmt::format("FAL result invalid JSON response: {}; raw={}",
                                                           parsed.error().text(), net::quote_body(text, key)))
                                 .answered(kit::kSuccessAnswer),
                             true));
    // Services' URLs are passed on byte for byte: not trimmed.
    auto url = codec::first_string_at(
        *parsed, {"/response/images/0/url", "/response/images/0/image/url", "/images/0/url", "/images/0/image/url"},
        codec::StringPick::NonBlank);
    // The answer is valid JSON here, but none of the four places holds a string that is more than
    // blanks.
    if (!url)
        return std::unexpected(AiError::provider(fmt::format("FAL result has no image URL: {}",
                                                             net::quote_body(kit::answer_for_error(text), key)))
                                   .answered(kit::kSuccessAnswer));
    return ResumableTaskPoll{ResumableTaskPoll::State::Succeeded, std::move(*url), {}};
}

}  // namespace

// "fal/nano-banana-pro" with reference images gives "fal-ai/nano-banana-pro/edit". Every name
// other than nano-banana-pro falls back to the default path; nothing is refused here, so
// unsupported names have to be stopped earlier.
std::string fal_model_path(const GenerateRequestDto& request) {
    std::string path = strip_model_provider_prefix(request.model) == "nano-banana-pro" ? "fal-ai/nano-banana-pro"
                                                                                       : std::string(kDefaultModelPath);
    if (has_references(request)) path += "/edit";
    return path;
}

codec::Json build_fal_submit_body(const GenerateRequestDto& request) {
    codec::Json body = codec::Json::object();
    body["aspect_ratio"] = request.aspect_ratio;
    body["enable_web_search"] = web_search_enabled(request);
    // Present under the same test that adds "/edit" to the path, so the route and the body agree
    // on whether this is an edit.
    if (has_references(request)) body["image_urls"] = *request.reference_images;
    body["limit_generations"] = true;
    // fetch_result reads only the first image of the answer, so asking for more would yield images
    // nobody picks up.
    body["num_images"] = 1;
    body["output_format"] = "png";
    body["prompt"] = request.prompt;
    body["resolution"] = request.size;
    body["safety_tolerance"] = 6;
    // Left out when there is no accepted level, not sent as null.
    if (auto level = thinking_level(request)) body["thinking_level"] = *level;
    return body;
}

FalProvider::FalProvider(const kit::Sleeper& sleeper)
    : ResumableTaskProvider(kit::provider_client_or_default(), sleeper) {}

bool FalProvider::supports_model(std::string_view model) const {
    // The name left after the prefix is compared exactly, letter case included.
    std::string name = strip_model_provider_prefix(model);
    return name == "nano-banana-2" || name == "nano-banana-pro";
}

std::vector<std::string> FalProvider::list_models() const {
    return {kModelIds.begin(), kModelIds.end()};
}

// Sends the request once and returns the task id with the metadata that poll_task needs. A missing
// key ends the call before anything is built or sent.
Result<ResumableTaskSubmission> FalProvider::submit_resumable_task(GenerateRequestDto request) const {
    auto key = api_key().require();
    RETURN_IF_ERROR(key);
    const std::string model_path = fal_model_path(request);
    const codec::Json body = build_fal_submit_body(request);
    const std::optional<std::string> level = thinking_level(request);
    log::info(kTarget,
              "[FAL Request] model: {}, route: {}, size: {}, aspect_ratio: {}, web_search: {}, thinking_level: {}",
              request.model, model_path, request.size, request.aspect_ratio, web_search_enabled(request),
              level.value_or("off"));

    net::HttpRequest http;
    http.method = "POST";
    http.url = queue_base() + "/" + model_path;
    http.header("Authorization", "Key " + *key)
        .header("Content-Type", "application/json")
        .header("X-Fal-No-Retry", "1");
    http.body = codec::write_json(body);
    auto answer = kit::exchange_task_answer(client(), http);
    RETURN_IF_ERROR_WITH(answer, AiError::network);
    auto text = providers::created_text_or_error(*answer, "FAL submit failed", *key);
    RETURN_IF_ERROR(text);
    // The strict reading comes first, and it refuses the whole answer when one member has the
    // wrong type.
    auto submitted = codec::from_text<FalSubmitResponse>(*text);
    // The request id is kept whatever else the answer lacks or gets wrong.
    if (!submitted) {
        // With {"request_id": "abc", "status_url": 5} the strict reading fails, yet "abc" is still
        // found here. The task goes on without stored URLs, and polls use the addresses they build
        // themselves.
        if (auto parsed = codec::parse_json_counted(*text))
            if (auto id = codec::first_string_at(*parsed, {"/request_id"}, codec::StringPick::NonBlank))
                submitted = FalSubmitResponse{std::move(*id), std::nullopt, std::nullopt};
    }
    // The error of the strict reading is still in place here, because the fallback replaces it
    // only when it finds an id.
    if (!submitted)
        return std::unexpected(AiError::provider(fmt::format("FAL submit invalid JSON response: {}; raw={}",
                                                             submitted.error().text(), net::quote_body(*text, *key)))
                                   .answered(answer->head.status));

    // These three member names are read back by poll_task and must stay the same in both places,
    // also for tasks already stored.
    codec::Json metadata = codec::Json::object();
    metadata["model_path"] = model_path;
    metadata["response_url"] = submitted->response_url ? codec::Json(*submitted->response_url) : codec::Json(nullptr);
    metadata["status_url"] = submitted->status_url ? codec::Json(*submitted->status_url) : codec::Json(nullptr);
    return ResumableTaskSubmission::submitted(std::move(submitted->request_id), std::move(metadata));
}

Result<ResumableTaskPoll> FalProvider::poll_resumable_task(std::string task_id, std::optional<codec::Json> metadata,
                                                           net::CancelToken cancel) const {
    // The pointer leads into this call's own `metadata` parameter, which lives until the poll has
    // returned.
    return kit::poll_result_of(poll_task(task_id, metadata ? &*metadata : nullptr, cancel));
}

// One round of following a task: it ends as still running, failed, succeeded with the image URL,
// or as an error of the poll itself. `stored` may be null or lack members; the addresses are then
// built from the default model path and the id.
kit::TaskPollAttempt FalProvider::poll_task(std::string_view task_id, const codec::Json* stored,
                                            const net::CancelToken& cancel) const {
    auto key = api_key().require();
    if (!key) return std::unexpected(std::move(key.error()));
    // Used when the metadata has no model path as a string.
    std::string model_path(kDefaultModelPath);
    if (stored && stored->is_object()) {
        auto found = stored->find("model_path");
        if (found != stored->end() && found->is_string()) model_path = found->get<std::string>();
    }
    // The id comes back from the service and is stored: encoded, it stays one path segment.
    const std::string request_id = base::percent_encode_path_segment(task_id);
    const std::string base = queue_base();
    std::vector<std::string> status_candidates;
    // The service's own URL is tried first, then the address with the model path, then the one
    // without it. For the id "abc" the second ends in "/fal-ai/nano-banana-2/requests/abc/status"
    // with the default path. first_success moves down this list only on 404 or 405.
    add_stored_candidate(status_candidates, stored, "status_url");
    status_candidates.push_back(base + "/" + model_path + "/requests/" + request_id + "/status");
    status_candidates.push_back(base + "/requests/" + request_id + "/status");
    std::vector<std::string> result_candidates;
    // Same order as for the status; the built addresses differ only in having no "/status" at the
    // end.
    add_stored_candidate(result_candidates, stored, "response_url");
    result_candidates.push_back(base + "/" + model_path + "/requests/" + request_id);
    result_candidates.push_back(base + "/requests/" + request_id);

    std::string word;
    {
        // The status answer and its share go before the result is asked for:
        // the result waits for room in the same part of the budget, never on
        // a share its own poll still holds.
        auto answer = first_success(client(), status_candidates, *key, "FAL status check failed", cancel);
        if (!answer) return std::unexpected(std::move(answer.error()));
        // The status line can be a success while the body failed to arrive. This has to be told
        // apart before the text is decoded, or a broken transfer would be reported as a malformed
        // answer.
        if (!answer->body) return std::unexpected(kit::PollFailure(AiError::network(answer->body.error()), true));
        const std::string text = net::answer_text(*answer);
        auto status = codec::from_text<FalStatusResponse>(text);
        // Only a body that is not JSON at all is a proxy's; JSON of another shape is the service's.
        if (!status)
            return std::unexpected(kit::PollFailure(kit::answer_decode_error(status.error().text()),
                                                    !codec::parse_json_counted(text).has_value()));
        // Moved out because the parsed status ends with this block, while the word decides
        // everything below.
        word = std::move(status->status);
    }
    // Not finished yet: the result carries neither a URL nor a failure text.
    if (word == "IN_QUEUE" || word == "IN_PROGRESS") return ResumableTaskPoll{};
    // A task that failed is still a poll that worked, so it is returned as a value with the Failed
    // state and not as an error.
    if (std::ranges::find(kFailedStatuses, word) != kFailedStatuses.end())
        return ResumableTaskPoll{
            ResumableTaskPoll::State::Failed, {}, fmt::format("FAL task ended with status {}", word)};
    // An unknown word is not taken as still running; it is reported as an error that quotes it.
    if (word != "COMPLETED")
        return std::unexpected(
            AiError::provider(fmt::format("FAL unexpected status: {}", word)).answered(kit::kSuccessAnswer));
    return fetch_result(client(), result_candidates, *key, cancel);
}

Result<std::string> FalProvider::generate(GenerateRequestDto request) const {
    using namespace std::chrono_literals;
    // Submits through this object and then repeats poll_task, the same function
    // poll_resumable_task uses, so both ways judge a status alike. The callback refers to this
    // object and is meant for use during this call.
    return kit::run_resumable_task(*this, std::move(request), kit::PollSettings{2000ms, std::nullopt}, sleeper(),
                                   kTarget, [&](const ResumableTaskSubmission::Submitted& task) {
                                       // Each poll gets a fresh cancel token, since generate
                                       // receives none from its caller.
                                       return poll_task(task.external_task_id,
                                                        task.external_task_meta ? &*task.external_task_meta : nullptr,
                                                        net::CancelToken{});
                                   });
}

std::shared_ptr<AiProvider> new_fal_provider() {
    return std::make_shared<FalProvider>();
}

}  // namespace quorvane::ai::fal
