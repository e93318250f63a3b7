#include "generation/create_verdict.hpp"

#include <fmt/format.h>

#include "generation/job_store.hpp"

namespace quorvane::generation {

CreateVerdict create_verdict(const ai::AiError& error) {
    using Seen = ai::AnswerFact::Seen;
    switch (error.answer.seen()) {
        case Seen::Answer: {
            const std::uint16_t status = error.answer_status();
            // The service (or a gateway in front of it) failed while it may
            // have been working on the request.
            if (status >= 500) return CreateVerdict::Unknown;
            // A 4xx says the request was refused, whatever its body.
            if (status >= 400) return CreateVerdict::Failed;
            // Any other answer refuses only where its body says so: one that
            // was cut, unreadable or of a shape the provider does not know may
            // hide the task the service made.
            return error.answer.read_as_refusal() ? CreateVerdict::Failed : CreateVerdict::Unknown;
        }
        // Sent, and no answer head came back: the service may have it.
        case Seen::Unanswered: return CreateVerdict::Unknown;
        case Seen::Unsent:
        case Seen::OurOwn: return CreateVerdict::Failed;
    }
    return CreateVerdict::Unknown;
}

std::string create_verdict_text(CreateVerdict verdict, const ai::AiError& error) {
    if (verdict == CreateVerdict::Failed) return error.text();
    // A failure after sending told nothing at all; an answer told something,
    // but not whether the work was taken.
    const bool no_answer = error.answer.seen() == ai::AnswerFact::Seen::Unanswered;
    return fmt::format("{} ({})", no_answer ? kNoAnswerText : kUnclearAnswerText, error.text());
}

}  // namespace quorvane::generation
