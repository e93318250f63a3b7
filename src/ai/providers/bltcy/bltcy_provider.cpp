/*
 * Turns a generate request into one authenticated HTTP exchange and reads the answer as either a
 * finished output or the id of a task to follow. submit_resumable_task picks a send method by
 * model name; each builds its URL and body and ends in send, which calls exchange_json and keeps
 * only the error of a failure. Polls go through poll_once, which calls exchange_json directly
 * because the poll loop also needs to know whether asking again may help. generate is a submission
 * followed, when a task came back, by wait_for_bltcy_task. The key cell is shared by both phases
 * and must be filled first.
 */
#include "ai/providers/bltcy/bltcy_provider.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <functional>

#include <fmt/format.h>

#include "ai/compatible_config.hpp"
#include "ai/providers/bltcy/bltcy_answers.hpp"
#include "ai/providers/bltcy/bltcy_requests.hpp"
#include "ai/providers/kit/exchange.hpp"
#include "base/percent.hpp"
#include "codec/value.hpp"
#include "image/remote_fetch.hpp"
#include "log/log.hpp"
#include "log/targets.hpp"
#include "net/endpoint_origin.hpp"
#include "net/service_origins.hpp"
#include "process/shutdown.hpp"

namespace quorvane::ai::bltcy {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kTarget = log::targets::kAiProvidersBltcy;
// Counts requests, not seconds: 150 polls with a pause of 2000 ms come to 300 s, the same span as
// kBltcyJobDeadline, before the time of the requests themselves is added. Change one and the
// one-shot path and the job path no longer wait alike.
constexpr std::uint32_t kMaxTaskPolls = 150;
constexpr auto kPollInterval = 2000ms;

constexpr std::array<std::string_view, 4> kModelIds{"bltcy/nano-banana-2-4k", "bltcy/gemini-3.1-flash-image-preview-4k",
                                                    "bltcy/gpt-image-2", "bltcy/gpt-5.4-2026-03-05"};
// The kModelIds names without their prefix; the order does not matter to the search. A model added
// only to kModelIds would be accepted with its prefix but refused without it.
constexpr std::array<std::string_view, 4> kBareNames{"gpt-image-2", "nano-banana-2-4k", "gpt-5.4-2026-03-05",
                                                     "gemini-3.1-flash-image-preview-4k"};

// These texts reach fmt through fmt::runtime, so the compiler does not check their placeholders.
// The two log lines take one argument each; the failure text takes the status and then the quoted
// body, the parse text the parse error and then the quoted body.
constexpr BltcyExchangeTexts kGenerationsTexts{"[柏拉图 AI API] Generation response status: {}",
                                               "[柏拉图 AI API] Generation response bytes: {}",
                                               "柏拉图 AI image generations request failed {}: {}",
                                               "Failed to parse 柏拉图 AI generations response: {}. Response was: {}"};
constexpr BltcyExchangeTexts kEditTexts{
    "[柏拉图 AI API] Edit response status: {}", "[柏拉图 AI API] Edit response bytes: {}",
    "柏拉图 AI image edits request failed {}: {}", "Failed to parse 柏拉图 AI edit response: {}. Response was: {}"};
constexpr BltcyExchangeTexts kChatTexts{"[柏拉图 AI API] Chat response status: {}",
                                        "[柏拉图 AI API] Chat response bytes: {}",
                                        "柏拉图 AI chat completions request failed {}: {}",
                                        "Failed to parse 柏拉图 AI chat response: {}. Response was: {}"};
constexpr BltcyExchangeTexts kTaskStatusTexts{"[柏拉图 AI API] Task status response status: {}",
                                              "[柏拉图 AI API] Task status response bytes: {}",
                                              "柏拉图 AI task status request failed {}: {}",
                                              "Failed to parse 柏拉图 AI task status response: {}. Response was: {}"};

std::size_t reference_count(const GenerateRequestDto& request) {
    return request.reference_images ? request.reference_images->size() : 0;
}

// An optional that holds an empty list counts as no references. Such a gpt-image-2 request must go
// to generations, since the edits form refuses an empty list.
bool has_references(const GenerateRequestDto& request) {
    return reference_count(request) > 0;
}

// Content-Type is left to the callers: post_json and send_chat add the JSON type, while
// send_bltcy_image_edit sets none for its form.
net::HttpRequest post(std::string_view path, std::string_view key) {
    net::HttpRequest request;
    request.method = "POST";
    request.url = kit::service_url(net::service_origin::bltcy, path);
    request.header("Authorization", fmt::format("Bearer {}", key));
    return request;
}

// Writes the body as plain text outside the memory count that send_chat keeps. That does for
// generations, whose body holds no image data.
net::HttpRequest post_json(std::string_view path, std::string_view key, const codec::Json& body) {
    net::HttpRequest request = post(path, key);
    request.header("Content-Type", "application/json");
    request.body = codec::write_json(body);
    return request;
}

}  // namespace

