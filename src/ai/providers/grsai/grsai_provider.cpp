/*
 * Runs image generation as tasks at the grsai service, over two routes with different bodies and
 * answers. The request's model is resolved to an upstream name, which picks the route; the
 * references are uploaded, the body is built under the memory budget and posted once, and the
 * answer is read as a finished image or a task id. A resumable submission returns that id with its
 * route as metadata for later polls, while a blocking generation polls here until the task ends.
 * On both routes an image URL counts before the status word.
 */
#include "ai/providers/grsai/grsai_provider.hpp"

#include <array>

#include <fmt/format.h>

#include "ai/provider_error_texts.hpp"
#include "ai/providers/grsai/grsai_answers.hpp"
#include "ai/providers/grsai/grsai_params.hpp"
#include "ai/providers/grsai/grsai_records.hpp"
#include "ai/providers/grsai/grsai_references.hpp"
#include "ai/providers/kit/exchange.hpp"
#include "ai/providers/kit/inline_body.hpp"
#include "base/percent.hpp"
#include "base/text.hpp"
#include "codec/codec.hpp"
#include "codec/json_pointer.hpp"
#include "image/remote_fetch.hpp"
#include "log/log.hpp"
#include "log/targets.hpp"
#include "net/endpoint_origin.hpp"
#include "net/service_origins.hpp"
#include "process/shutdown.hpp"
#include "storage/path_text.hpp"

