#pragma once
// One exchange with a service over net::HttpClient, as the providers read it:
// the answer body capped and turned into text by its charset, the two orders
// of reading an answer (status first, or parse first), error texts that
// never carry the request's key, and the rules for where a key may go.
// Every exchange observes the process shutdown token.
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "ai/ai_error.hpp"
#include "base/memory_budget.hpp"
#include "codec/json.hpp"
#include "codec/kept.hpp"
#include "net/body_text.hpp"
#include "net/exchange.hpp"
#include "net/http_client.hpp"
#include "net/redaction.hpp"
#include "net/service_origins.hpp"
#include "net/shutdown_token.hpp"

namespace quorvane::ai::kit {

// A status poll's or a task submission's answer: a few KB of JSON, unless it
// carries the image itself as Base64 (a 4K PNG is some 40 MB of Base64).
inline constexpr std::uint64_t kMaxStatusAnswerBytes = std::uint64_t{4} << 20;
inline constexpr std::uint64_t kMaxInlineImageAnswerBytes = std::uint64_t{80} << 20;

// A text answer (a chat completion, an answer that carries what was made):
// as large as the gateway's own cap.
inline constexpr std::uint64_t kMaxTextAnswerBytes = std::uint64_t{256} << 20;

// net::task_answer_memory(): the part of the memory budget that status and
// submission answers of every service hold together.
base::MemoryPool& task_answer_memory();

// A status poll or a submission: the answer capped at `max_body` (the small
// cap, or kMaxInlineImageAnswerBytes where it may carry an image) and counted
// against task_answer_memory() while the answer is kept. Ended at once by
// `cancel` and by the process shutdown. Without a cancel of its own it is a
// paid request (a create, or what a create sends first): the stop's cut for
// paid requests ends it while its answer can still reach the host.
net::HttpResult<net::ExchangeAnswer> exchange_task_answer(const net::HttpClient& client,
                                                          const net::HttpRequest& request,
                                                          const net::CancelToken& cancel = net::paid_request_token(),
                                                          std::uint64_t max_body = kMaxStatusAnswerBytes);

// A text answer: capped at kMaxTextAnswerBytes and counted against the whole
// budget while the answer is kept, so answers side by side wait for their
// share. Ended at once by `cancel` and by the process shutdown; without a
// cancel of its own, a paid request as above.
net::HttpResult<net::ExchangeAnswer> exchange_text_answer(const net::HttpClient& client,
                                                          const net::HttpRequest& request,
                                                          const net::CancelToken& cancel = net::paid_request_token());

// What the readers of a chat answer or of a generation answered at once take
// out of it: the error texts, the first choice's message, the text and image
// fields of the usual places. parse_json_kept with these keeps such an answer
// at about its own size, whatever else it carries.
const codec::KeptValues& chat_answer_values();

// A service's answer parsed for its reader: whole while it is small (its tree
// then stays within a few tens of MiB, and an error that writes the answer
// back shows all of it), only the `kept` values when it is larger.
codec::Result<codec::Json> parse_answer(std::string_view body, const codec::KeptValues& kept);

// An answer as the error of a reader that found nothing in it quotes it:
// written again from its whole tree, as those errors always showed it, while
// that tree is small; a larger answer by its own text, so that reading only
// the values a run needs never turns into a whole tree on the error's way.
std::string answer_for_error(std::string_view body);

// Status first: an answer outside 2xx fails unparsed with the provider error
// "{label} {status} {reason}: {body text}", the key redacted; a 2xx answer
// yields its body text, or a network error when the body was unreadable.
Result<std::string> read_text_status_first(const net::ExchangeAnswer& answer, std::string_view label,
                                           std::string_view key);

// Parse first: the body is parsed whatever the status; a body that is not
// JSON is a network error of the decode kind. The caller then looks for an
// error message (`error_message`) and decides with the status.
struct JsonAnswer {
    std::uint16_t status = 0;
    codec::Json value;
    std::optional<std::string> error_message;  // what the body says went wrong
};
Result<JsonAnswer> read_json_parse_first(const net::ExchangeAnswer& answer);

// The decode error every provider reports for a body of the wrong shape.
AiError answer_decode_error(std::string_view detail);

// The client built once by a provider: for AI traffic under the network
// policy in force, or with the library's defaults when that cannot be built.
net::HttpClient provider_client_or_default();

// A model id equal to an entry of `table` or starting with one of
// `prefixes`; byte-exact and case-sensitive, nothing trimmed.
bool model_in_table_or_prefixed(std::span<const std::string> table, std::span<const std::string_view> prefixes,
                                std::string_view model);

// The origin of a fixed service followed directly by `path`.
std::string service_url(const net::FixedServiceOrigin& service, std::string_view path);

// True when `url` is https and has exactly the origin `origin`: the only
// URLs taken from an answer that may receive the provider's credentials.
bool credentials_allowed_for(std::string_view url, std::string_view origin);

// The number of characters (code points) of a UTF-8 text.
std::size_t character_count(std::string_view text);

// The status an error is marked with where the answer was read as a
// success (2xx) and its exact status is no longer at hand.
inline constexpr std::uint16_t kSuccessAnswer = ai::kSuccessAnswer;

// The error of a wait that the process shutdown ended.
AiError cancelled_error();

}  // namespace quorvane::ai::kit