// sleeper_ is a reference, so a sleeper passed in must outlive the provider.
BltcyProvider::BltcyProvider(const kit::Sleeper& sleeper)
    : client_(kit::provider_client_or_default()), sleeper_(sleeper) {}

// The prefix alone is enough: "bltcy/foo" is accepted and later falls through to chat, while a
// bare "foo" is refused. Bare names are compared in their exact case.
bool BltcyProvider::supports_model(std::string_view model) const {
    return model.starts_with("bltcy/") || std::ranges::find(kBareNames, model) != kBareNames.end();
}

std::vector<std::string> BltcyProvider::list_models() const {
    return {kModelIds.begin(), kModelIds.end()};
}

// A blank key is not refused here; require_non_blank judges the key at each submission and poll.
Result<void> BltcyProvider::set_api_key(std::string key) const {
    api_key_.set(std::move(key));
    return {};
}

// Leaves the cancel token at its default, net::paid_request_token(), and drops the retry verdict,
// so a failed submission is reported and not repeated here.
Result<codec::Json> BltcyProvider::send(net::HttpRequest request, std::string_view key,
                                        const BltcyExchangeTexts& texts) const {
    auto answer = exchange_json(request, key, texts);
    if (!answer) return std::unexpected(std::move(answer.error().error));
    return std::move(*answer);
}

// Four failures are told apart in order: no answer, a body that broke off, a status outside
// success, and text that does not parse. Each becomes a PollFailure; from the second on, the error
// also carries the HTTP status.
base::Expected<codec::Json, kit::PollFailure> BltcyProvider::exchange_json(const net::HttpRequest& request,
                                                                           std::string_view key,
                                                                           const BltcyExchangeTexts& texts,
                                                                           const net::CancelToken& cancel) const {
    // Submissions and polls alike may carry the image as Base64.
    auto answer = kit::exchange_task_answer(client_, request, cancel, kit::kMaxInlineImageAnswerBytes);
    // Nothing came back, so there is no status to attach. The next check covers a head that
    // arrived without its whole body.
    if (!answer) return std::unexpected(kit::poll_failure_of(AiError::network(std::move(answer.error()))));
    if (!answer->body)
        return std::unexpected(
            kit::poll_failure_of(AiError::network(answer->body.error()).answered(answer->head.status)));
    // The text is taken before the status is looked at, because a refusal quotes it and
    // is_transient_status reads it too.
    const std::string body = net::answer_text(*answer);
    *answer->body = std::string();  // the text holds it now
    const std::string status = net::status_with_reason(answer->head.status);
    log::info(kTarget, fmt::runtime(texts.status_line), status);
    log::info(kTarget, fmt::runtime(texts.bytes_line), body.size());
    // Upstream bodies land in the page and in job rows: never with the key.
    if (!answer->head.is_success()) {
        AiError refused =
            AiError::provider(fmt::format(fmt::runtime(texts.failure), status, net::quote_body(body, key)))
                .answered(answer->head.status);
        return std::unexpected(
            kit::PollFailure(std::move(refused), kit::is_transient_status(answer->head.status, body)));
    }
    // A success status with unreadable text is marked as worth another try. That matters to polls
    // only, as send discards the mark for submissions.
    auto parsed = kit::parse_answer(body, bltcy_answer_values());
    if (!parsed)
        return std::unexpected(kit::PollFailure(
            AiError::provider(fmt::format(fmt::runtime(texts.parse), parsed.error().text(), net::quote_body(body, key)))
                .answered(answer->head.status),
            true));
    return std::move(*parsed);
}

