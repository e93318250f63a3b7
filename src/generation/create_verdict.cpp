#include "generation/create_verdict.hpp"

#include <fmt/format.h>

#include "generation/job_store.hpp"

namespace quorvane::generation {

CreateVerdict create_verdict(const ai::AiError& error) {
    const std::uint16_t status = error.answer_status;
    if (status != 0) {
        // The service (or a gateway in front of it) failed while it may have
        // been working on the request.
        if (status >= 500) return CreateVerdict::Unknown;
        // A 4xx says the request was refused, whatever its body.
        if (status >= 400) return CreateVerdict::Failed;
        // Any other answer refuses only where its body says so: one that was
        // cut, unreadable or of a shape the provider does not know may hide
        // the task the service made.
        return error.read_as_refusal ? CreateVerdict::Failed : CreateVerdict::Unknown;
    }
    // No answer head: only a request that surely never left is a failure.
    if (error.left_unanswered) return CreateVerdict::Unknown;
    if (error.kind != ai::AiErrorKind::Network) return CreateVerdict::Failed;
    if (error.request_never_left() || error.network_kind == net::HttpErrorKind::Configuration)
        return CreateVerdict::Failed;
    return CreateVerdict::Unknown;
}

std::string create_verdict_text(CreateVerdict verdict, const ai::AiError& error) {
    if (verdict == CreateVerdict::Failed) return error.text();
    // A network failure after sending told nothing at all; an answer told
    // something, but not whether the work was taken.
    const bool no_answer =
        error.answer_status == 0 && (error.kind == ai::AiErrorKind::Network || error.left_unanswered);
    return fmt::format("{} ({})", no_answer ? kNoAnswerText : kUnclearAnswerText, error.text());
}

}  // namespace quorvane::generation