namespace quorvane::ai::grsai {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kTarget = log::targets::kAiProvidersGrsai;
constexpr std::string_view kDrawPath = "/v1/draw/nano-banana";
constexpr std::string_view kGptImagePath = "/v1/api/generate";
constexpr std::string_view kDrawResultPath = "/v1/draw/result";
constexpr std::string_view kGptImageResultPath = "/v1/api/result";
constexpr std::string_view kDefaultProModel = "nano-banana-pro";
// Pause between two result queries of generate(); on the resumable path the caller sets the pace.
constexpr std::chrono::milliseconds kPollInterval = 2s;

constexpr std::array<std::string_view, 4> kModelIds{"grsai/nano-banana-2", "grsai/nano-banana-pro",
                                                    "grsai/gpt-image-2-vip", "grsai/gpt-image-2"};
// Names supports_model takes without the "grsai/" prefix; kModelIds is the shorter list that
// list_models gives out.
constexpr std::array<std::string_view, 10> kBareModelIds{
    "nano-banana",        "nano-banana-2",       "nano-banana-fast",       "nano-banana-pro", "nano-banana-pro-vt",
    "nano-banana-pro-cl", "nano-banana-pro-vip", "nano-banana-pro-4k-vip", "gpt-image-2",     "gpt-image-2-vip"};

std::string_view route_word(GrsaiRoute route) {
    return route == GrsaiRoute::GptImage ? "gpt-image" : "draw";
}

// The trailing "-" matters: "nano-banana-pro-vt" is a variant, "nano-banana-prox" is not. What
// follows the dash is not checked against kBareModelIds.
bool is_pro_variant(std::string_view name) {
    return name == kDefaultProModel || name.starts_with("nano-banana-pro-");
}

std::string resolve_pro_variant(const GenerateRequestDto& request) {
    const codec::Json* variant = request.extra_param("grsai_pro_model");
    // A missing, non-string or foreign value gives the default model and does not fail the
    // request. " Nano-Banana-Pro-VT " becomes "nano-banana-pro-vt", while "nano-banana-2" gives
    // "nano-banana-pro".
    if (variant == nullptr || !variant->is_string()) return std::string(kDefaultProModel);
    std::string name = base::ascii_lower(base::trim_unicode_white_space(variant->get_ref<const std::string&>()));
    return is_pro_variant(name) ? name : std::string(kDefaultProModel);
}

// The answer to a generation request (a 2xx one): the image at once, or a
// task to follow. The service's own refusal is marked as one; an answer
// that names neither may still hide the task.
Result<ResumableTaskSubmission> read_generation_answer(const codec::Json& answer, GrsaiRoute route) {
    constexpr std::uint16_t kStatus = kit::kSuccessAnswer;
    if (route == GrsaiRoute::GptImage) {
        // A URL settles it even beside a failed status: there is an image, so the status is not
        // looked at.
        if (auto url = extract_grsai_image_url(answer)) return ResumableTaskSubmission::completed(std::move(*url));
        std::optional<std::string> status = read_grsai_task_status(answer);
        // An absent status equals neither word, so such an answer goes on to the id check.
        if (status == "failed" || status == "violation")
            return std::unexpected(AiError::provider(grsai_failure_reason(answer)).refused(kStatus));
        // The task's id is kept whatever else the answer says of it.
        const codec::Json* id = codec::json_member(answer, "id");
        // The metadata set here is what grsai_poll_route reads when the task is polled later.
        if (id != nullptr && id->is_string() && !id->get_ref<const std::string&>().empty())
            return ResumableTaskSubmission::submitted(id->get<std::string>(), codec::Json{{"route", "gpt-image"}});
        if (status == "running") return std::unexpected(grsai_gpt_image_missing_task_id_error().answered(kStatus));
        return std::unexpected(
            AiError::provider(
                fmt::format("GRSAI gpt-image response missing image url or task id: {}", codec::write_json(answer)))
                .answered(kStatus));
    }
    // A result or a task the answer names was taken, whatever code or message
    // stands beside it: it is kept, never refused and paid for again.
    if (const codec::Json* data = codec::json_member(answer, "data"); data != nullptr && data->is_object()) {
        // Looked at before the envelope is unwrapped, because unwrapping may report the code as an
        // error: {"code":1,"data":{"id":"a"}} is submitted as task "a".
        if (auto url = extract_grsai_image_url(*data)) return ResumableTaskSubmission::completed(std::move(*url));
        const codec::Json* id = codec::json_member(*data, "id");
        if (id != nullptr && id->is_string() && !id->get_ref<const std::string&>().empty())
            return ResumableTaskSubmission::submitted(id->get<std::string>(), codec::Json{{"route", "draw"}});
    }
    // Reached when "data" is no object or names neither an image nor a task. The payload may be
    // the whole answer, so the same members are looked for again.
    auto payload = unwrap_grsai_envelope(answer);
    if (!payload) {
        // A code other than 0 is the service's refusal; a missing payload is not.
        const codec::Json* code = codec::json_member(answer, "code");
        // Only an integer other than 0 counts: {"code":5} is a refusal, while a code that is a
        // string, 0 or absent leaves the error merely answered.
        const bool refusal = code != nullptr && code->is_number_integer() && *code != 0;
        if (refusal) return std::unexpected(std::move(payload.error()).refused(kStatus));
        return std::unexpected(std::move(payload.error()).answered(kStatus));
    }
    if (auto url = extract_grsai_image_url(*payload)) return ResumableTaskSubmission::completed(std::move(*url));
    const codec::Json* id = codec::json_member(*payload, "id");
    if (id == nullptr || !id->is_string()) return std::unexpected(grsai_missing_task_id_error().answered(kStatus));
    return ResumableTaskSubmission::submitted(id->get<std::string>(), codec::Json{{"route", "draw"}});
}

// A failure is marked unsent, because without a client no request has left.
Result<net::HttpClient> fresh_client() {
    auto client = net::build_provider_http_client(net::NetworkTrafficClass::Ai);
    if (!client) return std::unexpected(AiError::provider(std::move(client.error())).unsent());
    return std::move(*client);
}

// A malformed answer is quoted in the error, and services echo the key.
Result<codec::Json> parse_answer(std::string_view text, std::string_view api_key) {
    auto parsed = parse_grsai_response_body(text);
    // Only the error text is rewritten; a parsed answer is returned as it came.
    if (!parsed) parsed.error().message = net::redact_key(parsed.error().message, api_key, net::kMinRedactedKeyBytes);
    return parsed;
}

// `body` was written by an InlineBody the caller holds until this returns.
Result<codec::Json> send_grsai_json_request(const std::string& endpoint, std::shared_ptr<const std::string> body,
                                            std::string_view api_key) {
    log::info(kTarget, "[GRSAI API] Endpoint origin: {}", net::endpoint_origin_for_log(endpoint));
    // The length is read before the body is moved into the request, which leaves this pointer
    // null.
    log::info(kTarget, "[GRSAI API] Request body length: {}", body->size());
    auto client = fresh_client();
    RETURN_IF_ERROR(client);
    net::HttpRequest request;
    request.method = "POST";
    request.url = endpoint;
    request.header("Authorization", fmt::format("Bearer {}", api_key))
        .header("Content-Type", "application/json; charset=utf-8");
    request.body = std::move(body);
    // A draw answer names its images by URL: a few KB, even as a progress stream.
    auto answer = kit::exchange_task_answer(*client, request);
    RETURN_IF_ERROR_WITH(answer, AiError::network);
    const std::uint16_t status = answer->head.status;
    // Only noted here; the error itself comes from read_text_status_first below.
    if (!answer->head.is_success())
        log::info(kTarget, "[GRSAI API] Error response status: {}", net::status_with_reason(status));
    // Both routes report a refused request in the same words.
    auto text = kit::read_text_status_first(*answer, "GRSAI draw request failed", api_key);
    // From here on the service has answered, and errors carry the status to say so. A failed
    // create must not look like one that was never sent.
    if (!text) return std::unexpected(std::move(text.error()).answered(status));
    log::info(kTarget, "[GRSAI API] Response bytes: {}", text->size());
    auto parsed = parse_answer(*text, api_key);
    if (!parsed) return std::unexpected(std::move(parsed.error()).answered(status));
    return parsed;
}

}  // namespace

