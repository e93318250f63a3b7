#pragma once
// The one rule that judges a paid create that did not name its task: from
// what the transport and HTTP layer saw (no answer, the answer's status,
// whether its body was read as the service's refusal), never from the
// provider's opinion. A clear refusal ends the job; anything that may mean
// the service took the work leaves it "unknown", so the page never invites
// the user to pay twice.
//
// Every paid create of an image provider is sent through `send_paid_create`
// or `send_paid_generation`: their failure is a `JudgedCreateFailure`, which
// only the verdict makes, so no command can hand a paid create's failure to
// the page as a plain text that reads like a refusal.
#include <memory>
#include <string>
#include <string_view>

#include "ai/ai_error.hpp"
#include "ai/provider.hpp"
#include "base/result.hpp"

namespace quorvane::generation {

enum class CreateVerdict {
    Failed,   // nothing was taken: a clear refusal, or the request never left
    Unknown,  // the service may hold the task
};

CreateVerdict create_verdict(const ai::AiError& error);

// What the row of a job judged by `create_verdict` says.
std::string create_verdict_text(CreateVerdict verdict, const ai::AiError& error);

// A paid create that ended without its task or result, with its verdict.
class JudgedCreateFailure {
public:
    CreateVerdict verdict() const { return verdict_; }
    const ai::AiError& error() const { return error_; }
    // What a job's row stores.
    std::string row_text() const { return create_verdict_text(verdict_, error_); }
    // What a command answers: a refusal's own text, or, when the service may
    // hold the work, the code the page reads first (with the task's id when
    // one is known).
    std::string answer_text() const;

private:
    friend JudgedCreateFailure judge_create_failure(ai::AiError error);
    JudgedCreateFailure(CreateVerdict verdict, ai::AiError error) : verdict_(verdict), error_(std::move(error)) {}

    CreateVerdict verdict_;
    ai::AiError error_;
};

JudgedCreateFailure judge_create_failure(ai::AiError error);

template <typename T>
using PaidCreateResult = base::Expected<T, JudgedCreateFailure>;

// A create that a job follows: the task the service named, or its result.
PaidCreateResult<ai::ResumableTaskSubmission> send_paid_create(const ai::AiProvider& provider,
                                                               ai::GenerateRequestDto request);

// A one-shot generation: the create and, for a task, the wait for its result.
PaidCreateResult<std::string> send_paid_generation(const ai::AiProvider& provider, ai::GenerateRequestDto request);

}  // namespace quorvane::generation
