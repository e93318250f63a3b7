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

struct AiError {
    AiErrorKind kind = AiErrorKind::Provider;
    // The message, or for the kinds that carry a library error its description.
    std::string message;
    // The HTTP client's error kind, for Network errors.
    net::HttpErrorKind network_kind = net::HttpErrorKind::Transport;
    // Set where the request surely never left by a road of ours (curl never
    // started or never connected, its files never written).
    bool never_left = false;
    // The answer the error comes from, as the HTTP layer read it: its status
    // (0 where no answer head arrived), and whether the provider read its
    // body as the service refusing the request. The job engine judges a paid
    // request by these facts alone; providers never decide a verdict.
    std::uint16_t answer_status = 0;
    bool read_as_refusal = false;
    // Set where the request left by a road that is no HTTP client of ours (a
    // curl run) and no answer head came back.
    bool left_unanswered = false;
    // Set on a status poll that asking again may cure (no answer, a proxy's
    // page, the service failing for now): no verdict on the task.
    bool transient = false;

    static AiError provider(std::string message) { return {AiErrorKind::Provider, std::move(message)}; }
    static AiError network(net::HttpError error) {
        return {AiErrorKind::Network, std::move(error.message), error.kind};
    }
    static AiError image(std::string description) { return {AiErrorKind::Image, std::move(description)}; }
    static AiError json(std::string description) { return {AiErrorKind::Json, std::move(description)}; }
    static AiError io(std::string description) { return {AiErrorKind::Io, std::move(description)}; }
    static AiError invalid_request(std::string message) { return {AiErrorKind::InvalidRequest, std::move(message)}; }
    static AiError unsupported_model(std::string message) {
        return {AiErrorKind::UnsupportedModel, std::move(message)};
    }
    static AiError task_not_found(std::string message) { return {AiErrorKind::TaskNotFound, std::move(message)}; }
    static AiError task_failed(std::string message) { return {AiErrorKind::TaskFailed, std::move(message)}; }

    // Whether the request cannot have reached the service: only then may a
    // request that costs or creates something go again, by either road.
    bool request_never_left() const {
        return never_left || (kind == AiErrorKind::Network && network_kind == net::HttpErrorKind::Connect);
    }
    // Whether a paid create may be sent again, by the same road or another
    // endpoint: only when it never left, or the service answered that it did
    // not take the work (a 4xx: 409, 425, 429 or a refusal). After a 5xx, a
    // cut answer or one that does not read, the work may be under way.
    bool work_not_taken() const { return request_never_left() || (answer_status >= 400 && answer_status <= 499); }
    // The same error, marked as one whose request never left.
    AiError unsent() && {
        never_left = true;
        return std::move(*this);
    }

    // The same error, marked as coming from an answer with this status.
    AiError answered(std::uint16_t status) && {
        answer_status = status;
        return std::move(*this);
    }
    // The same error, marked as the service's own refusal in an answer with
    // this status.
    AiError refused(std::uint16_t status) && {
        answer_status = status;
        read_as_refusal = true;
        return std::move(*this);
    }
    AiError for_now() && {
        transient = true;
        return std::move(*this);
    }

    // "Provider error: boom", "Network error: ...", ...
    std::string text() const;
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