std::string resolve_grsai_model(const GenerateRequestDto& request) {
    std::string_view model = request.model;
    // Only the first "/" separates: "grsai/gpt-image-2" leaves "gpt-image-2", and a bare name is
    // kept whole.
    std::size_t slash = model.find('/');
    std::string normalized(
        base::trim_unicode_white_space(slash == std::string_view::npos ? model : model.substr(slash + 1)));
    log::info(kTarget, "[GRSAI] Original model: {}, normalized: {}", request.model, normalized);
    // An empty name has to stop here, since is_grsai_gpt_image_model would take it for gpt-image.
    if (normalized.empty()) return std::string(kDefaultProModel);
    if (normalized == "nano-banana" || normalized == "nano-banana-2" || normalized == "nano-banana-fast")
        return normalized;
    // Only the extra parameter picks a pro variant; the one in the id is not used.
    if (is_pro_variant(normalized)) return resolve_pro_variant(request);
    if (is_grsai_gpt_image_model(normalized)) return normalize_grsai_gpt_image_model(normalized);
    return normalized;
}

// Expects a name from resolve_grsai_model. With the "grsai/" prefix still on it, a nano-banana
// name would not be recognised and would be routed as gpt-image.
GrsaiRoute grsai_route_of(std::string_view resolved_model) {
    return is_grsai_gpt_image_model(resolved_model) ? GrsaiRoute::GptImage : GrsaiRoute::Draw;
}

// An id such as "17-ab" decides alone, even against the metadata. Without metadata, or with a
// route other than the string "gpt-image", the draw route is taken.
GrsaiRoute grsai_poll_route(std::string_view task_id, const std::optional<codec::Json>& metadata) {
    if (is_grsai_gpt_image_task_id(task_id)) return GrsaiRoute::GptImage;
    if (!metadata) return GrsaiRoute::Draw;
    const codec::Json* route = codec::json_member(*metadata, "route");
    bool gpt_image = route && route->is_string() && route->get_ref<const std::string&>() == "gpt-image";
    return gpt_image ? GrsaiRoute::GptImage : GrsaiRoute::Draw;
}

Result<codec::Json> send_grsai_generation_request(const GrsaiProvider& provider, std::string_view resolved_model,
                                                  const GenerateRequestDto& request, bool async_reply) {
    // Asked for first, so that a missing key ends the request before any reference is uploaded.
    auto key = provider.require_api_key();
    RETURN_IF_ERROR(key);
    // Uploaded while nothing is held; the payloads are counted from the
    // moment they are made, then the body until it is sent.
    const auto uploads = upload_grsai_references(provider.base_url(), *key, request, true);
    const bool gpt_image = grsai_route_of(resolved_model) == GrsaiRoute::GptImage;
    // The builder can run again when memory is short. It therefore reads the finished uploads and
    // the request by reference and moves from neither, and a second round does not upload again.
    auto text = kit::build_inline_body(
        process::stop_token(), base::memory_wait_deadline(),
        [&](kit::InlineBody& counted) -> Result<std::shared_ptr<const std::string>> {
            // With the fallback on, a reference whose upload failed is put into the body itself.
            // The request fails only when that does not work either.
            auto payloads = prepare_grsai_reference_payloads(request, uploads, true, counted);
            RETURN_IF_ERROR(payloads);
            if (gpt_image) {
                // Normalizing a second time changes nothing for a name from resolve_grsai_model;
                // it covers a caller that passes another spelling.
                GrsaiGptImageRequest body{normalize_grsai_gpt_image_model(resolved_model),
                                          request.prompt,
                                          std::move(*payloads),
                                          resolve_grsai_gpt_image_aspect_ratio(request),
                                          resolve_grsai_gpt_image_quality(request),
                                          async_reply ? "async" : "json"};
                log::info(kTarget,
                          "[GRSAI API] gpt-image request model: {}, aspectRatio: {}, quality: {}, images: {}, "
                          "prompt_chars: {}, replyType: {}",
                          body.model, body.aspect_ratio, body.quality, body.images.size(),
                          kit::character_count(body.prompt), body.reply_type);
                return counted.write_text(codec::to_text(body));
            }
            GrsaiDrawRequest body;
            body.model = std::string(resolved_model);
            body.prompt = request.prompt;
            // The draw route gets ratio and size as the request has them, with no clamping or tier
            // arithmetic. Empty ones stay unset and are left out of the JSON.
            if (!request.aspect_ratio.empty()) body.aspect_ratio = request.aspect_ratio;
            if (!request.size.empty()) body.image_size = request.size;
            body.urls = std::move(*payloads);
            // This is the draw route's counterpart of "async" and "json" above. The answer is read
            // the same way in both modes, so a task id is accepted even after "" was sent.
            body.web_hook = async_reply ? "-1" : "";
            return counted.write_text(codec::to_text(body));
        });
    RETURN_IF_ERROR(text);
    // Sent once: even an answer that says our body could not be read came
    // back with a 2xx, and a paid create is never sent again after one.
    const std::string_view path = gpt_image ? kGptImagePath : kDrawPath;
    // The counted body belongs to text, which lives until the send has returned, as
    // send_grsai_json_request requires.
    return send_grsai_json_request(provider.base_url() + std::string(path), std::move(text->value), *key);
}