// The query asks for asynchronous handling, but nothing relies on getting it:
// interpret_bltcy_answer later accepts a finished result as well as a task.
Result<codec::Json> BltcyProvider::send_generations(const GenerateRequestDto& request, std::string_view key,
                                                    std::string_view upstream) const {
    net::HttpRequest http =
        post_json("/v1/images/generations?async=true", key, build_bltcy_generations_body(upstream, request));
    log::info(kTarget, "[柏拉图 AI API] Image Generations URL: {}, model: {}, size: {}, aspect_ratio: {}",
              net::endpoint_origin_for_log(http.url), upstream, request.size, request.aspect_ratio);
    return send(std::move(http), key, kGenerationsTexts);
}

// Needs at least one reference. nano-banana-2-4k is routed here even without any, and then fails
// in build_bltcy_edit_form with kMissingReferenceText before a request goes out.
Result<codec::Json> BltcyProvider::send_bltcy_image_edit(const GenerateRequestDto& request, std::string_view key,
                                                         std::string_view upstream) const {
    auto form = build_bltcy_edit_form(upstream, request);
    RETURN_IF_ERROR(form);
    net::HttpRequest http = post("/v1/images/edits?async=true", key);
    http.body = std::move(*form);
    log::info(kTarget, "[柏拉图 AI API] Image Edits URL: {}, model: {}, size: {}, aspect_ratio: {}, refs: {}",
              net::endpoint_origin_for_log(http.url), upstream, request.size, request.aspect_ratio,
              reference_count(request));
    return send(std::move(http), key, kEditTexts);
}

Result<codec::Json> BltcyProvider::send_chat(const GenerateRequestDto& request, std::string_view key,
                                             std::string_view upstream) const {
    // Counts the inlined references, then the body, until it is sent.
    auto body = kit::build_inline_body(process::stop_token(), base::memory_wait_deadline(),
                                       [&](kit::InlineBody& counted) -> Result<std::shared_ptr<const std::string>> {
                                           // Building the tree counts the inlined references;
                                           // counted.write then counts the text made from it. Both
                                           // steps have to use the same `counted`.
                                           auto tree = build_bltcy_chat_body(upstream, request, counted);
                                           RETURN_IF_ERROR(tree);
                                           return counted.write(*tree);
                                       });
    RETURN_IF_ERROR(body);
    net::HttpRequest http = post("/v1/chat/completions", key);
    http.header("Content-Type", "application/json");
    // Moves out only the text; the rest of `body` lives until send has returned, as the count must
    // last that long.
    http.body = std::move(body->value);
    log::info(kTarget, "[柏拉图 AI API] Chat Completions URL: {}, model: {}, size: {}, aspect_ratio: {}, refs: {}",
              net::endpoint_origin_for_log(http.url), upstream, request.size, request.aspect_ratio,
              reference_count(request));
    return send(std::move(http), key, kChatTexts);
}

// Sets no method and no body, so HttpRequest's default method applies. An id such as "a/b" is sent
// as "a%2Fb" and cannot reach another path.
net::HttpRequest BltcyProvider::task_status_request(std::string_view key, std::string_view task_id) const {
    net::HttpRequest http;
    // One path segment whatever the service put into the id.
    http.url =
        kit::service_url(net::service_origin::bltcy, "/v1/images/tasks/") + base::percent_encode_path_segment(task_id);
    http.header("Authorization", fmt::format("Bearer {}", key));
    return http;
}

// Keeps two kinds of failure apart. A failed exchange returns a PollFailure and says nothing about
// the task, whereas an error read from a good answer ends the task as Failed.
kit::TaskPollAttempt BltcyProvider::poll_once(const net::HttpRequest& http, std::string_view key,
                                              const net::CancelToken& cancel) const {
    auto answer = exchange_json(http, key, kTaskStatusTexts, cancel);
    if (!answer) return std::unexpected(std::move(answer.error()));
    auto step = read_bltcy_poll_answer(*answer);
    // Every error of a read answer is the service's verdict on the task.
    if (!step) return ResumableTaskPoll{ResumableTaskPoll::State::Failed, {}, std::move(step.error().message)};
    // The answer was readable but holds no verdict yet; a default ResumableTaskPoll reports that.
    if (!*step) return ResumableTaskPoll{};
    return ResumableTaskPoll{ResumableTaskPoll::State::Succeeded, std::move(**step), {}};
}

