/*
 * Pairs the text of a failure with what is known of its request, and turns the finished error back
 * into display text and a short code. The ProviderErrorText finishers all go through with(), which
 * moves the message out, so a text is spent once finished. Network failures derive that fact from
 * the HTTP client's error instead.
 */
#include "ai/ai_error.hpp"

#include <array>

namespace quorvane::ai {
namespace {

// Rows are found by casting AiErrorKind to an index without a bounds check, so a new kind needs
// its row at the same position.
struct KindText {
    std::string_view prefix;
    std::string_view code;
};
// In the order of AiErrorKind.
constexpr std::array<KindText, 9> kKinds{{
    {"Provider error: ", "provider"},
    {"Network error: ", ""},
    {"Image processing error: ", "image"},
    {"JSON error: ", "json"},
    {"IO error: ", "io"},
    {"Invalid request: ", "invalid_request"},
    {"Model not supported: ", "unsupported_model"},
    {"Task not found: ", "task_not_found"},
    {"Task failed: ", "task_failed"},
}};

}  // namespace

AiError ProviderErrorText::with(AnswerFact answer) && {
    return {AiErrorKind::Provider, std::move(message), answer};
}

AiError ProviderErrorText::answered(std::uint16_t status) && {
    return std::move(*this).with(AnswerFact::status(status));
}

AiError ProviderErrorText::refused(std::uint16_t status) && {
    return std::move(*this).with(AnswerFact::refusal(status));
}

AiError ProviderErrorText::unsent() && {
    return std::move(*this).with(AnswerFact::unsent());
}

AiError ProviderErrorText::unanswered() && {
    return std::move(*this).with(AnswerFact::unanswered());
}

AiError ProviderErrorText::of_our_own() && {
    return std::move(*this).with(AnswerFact::our_own());
}

AiError AiError::network(net::HttpError error) {
    // A configuration fault stops the request before it is built; it is no
    // road to sending it again either.
    AnswerFact answer = AnswerFact::unanswered();
    if (error.kind == net::HttpErrorKind::Connect) answer = AnswerFact::unsent();
    // Tested ahead of before_sending, so a configuration error stays our_own even with that flag
    // set.
    if (error.kind == net::HttpErrorKind::Configuration)
        answer = AnswerFact::our_own();
    else if (error.before_sending)
        answer = AnswerFact::unsent();
    return {AiErrorKind::Network, std::move(error.message), answer, error.kind};
}

std::string_view ai_error_prefix(AiErrorKind kind) {
    return kKinds[static_cast<std::size_t>(kind)].prefix;
}

std::string AiError::text() const {
    return std::string(ai_error_prefix(kind)) + message;
}

std::string_view ai_error_code(const AiError& error) {
    // The Network row's code is empty: that kind gets its code from an HttpError rebuilt from
    // network_kind alone.
    if (error.kind != AiErrorKind::Network) return kKinds[static_cast<std::size_t>(error.kind)].code;
    return net::HttpError{error.network_kind, {}}.code();
}

}  // namespace quorvane::ai