// Makes one query; pacing and repeats belong to the caller. The gpt-image route puts the id in the
// query string, the draw route posts it as JSON. Failures of transport, status and parsing are
// sorted out first, each with a word on whether asking again may help, and only then are the image
// URL and the status read.
kit::TaskPollAttempt query_grsai_task_result(const GrsaiProvider& provider, std::string_view task_id, GrsaiRoute route,
                                             const net::CancelToken& cancel) {
    const bool gpt_image = route == GrsaiRoute::GptImage;
    net::HttpRequest request;
    if (gpt_image) {
        request.url = fmt::format("{}{}?id={}", provider.base_url(), kGptImageResultPath,
                                  base::percent_encode_path_segment(task_id));
    } else {
        request.method = "POST";
        request.url = provider.base_url() + std::string(kDrawResultPath);
    }
    auto key = provider.require_api_key();
    if (!key) return std::unexpected(std::move(key.error()));
    auto client = fresh_client();
    if (!client) return std::unexpected(std::move(client.error()));
    request.header("Authorization", fmt::format("Bearer {}", *key));
    if (!gpt_image) {
        request.header("Content-Type", "application/json");
        request.body = codec::write_json(codec::Json{{"id", task_id}});
    }

    auto answer = kit::exchange_task_answer(*client, request, cancel);
    if (!answer) return std::unexpected(kit::poll_failure_of(AiError::network(std::move(answer.error()))));
    auto text = kit::read_text_status_first(
        *answer, gpt_image ? "GRSAI gpt-image result request failed" : "GRSAI result request failed", *key);
    if (!text) {
        // A status outside 2xx is judged by status and body together, since some refusals pass and
        // others are final. A 2xx answer whose text could not be read is judged by the error
        // itself.
        const bool refused = !answer->head.is_success();
        return std::unexpected(
            refused ? kit::PollFailure(std::move(text.error()),
                                       kit::is_transient_status(answer->head.status, net::answer_text(*answer)))
                    : kit::poll_failure_of(std::move(text.error())));
    }
    log::info(kTarget, "[GRSAI API] {} result response bytes: {}", route_word(route), text->size());
    auto parsed = parse_answer(*text, *key);
    // A 2xx body that is neither JSON nor its stream came from in front of the service.
    if (!parsed) return std::unexpected(kit::PollFailure(std::move(parsed.error()), true));

    using State = ResumableTaskPoll::State;
    if (gpt_image) {
        // The URL decides before the status: the task counts as done whatever word stands beside
        // it.
        if (auto url = extract_grsai_image_url(*parsed))
            return ResumableTaskPoll{State::Succeeded, std::move(*url), {}};
        std::optional<std::string> status = read_grsai_task_status(*parsed);
        // An answer without a status is taken as still running, so the caller asks again.
        if (!status || status == "running") return ResumableTaskPoll{};
        if (status == "failed" || status == "violation")
            return ResumableTaskPoll{State::Failed, {}, grsai_failure_reason(*parsed)};
        // The task has ended without a URL, so this is an error. Returned as running, it would
        // keep generate() polling with no limit.
        if (status == "succeeded")
            return std::unexpected(AiError::provider(fmt::format("GRSAI gpt-image result missing image url: {}",
                                                                 codec::write_json(*parsed)))
                                       .answered(kit::kSuccessAnswer));
        return std::unexpected(AiError::provider(fmt::format("GRSAI unexpected gpt-image task status: {}", *status))
                                   .answered(kit::kSuccessAnswer));
    }

    // An error in the envelope ends the query here, before an image is looked for.
    auto payload = unwrap_grsai_envelope(*parsed);
    if (!payload) return std::unexpected(std::move(payload.error()));
    if (auto url = extract_grsai_image_url(*payload)) return ResumableTaskPoll{State::Succeeded, std::move(*url), {}};
    // Unlike on the gpt-image route, only "status" is read and its word is compared as it stands.
    // "succeeded" without an image therefore ends in the last error below.
    const codec::Json* status = codec::json_member(*payload, "status");
    if (status == nullptr || !status->is_string()) return ResumableTaskPoll{};
    const std::string& word = status->get_ref<const std::string&>();
    if (word == "running") return ResumableTaskPoll{};
    if (word == "failed") return ResumableTaskPoll{State::Failed, {}, grsai_draw_failure_reason(*payload)};
    return std::unexpected(
        AiError::provider(fmt::format("GRSAI unexpected task status: {}", word)).answered(kit::kSuccessAnswer));
}

