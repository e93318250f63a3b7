#pragma once
// The exchanges the image-task services share: reading a task-creation
// answer, the bounded poll loop, and the one chat completion with its
// answer. Each service brings its own words and its own readers; texts that
// quote an answer never carry the request's key.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ai/ai_error.hpp"
#include "ai/provider.hpp"
#include "ai/providers/kit/exchange.hpp"
#include "ai/providers/kit/inline_body.hpp"
#include "ai/providers/kit/poll_loop.hpp"
#include "codec/json.hpp"
#include "net/http_client.hpp"

namespace quorvane::ai::async_image {

using namespace std::chrono_literals;

inline constexpr std::uint32_t kMaxTaskPolls = 150;
inline constexpr std::chrono::milliseconds kTaskPollInterval = 2s;

// The pointers that carry a task id in a creation answer.
std::optional<std::string> read_task_id(const codec::Json& answer);

// Why a task failed, from its status answer; the key redacted.
std::optional<std::string> read_failure_reason(const codec::Json& answer, std::string_view key);

using MessageReader = std::optional<std::string> (*)(const codec::Json&);
using AnswerError = ProviderErrorText (*)(const codec::Json&);

struct CreationWords {
    std::string_view log_target;
    std::string_view log_tag;         // "[Zhenzhen API]"
    std::string_view status_failure;  // "{status_failure} {status}: {body}"
    std::string_view parse_failure;   // "{parse_failure}: {error}. Response was: {body}"
    MessageReader error_message;      // an error named anywhere in the answer
    AnswerError missing_task_id;
};

// Sends the creation request and reads its answer: status first (the body
// unparsed), then the task id, and only without one an error message anywhere.
Result<std::string> create_task(const net::HttpClient& client, const net::HttpRequest& request, std::string_view key,
                                const CreationWords& words);

// The image of a task answer: at the first of `nodes` that has one, its
// trimmed "url", else "data:image/png;base64," and its trimmed "b64_json"
// (neither checked nor decoded).
std::optional<std::string> task_image_at(const codec::Json& answer, std::initializer_list<std::string_view> nodes);

// One poll: the image when the task is done, nothing while it runs.
using TaskPollStep = base::Expected<std::optional<std::string>, kit::PollFailure>;

struct StatusWords {
    std::string_view log_target;
    std::string_view log_tag;         // "[Zhenzhen API] Task status response"; empty: no log lines
    std::string_view status_failure;  // "{status_failure} {status}: {body}"
    std::string_view parse_failure;   // "{parse_failure}: {error}. Response was: {body}"
};

// What the services' status readers take of an answer (the status, the
// image, why it failed); the rest of the answer is never parsed.
struct StatusAnswer {
    codec::Json value;
    std::string body;         // as text, for the quotes of later errors
    base::MemoryShare share;  // what the answer holds of the memory budget
};

// Sends one status request and parses its answer. No answer, a transient
// status (kit::is_transient_status) and a 2xx body that is not JSON are
// transient failures; another refusal is the service's verdict.
base::Expected<StatusAnswer, kit::PollFailure> read_task_status(const net::HttpClient& client,
                                                                const net::HttpRequest& request, std::string_view key,
                                                                const StatusWords& words,
                                                                const net::CancelToken& cancel = {});

// Polls by `poll_once` (a value ends the wait), pausing 2 s after each running
// answer and, after a transient failure, 2 s doubled for each one in a row up
// to 30 s. The wait's own deadline is 150 running pauses (300 s) of pausing;
// the time-out error (or the last transient failure, when the last poll
// failed) follows the pause that reaches it.
// A transient failure is logged under `log_target`; a pause cut short ends
// the wait of `task_id` with kit::stopped_waiting_error.
Result<std::string> poll_task(const kit::Sleeper& sleeper, const AiError& timed_out, std::string_view log_target,
                              std::string_view task_id, const std::function<TaskPollStep()>& poll_once);

// One poll as a job's status query reads it: a transient failure is an
// error the query answers as "running", a verdict one it stores.
Result<ResumableTaskPoll> task_poll_of(TaskPollStep step);

// The generic chat body: one user message, stream off, keys in byte order.
// The content is the prompt string without references, else a text part
// and one image part per reference, each URL made by `image_url`.
Result<codec::Json> chat_body(const GenerateRequestDto& request, std::string model,
                              const std::function<Result<std::string>(std::string_view trimmed)>& image_url);
// That body written, references that are no web or data URL inlined as
// "data:{mime_of(trimmed)};base64,..." (inline_reference's failures as
// invalid requests), built through kit::build_inline_body: the body and its
// share, kept until it is sent.
Result<kit::InlineBuilt<std::shared_ptr<const std::string>>> inlined_chat_body(
    const GenerateRequestDto& request, std::string model,
    const std::function<std::string(std::string_view trimmed)>& mime_of);

struct ChatWords {
    std::string_view status_failure;  // "{status_failure} {status}: {body}"
    std::string_view parse_failure;   // "{parse_failure}: {error}. Response was: {body}"
    MessageReader error_message;
    MessageReader answer_text;
    ProviderErrorText (*missing_text)(std::string_view answer_text);
};

// Sends the chat request and reads the answer: parsed whatever the status,
// then an error message, then the status, then the text. The answer is read
// as a text answer (kit::exchange_text_answer) and parsed by kit::parse_answer
// with kit::chat_answer_values().
Result<std::string> run_chat(const net::HttpClient& client, const net::HttpRequest& request, std::string_view key,
                             const ChatWords& words);

// A provider error whose whole text comes from the service, the key redacted.
ProviderErrorText upstream_error(std::string message, std::string_view key);
// The error with the key redacted from the answer its text ends with.
ProviderErrorText quoting_answer(ProviderErrorText error, const codec::Json& answer, std::string_view key);
// The same for an answer quoted by its text `written`.
ProviderErrorText quoting_written_answer(ProviderErrorText error, std::string_view written, std::string_view key);
// "{prefix}: {error}. Response was: {body}", the key redacted from the quotes.
ProviderErrorText parse_failure(std::string_view prefix, std::string_view error, std::string_view body,
                                std::string_view key);
// "{prefix} {status} {reason}: {body}", the key redacted from the body.
ProviderErrorText status_failure(std::string_view prefix, std::uint16_t status, std::string_view body,
                                 std::string_view key);

}  // namespace quorvane::ai::async_image
