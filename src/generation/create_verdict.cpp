#include "generation/create_verdict.hpp"

#include <fmt/format.h>

#include "generation/job_store.hpp"
#include "net/paid_create.hpp"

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

std::string JudgedCreateFailure::answer_text() const {
    // A wait the stop ended already says so, with the task's id.
    if (net::says_create_may_have_been_taken(error_.message)) return error_.message;
    if (verdict_ == CreateVerdict::Failed) return error_.text();
    return net::create_may_have_been_taken("image task", error_.text());
}

JudgedCreateFailure judge_create_failure(ai::AiError error) {
    const CreateVerdict verdict = create_verdict(error);
    return JudgedCreateFailure(verdict, std::move(error));
}

PaidCreateResult<ai::ResumableTaskSubmission> send_paid_create(const ai::AiProvider& provider,
                                                               ai::GenerateRequestDto request) {
    auto submitted = provider.submit_resumable_task(std::move(request));
    if (!submitted) return std::unexpected(judge_create_failure(std::move(submitted.error())));
    return std::move(*submitted);
}

PaidCreateResult<std::string> send_paid_generation(const ai::AiProvider& provider, ai::GenerateRequestDto request) {
    auto output = provider.generate(std::move(request));
    if (!output) return std::unexpected(judge_create_failure(std::move(output.error())));
    return std::move(*output);
}

}  // namespace quorvane::generation