Result<std::string> BltcyProvider::wait_for_bltcy_task(std::string_view key, std::string_view task_id) const {
    // Built once and reused, since neither the id nor the key changes during the wait.
    const net::HttpRequest http = task_status_request(key, task_id);
    std::uint32_t polls = 0;
    // The time-out comes after the pause that follows the last poll.
    return kit::poll_task_until_done(
        kit::PollSettings{kPollInterval, std::nullopt}, sleeper_, kTarget, task_id, [&]() -> kit::TaskPollAttempt {
            // Calls 1 to 150 send a request; call 151 returns the time-out instead. Polls that
            // failed and were tried again count as well.
            if (++polls > kMaxTaskPolls)
                return std::unexpected(
                    AiError::provider(fmt::format("柏拉图 AI task timed out after {} retries", kMaxTaskPolls))
                        .of_our_own());
            return poll_once(http, key, {});
        });
}

// Everything up to the answer is one paid request, so each failure returns at once and no branch
// falls back to another endpoint.
Result<ResumableTaskSubmission> BltcyProvider::submit_resumable_task(GenerateRequestDto request) const {
    auto key = api_key_.require_non_blank();
    RETURN_IF_ERROR(key);
    const std::string upstream = strip_model_provider_prefix(request.model);
    log::info(kTarget, "[柏拉图 AI Request] model: {}, size: {}, aspect_ratio: {}, refs: {}", upstream, request.size,
              request.aspect_ratio, reference_count(request));

    Result<codec::Json> answer;
    // Both name tests strip a prefix once more, but the service is sent `upstream` as the first
    // strip left it. gpt-image-2 matches in any ASCII case, nano-banana-2-4k only as written.
    if (is_bltcy_gpt_image_2_model(upstream))
        answer = has_references(request) ? send_bltcy_image_edit(request, *key, upstream)
                                         : send_generations(request, *key, upstream);
    else if (strip_model_provider_prefix(upstream) == "nano-banana-2-4k")
        answer = send_bltcy_image_edit(request, *key, upstream);
    else
        answer = send_chat(request, *key, upstream);
    RETURN_IF_ERROR(answer);

    auto read = interpret_bltcy_answer(*answer);
    // A refusal the answer names is marked so already; an answer without
    // what was asked for may still hide the task.
    if (!read && read.error().answer.seen() != AnswerFact::Seen::Answer)
        return std::unexpected(std::move(read.error()).answered(kit::kSuccessAnswer));
    RETURN_IF_ERROR(read);
    // read->text holds the output for a Result and the task id otherwise, so `kind` has to be
    // checked before the text is used.
    if (read->kind == BltcyAnswer::Kind::Result) return ResumableTaskSubmission::completed(std::move(read->text));
    return ResumableTaskSubmission::submitted(std::move(read->text));
}

// Asks once and returns; repeating and the deadline are the caller's concern. The task id and the
// key held now are enough, so the metadata is ignored.
Result<ResumableTaskPoll> BltcyProvider::poll_resumable_task(std::string task_id, std::optional<codec::Json>,
                                                             net::CancelToken cancel) const {
    auto key = api_key_.require_non_blank();
    RETURN_IF_ERROR(key);
    return kit::poll_result_of(poll_once(task_status_request(*key, task_id), *key, cancel));
}

Result<std::string> BltcyProvider::generate(GenerateRequestDto request) const {
    auto submitted = submit_resumable_task(std::move(request));
    RETURN_IF_ERROR(submitted);
    // A finished answer leaves here without a poll. Past this line the submission must hold a
    // task, which is why task() is used unchecked below.
    if (auto* done = submitted->completion()) return std::move(done->output);
    // Submission keeps its key to itself, so the cell is read again; a key replaced in between is
    // the one used for polling.
    auto key = api_key_.require_non_blank();
    RETURN_IF_ERROR(key);
    return wait_for_bltcy_task(*key, submitted->task()->external_task_id);
}

std::shared_ptr<AiProvider> new_bltcy_provider() {
    return std::make_shared<BltcyProvider>();
}

}  // namespace quorvane::ai::bltcy