// The sleeper is held by reference and must outlive the provider.
GrsaiProvider::GrsaiProvider(const kit::Sleeper& sleeper)
    : base_url_(net::service_origin::grsai.origin), sleeper_(sleeper) {}

// The prefix alone is enough: the name after "grsai/" is not checked here, only resolved when a
// request is made.
bool GrsaiProvider::supports_model(std::string_view model) const {
    return model.starts_with("grsai/") || std::ranges::find(kBareModelIds, model) != kBareModelIds.end();
}

std::vector<std::string> GrsaiProvider::list_models() const {
    return {kModelIds.begin(), kModelIds.end()};
}

// Const, because the key sits in a cell that can be set through a const provider. A request
// fetches the key when it starts, so a new one counts from the next request on.
Result<void> GrsaiProvider::set_api_key(std::string key) const {
    api_key_.set(std::move(key));
    return {};
}

bool GrsaiProvider::is_resumable_request(const GenerateRequestDto& request) const {
    // Both routes run as tasks; resolving only writes its log line.
    (void)resolve_grsai_model(request);
    return true;
}

Result<ResumableTaskSubmission> GrsaiProvider::submit_resumable_task(GenerateRequestDto request) const {
    // Resolved once, so that the request and the reading of its answer agree on the route.
    std::string model = resolve_grsai_model(request);
    auto answer = send_grsai_generation_request(*this, model, request, true);
    RETURN_IF_ERROR(answer);
    return read_generation_answer(*answer, grsai_route_of(model));
}

// One query per call. The route is worked out from the id and the stored metadata, since the model
// is not known here.
Result<ResumableTaskPoll> GrsaiProvider::poll_resumable_task(std::string task_id, std::optional<codec::Json> metadata,
                                                             net::CancelToken cancel) const {
    return kit::poll_result_of(query_grsai_task_result(*this, task_id, grsai_poll_route(task_id, metadata), cancel));
}

Result<std::string> GrsaiProvider::generate(GenerateRequestDto request) const {
    std::string model = resolve_grsai_model(request);
    const GrsaiRoute route = grsai_route_of(model);
    log::info(kTarget, "[GRSAI Request] model: {}, size: {}, aspect_ratio: {}", model, request.size,
              request.aspect_ratio);
    // Asks for a direct reply, but the answer may still name a task, which is then followed below.
    auto answer = send_grsai_generation_request(*this, model, request, false);
    RETURN_IF_ERROR(answer);
    auto started = read_generation_answer(*answer, route);
    RETURN_IF_ERROR(started);
    if (auto* done = started->completion()) return std::move(done->output);

    // No bound of its own: the task ends it, or the process shutdown does.
    const std::string task_id = std::move(started->task()->external_task_id);
    // The queries keep the route the request was sent on; the form of the id is not consulted, as
    // it is for stored tasks.
    return kit::poll_task_until_done(kit::PollSettings{kPollInterval, std::nullopt}, sleeper_, kTarget, task_id,
                                     [&] { return query_grsai_task_result(*this, task_id, route); });
}

std::shared_ptr<AiProvider> new_grsai_provider() {
    return std::make_shared<GrsaiProvider>();
}

}  // namespace quorvane::ai::grsai
