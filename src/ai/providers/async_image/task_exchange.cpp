/*
 * Sends image-task and chat requests and turns each answer into a value or a provider error, with
 * the wording and field readers supplied by the calling service. A task starts in create_task,
 * which yields an id; poll_task then repeats a caller-supplied poll, which can be built on
 * read_task_status, and task_poll_of translates one such poll for a stored job. The chat path
 * builds its body with chat_body or inlined_chat_body and sends it through run_chat. The error
 * helpers take the request's key so that quoted service text is redacted before it enters a
 * message. No state is kept between calls, so the id and the waiting belong to the caller.
 */
#include "ai/providers/async_image/task_exchange.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "ai/providers/async_image/reference_bytes.hpp"
#include "base/text.hpp"
#include "codec/codec.hpp"
#include "codec/counted_tree.hpp"
#include "codec/json_pointer.hpp"
#include "codec/kept.hpp"
#include "image/remote_fetch.hpp"
#include "log/log.hpp"
#include "process/shutdown.hpp"

namespace quorvane::ai::async_image {

namespace {

// The pointers handed to parse_json_kept for a status answer. A reader working on
// StatusAnswer::value can rely only on what is listed here, so a new pointer in such a reader
// needs an entry here as well. Keeping a node such as "/data/0" covers the "url" and "b64_json"
// below it.
const codec::KeptValues kStatusValues{"/status",
                                      "/data/status",
                                      "/data/0",
                                      "/data/data/0",
                                      "/data/data/data/0",
                                      "/fail_reason",
                                      "/data/fail_reason",
                                      "/message",
                                      "/data/message",
                                      "/error",
                                      "/msg",
                                      "/code"};

}  // namespace

// The bare "/id" comes last because it may name something other than the task:
// {"id":"r1","data":{"task_id":"t9"}} gives "t9".
std::optional<std::string> read_task_id(const codec::Json& answer) {
    return codec::first_string_at(answer, {"/task_id", "/data/task_id", "/id"});
}

// A specific failure reason is preferred to a general message at either level, so
// {"message":"ok","fail_reason":"quota"} gives "quota". Without any of the four the result is
// empty, and the caller has to supply its own wording.
std::optional<std::string> read_failure_reason(const codec::Json& answer, std::string_view key) {
    auto reason = codec::first_string_at(answer, {"/fail_reason", "/data/fail_reason", "/message", "/data/message"});
    if (!reason) return std::nullopt;
    return net::redact_key(*reason, key);
}

ProviderErrorText upstream_error(std::string message, std::string_view key) {
    return AiError::provider(net::redact_key(message, key));
}

// The tree is written out again to find the quote, so `error` must have been built from the same
// answer, written in the same way.
ProviderErrorText quoting_answer(ProviderErrorText error, const codec::Json& answer, std::string_view key) {
    return quoting_written_answer(std::move(error), codec::write_json(answer), key);
}

ProviderErrorText quoting_written_answer(ProviderErrorText error, std::string_view written, std::string_view key) {
    // The service's error builders get no key, so their text may end with an unredacted quote.
    // That quote is rebuilt here and, when the message ends with exactly it, swapped for the
    // redacted one. A message that ends otherwise comes back unchanged, so a builder that adds
    // words after the quote would lose the redaction.
    const std::string quoted = net::quote_body(written);
    if (error.message.ends_with(quoted))
        error.message.replace(error.message.size() - quoted.size(), quoted.size(), net::quote_body(written, key));
    return error;
}

// The parser's own error text is redacted as well as the body, since both end up in the message.
ProviderErrorText parse_failure(std::string_view prefix, std::string_view error, std::string_view body,
                                std::string_view key) {
    return AiError::provider(
        fmt::format("{}: {}. Response was: {}", prefix, net::redact_key(error, key), net::quote_body(body, key)));
}

ProviderErrorText status_failure(std::string_view prefix, std::uint16_t status, std::string_view body,
                                 std::string_view key) {
    return AiError::provider(
        fmt::format("{} {}: {}", prefix, net::status_with_reason(status), net::quote_body(body, key)));
}

// The order of the checks decides the error: transport, unreadable body, refused status,
// unparsable body, and only then the content of the answer. Once a status is known, each failure
// carries it, as answered(status) or, for an error the service names itself, refused(status).
Result<std::string> create_task(const net::HttpClient& client, const net::HttpRequest& request, std::string_view key,
                                const CreationWords& words) {
    auto answer = kit::exchange_task_answer(client, request);
    RETURN_IF_ERROR_WITH(answer, AiError::network);
    const std::uint16_t status = answer->head.status;
    if (!answer->body) return std::unexpected(AiError::network(answer->body.error()).answered(status));
    const std::string body = net::answer_text(*answer);
    log::info(words.log_target, "{} Response status: {}", words.log_tag, net::status_with_reason(status));
    log::info(words.log_target, "{} Response bytes: {}", words.log_tag, body.size());
    // Checked before parsing, so a refusal with an HTML or empty body is reported by its status
    // and not as a parse failure.
    if (!answer->head.is_success())
        return std::unexpected(status_failure(words.status_failure, status, body, key).answered(status));
    auto parsed = codec::parse_json_counted(body);
    if (!parsed)
        return std::unexpected(parse_failure(words.parse_failure, parsed.error().text(), body, key).answered(status));
    // A named task was taken and is charged for, whatever message ("success"
    // for many gateways) stands beside its id.
    if (auto id = read_task_id(*parsed)) return std::move(*id);
    // Reached only without a task id, so a message here is read as the service's refusal.
    if (auto message = words.error_message(*parsed))
        return std::unexpected(upstream_error(std::move(*message), key).refused(status));
    return std::unexpected(quoting_answer(words.missing_task_id(*parsed), *parsed, key).answered(status));
}

// The nodes are tried in order, and within each node a URL goes before Base64. With nodes
// "/data/0" and "/data/data/0", a "b64_json" in the first therefore wins over a "url" in the
// second. A node that is absent or holds neither is passed over.
std::optional<std::string> task_image_at(const codec::Json& answer, std::initializer_list<std::string_view> nodes) {
    for (std::string_view pointer : nodes) {
        const codec::Json* node = codec::json_at(answer, pointer);
        if (node == nullptr) continue;
        if (auto url = codec::first_string_at(*node, {"/url"})) return url;
        if (auto base64 = codec::first_string_at(*node, {"/b64_json"})) return "data:image/png;base64," + *base64;
    }
    return std::nullopt;
}

// The flag given to each PollFailure tells poll_task whether to ask again (true) or to end the
// wait (false). Only a refused status can yield false here, when kit::is_transient_status says so.
base::Expected<StatusAnswer, kit::PollFailure> read_task_status(const net::HttpClient& client,
                                                                const net::HttpRequest& request, std::string_view key,
                                                                const StatusWords& words,
                                                                const net::CancelToken& cancel) {
    // A status answer may carry the image as Base64: it is counted as it arrives.
    auto answer = kit::exchange_task_answer(client, request, cancel, kit::kMaxInlineImageAnswerBytes);
    if (!answer) return std::unexpected(kit::PollFailure(AiError::network(std::move(answer.error())), true));
    // An unreadable body of a refused poll counts as empty.
    std::string body = net::answer_text(*answer);
    // The text now lives in `body`, so the answer's own string is emptied to avoid holding a large
    // image twice. It is assigned, not reset, and only when it was read: a failed read stays
    // visible to the check further down.
    if (answer->body) *answer->body = std::string();
    if (!words.log_tag.empty()) {
        log::info(words.log_target, "{} status: {}", words.log_tag, net::status_with_reason(answer->head.status));
        log::info(words.log_target, "{} bytes: {}", words.log_tag, body.size());
    }
    // The status is judged before the body's read error, so a refusal with an unreadable body is
    // still classified by its status.
    if (!answer->head.is_success())
        return std::unexpected(kit::PollFailure(
            status_failure(words.status_failure, answer->head.status, body, key).answered(answer->head.status),
            kit::is_transient_status(answer->head.status, body)));
    // A successful status whose body broke off says nothing about the task, so it counts as
    // transient.
    if (!answer->body) return std::unexpected(kit::PollFailure(AiError::network(answer->body.error()), true));
    auto parsed = codec::parse_json_kept(body, kStatusValues);
    if (!parsed)
        return std::unexpected(kit::PollFailure(
            parse_failure(words.parse_failure, parsed.error().text(), body, key).answered(answer->head.status), true));
    // The share moves out together with the tree and the text, so the memory stays accounted for
    // as long as the caller keeps the StatusAnswer.
    return StatusAnswer{std::move(*parsed), std::move(body), std::move(answer->share)};
}

// The first poll is made at once, without a pause. Only pauses count towards the budget, not the
// time spent in requests, so the real wait can exceed 300 s. With steady running answers the 150th
// poll comes after 298 s of pausing, and the pause after it reaches the limit.
Result<std::string> poll_task(const kit::Sleeper& sleeper, const AiError& timed_out, std::string_view log_target,
                              std::string_view task_id, const std::function<TaskPollStep()>& poll_once) {
    const auto budget = kTaskPollInterval * kMaxTaskPolls;
    std::chrono::milliseconds paused{0};
    kit::PollBackoff backoff(kTaskPollInterval);
    for (;;) {
        TaskPollStep step = poll_once();
        // Declared inside the loop so that it describes the latest poll only: a transient failure
        // followed by a running answer ends in the time-out error, not in the old failure.
        std::optional<AiError> last_failure;
        std::chrono::milliseconds pause{0};
        if (!step) {
            if (!step.error().transient) return std::unexpected(std::move(step.error().error));
            last_failure = step.error().error;
            pause = backoff.after_transient(log_target, step.error().error);
        } else if (*step) {
            // Any string ends the wait, even an empty one, because only the optional is tested.
            return std::move(**step);
        } else {
            pause = backoff.after_running();
        }
        if (!sleeper.pause(pause)) return std::unexpected(kit::stopped_waiting_error(task_id));
        paused += pause;
        // Tested after the pause, so no further poll follows the one that uses up the budget.
        if (paused >= budget) return std::unexpected(last_failure.value_or(timed_out));
    }
}

// There are two ways to report an end: an error, or a Failed state with the message as data.
// Transient failures, invalid requests and task failures go out as errors; every other lasting
// failure becomes the Failed state.
Result<ResumableTaskPoll> task_poll_of(TaskPollStep step) {
    if (!step) {
        if (step.error().transient) return std::unexpected(std::move(step.error().error).for_now());
        // A request that could not be made (no key set yet) is no verdict:
        // the task is asked again once it can be.
        AiError verdict = std::move(step.error().error);
        if (verdict.kind == AiErrorKind::InvalidRequest) return std::unexpected(std::move(verdict));
        // The service's own verdict: the job's status query stores it.
        if (verdict.kind == AiErrorKind::TaskFailed) return std::unexpected(std::move(verdict));
        // Only the message survives here; the error's kind is dropped.
        return ResumableTaskPoll{ResumableTaskPoll::State::Failed, {}, std::move(verdict.message)};
    }
    // A default ResumableTaskPoll stands for a task that still runs.
    if (!*step) return ResumableTaskPoll{};
    return ResumableTaskPoll{ResumableTaskPoll::State::Succeeded, std::move(**step), {}};
}

// An absent list of references and an empty one both leave the content a plain string. References
// keep their order after the text part, and the first one that `image_url` rejects ends the build
// with its error.
Result<codec::Json> chat_body(const GenerateRequestDto& request, std::string model,
                              const std::function<Result<std::string>(std::string_view trimmed)>& image_url) {
    codec::Json content = request.prompt;
    if (request.reference_images && !request.reference_images->empty()) {
        content = codec::Json::array({codec::Json{{"text", request.prompt}, {"type", "text"}}});
        for (const std::string& reference : *request.reference_images) {
            auto url = image_url(base::trim_unicode_white_space(reference));
            RETURN_IF_ERROR(url);
            content.push_back(codec::Json{{"image_url", codec::Json{{"url", std::move(*url)}}}, {"type", "image_url"}});
        }
    }
    codec::Json message{{"content", std::move(content)}, {"role", "user"}};
    return codec::Json{
        {"messages", codec::Json::array({std::move(message)})}, {"model", std::move(model)}, {"stream", false}};
}

// The builder captures its surroundings by reference, so it relies on being run before this
// function returns. The body is written through the same `counted` that took the inlined images.
Result<kit::InlineBuilt<std::shared_ptr<const std::string>>> inlined_chat_body(
    const GenerateRequestDto& request, std::string model,
    const std::function<std::string(std::string_view trimmed)>& mime_of) {
    return kit::build_inline_body(
        process::stop_token(), base::memory_wait_deadline(),
        [&](kit::InlineBody& counted) -> Result<std::shared_ptr<const std::string>> {
            auto image_url = [&](std::string_view trimmed) -> Result<std::string> {
                // The comparison is case-sensitive and made on the trimmed text. Anything else
                // goes to inline_reference, including a scheme in capitals.
                if (trimmed.starts_with("http://") || trimmed.starts_with("https://") || trimmed.starts_with("data:"))
                    return std::string(trimmed);
                auto inlined = inline_reference(trimmed, mime_of(trimmed), counted);
                RETURN_IF_ERROR_WITH(inlined, AiError::invalid_request);
                return std::move(*inlined);
            };
            // `model` is copied, not moved, so the captured value stays whole should the builder
            // run more than once.
            auto body = chat_body(request, model, image_url);
            RETURN_IF_ERROR(body);
            return counted.write(*body);
        });
}

// Unlike create_task, this parses before it looks at the status, so a refused request is reported
// with the service's own message when it has one. The cost is that a 502 with an HTML body comes
// out as a parse failure that still carries the status.
Result<std::string> run_chat(const net::HttpClient& client, const net::HttpRequest& request, std::string_view key,
                             const ChatWords& words) {
    auto answer = kit::exchange_text_answer(client, request);
    RETURN_IF_ERROR_WITH(answer, AiError::network);
    const std::uint16_t status = answer->head.status;
    if (!answer->body) return std::unexpected(AiError::network(answer->body.error()).answered(status));
    const std::string body = net::answer_text(*answer);
    *answer->body = std::string();  // the text holds it now
    auto parsed = kit::parse_answer(body, kit::chat_answer_values());
    if (!parsed)
        return std::unexpected(parse_failure(words.parse_failure, parsed.error().text(), body, key).answered(status));
    if (auto message = words.error_message(*parsed))
        return std::unexpected(upstream_error(std::move(*message), key).refused(status));
    if (!answer->head.is_success())
        return std::unexpected(status_failure(words.status_failure, status, body, key).answered(status));
    if (auto text = words.answer_text(*parsed)) return std::move(*text);
    // The quote is made from the raw text because the parsed tree was read with a limited set of
    // values. The same `written` must go to both calls, or the ending would not match and the key
    // would not be redacted.
    const std::string written = kit::answer_for_error(body);
    return std::unexpected(quoting_written_answer(words.missing_text(written), written, key).answered(status));
}

}  // namespace quorvane::ai::async_image
