#pragma once
// The one error type of the AI layer: a kind, shown as a fixed prefix plus
// the carried message, and a short code that callers can branch on.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "net/http_client.hpp"

namespace quorvane::ai {

enum class AiErrorKind {
    Provider,
    Network,
    Image,
    Json,
    Io,
    InvalidRequest,
    UnsupportedModel,
    TaskNotFound,
    TaskFailed
};

// What the transport saw of the request an error comes from. The job engine
// judges a paid create by this alone, so no error can be made without it: a
// road that reads an answer names its status, one that sent nothing says so.
class AnswerFact {
public:
    enum class Seen {
        Answer,      // an answer head came back
        Unsent,      // the request surely never left (not built, not connected, its files never written)
        Unanswered,  // the request left and no answer head came back
        OurOwn,      // an error of our own making, read from no answer and deciding nothing about one
    };

    // An answer head with this status; `refusal` when its body was read as
    // the service refusing the request.
    static constexpr AnswerFact status(std::uint16_t status) { return {Seen::Answer, status, false}; }
    static constexpr AnswerFact refusal(std::uint16_t status) { return {Seen::Answer, status, true}; }
    static constexpr AnswerFact unsent() { return {Seen::Unsent, 0, false}; }
    static constexpr AnswerFact unanswered() { return {Seen::Unanswered, 0, false}; }
    static constexpr AnswerFact our_own() { return {Seen::OurOwn, 0, false}; }

    Seen seen() const { return seen_; }
    // The answer's status; 0 where no answer head arrived.
    std::uint16_t answer_status() const { return status_; }
    bool read_as_refusal() const { return refusal_; }

    bool operator==(const AnswerFact&) const = default;

private:
    constexpr AnswerFact(Seen seen, std::uint16_t status, bool refusal)
        : seen_(seen), status_(status), refusal_(refusal) {}

    Seen seen_;
    std::uint16_t status_;
    bool refusal_;
};

struct AiError;

// The status an error is marked with where the answer was read as a
// success (2xx) and its exact status is no longer at hand.
inline constexpr std::uint16_t kSuccessAnswer = 200;

// A provider error's text until what the transport saw is named: only then
// is it an AiError, so no road can forget the answer's status.
struct ProviderErrorText {
    std::string message;

    AiError with(AnswerFact answer) &&;
    // Read from an answer with this status.
    AiError answered(std::uint16_t status) &&;
    // The service's own refusal, read from an answer with this status.
    AiError refused(std::uint16_t status) &&;
    // Before the request left, or where none was sent.
    AiError unsent() &&;
    // The request left and no answer head came back.
    AiError unanswered() &&;
    // Of our own making, read from no answer (a wait that ran out, a stored
    // value that does not read).
    AiError of_our_own() &&;
};

struct AiError {
    AiErrorKind kind;
    // The message, or for the kinds that carry a library error its description.
    std::string message;
    // What the transport saw of the request: the job engine judges a paid
    // request by this; providers never decide a verdict.
    AnswerFact answer;
    // The HTTP client's error kind, for Network errors.
    net::HttpErrorKind network_kind = net::HttpErrorKind::Transport;
    // Set on a status poll that asking again may cure (no answer, a proxy's
    // page, the service failing for now): no verdict on the task.
    bool transient = false;

    static ProviderErrorText provider(std::string message) { return {std::move(message)}; }
    // A request that failed to connect never left; one that failed after it
    // left is unanswered until a status is named.
    static AiError network(net::HttpError error);
    static AiError image(std::string description) { return ours(AiErrorKind::Image, std::move(description)); }
    static AiError json(std::string description) { return ours(AiErrorKind::Json, std::move(description)); }
    static AiError io(std::string description) { return ours(AiErrorKind::Io, std::move(description)); }
    static AiError invalid_request(std::string message) {
        return ours(AiErrorKind::InvalidRequest, std::move(message));
    }
    static AiError unsupported_model(std::string message) {
        return ours(AiErrorKind::UnsupportedModel, std::move(message));
    }
    static AiError task_not_found(std::string message) { return ours(AiErrorKind::TaskNotFound, std::move(message)); }
    static AiError task_failed(std::string message) { return ours(AiErrorKind::TaskFailed, std::move(message)); }

    std::uint16_t answer_status() const { return answer.answer_status(); }
    // Whether the request cannot have reached the service: only then may a
    // request that costs or creates something go again, by either road.
    bool request_never_left() const { return answer.seen() == AnswerFact::Seen::Unsent; }
    // Whether a paid create may be sent again, by the same road or another
    // endpoint: only when it never left, or the service answered that it did
    // not take the work (a 4xx: 409, 425, 429 or a refusal). After a 5xx, a
    // cut answer or one that does not read, the work may be under way.
    bool work_not_taken() const { return request_never_left() || (answer_status() >= 400 && answer_status() <= 499); }
    // The same error, marked as one whose request never left.
    AiError unsent() && {
        answer = AnswerFact::unsent();
        return std::move(*this);
    }
    // The same error, marked as coming from an answer with this status.
    AiError answered(std::uint16_t status) && {
        answer = AnswerFact::status(status);
        return std::move(*this);
    }
    // The same error, marked as the service's own refusal in an answer with
    // this status.
    AiError refused(std::uint16_t status) && {
        answer = AnswerFact::refusal(status);
        return std::move(*this);
    }
    AiError for_now() && {
        transient = true;
        return std::move(*this);
    }

    // "Provider error: boom", "Network error: ...", ...
    std::string text() const;

private:
    // The kinds made on our side, before or beside an exchange.
    static AiError ours(AiErrorKind kind, std::string message) {
        return {kind, std::move(message), AnswerFact::our_own()};
    }
};

std::string_view ai_error_prefix(AiErrorKind kind);

// "provider", "timeout", "connect", "configuration", "transport", "body",
// "decode", "image", "json", "io", "invalid_request", "unsupported_model",
// "task_not_found" or "task_failed".
std::string_view ai_error_code(const AiError& error);

// What every fallible operation of the AI layer returns.
template <typename T>
using Result = base::Expected<T, AiError>;

}  // namespace quorvane::ai
