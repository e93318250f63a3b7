#pragma once
// The one rule that judges a paid create that did not name its task: from
// what the transport and HTTP layer saw (no answer, the answer's status,
// whether its body was read as the service's refusal), never from the
// provider's opinion. A clear refusal ends the job; anything that may mean
// the service took the work leaves it "unknown", so the page never invites
// the user to pay twice.
#include <string>
#include <string_view>

#include "ai/ai_error.hpp"

namespace quorvane::generation {

enum class CreateVerdict {
    Failed,   // nothing was taken: a clear refusal, or the request never left
    Unknown,  // the service may hold the task
};

CreateVerdict create_verdict(const ai::AiError& error);

// What the row of a job judged by `create_verdict` says.
std::string create_verdict_text(CreateVerdict verdict, const ai::AiError& error);

}  // namespace quorvane::generation
