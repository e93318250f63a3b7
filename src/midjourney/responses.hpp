/*
 * Declares the readers for service answers and two result records, then ties each record's members
 * to JSON names through a codec declaration. The C++ names use underscores and the JSON names
 * camel case, so a renamed member leaves the JSON key alone, while a changed string changes it.
 */
#pragma once
// Submission, upload and error answers of the gateway services, and the two
// records the submission commands answer the page with. Readers never fail:
// what is missing is absent.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "codec/json.hpp"
#include "codec/kinds.hpp"
#include "codec/record.hpp"

namespace quorvane::midjourney {

// state and properties stay raw JSON because their shape is not fixed here; the other fields are
// already reduced to a number or text.
struct MidjourneySubmitResult {
    std::optional<std::int64_t> code;
    std::optional<std::string> task_id;
    std::optional<std::string> description;
    std::optional<codec::Json> state;
    std::optional<codec::Json> properties;
};

struct MidjourneyImagineResult {
    std::string task_id;
    std::string prompt;
    std::string final_prompt;
    std::optional<std::string> state;
};

MidjourneySubmitResult parse_midjourney_submit_response(const codec::Json& value);
std::optional<std::string> extract_midjourney_error_message(const codec::Json& value);
std::vector<std::string> extract_uploaded_image_urls(const codec::Json& value);

}  // namespace quorvane::midjourney

namespace quorvane::codec {

// All five fields are optional, matching a parser that leaves out whatever the answer lacks.
template <>
struct Declaration<midjourney::MidjourneySubmitResult> {
    using R = midjourney::MidjourneySubmitResult;
    static constexpr auto value =
        record<R>("MidjourneySubmitResult", opt("code", &R::code), opt("taskId", &R::task_id),
                  opt("description", &R::description), opt("state", &R::state), opt("properties", &R::properties));
};

// Only state may be missing; a new member needs an entry here as well to be part of the JSON.
template <>
struct Declaration<midjourney::MidjourneyImagineResult> {
    using R = midjourney::MidjourneyImagineResult;
    static constexpr auto value =
        record<R>("MidjourneyImagineResult", req("taskId", &R::task_id), req("prompt", &R::prompt),
                  req("finalPrompt", &R::final_prompt), opt("state", &R::state));
};

}  // namespace quorvane::codec
