#pragma once
// The coding provider's chat-completions request (written field by field, in
// this order) and answer records, read strictly: unknown members skipped at
// every level, repeated ones and wrong types refused.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "codec/json.hpp"
#include "codec/record.hpp"

namespace quorvane::ai::coding {

// A message of the request and of the answer; the content is any JSON value
// (a string, an array of parts, null, ...).
struct CodingMessage {
    std::string role;
    codec::Json content;
};

struct CodingRequest {
    std::string model;
    std::vector<CodingMessage> messages;
    float temperature = 0;
    std::uint32_t max_tokens = 0;
    bool stream = false;
};

struct CodingDelta {
    std::optional<std::string> content;
};

struct CodingChoice {
    std::optional<CodingMessage> message;
    std::optional<CodingDelta> delta;
    std::optional<std::string> finish_reason;
    std::optional<std::uint32_t> index;
};

struct CodingUsage {
    std::optional<std::uint32_t> prompt_tokens;
    std::optional<std::uint32_t> completion_tokens;
    std::optional<std::uint32_t> total_tokens;
};

struct CodingResponse {
    std::optional<std::vector<CodingChoice>> choices;
    std::optional<CodingUsage> usage;
    std::optional<std::string> id;
};

}  // namespace quorvane::ai::coding

namespace quorvane::codec {

template <>
struct Declaration<ai::coding::CodingMessage> {
    using T = ai::coding::CodingMessage;
    static constexpr auto value = record<T>("CodingMessage", req("role", &T::role), req("content", &T::content));
};

template <>
struct Declaration<ai::coding::CodingRequest> {
    using T = ai::coding::CodingRequest;
    static constexpr auto value =
        record<T>("CodingRequest", req("model", &T::model), req("messages", &T::messages),
                  req("temperature", &T::temperature), req("max_tokens", &T::max_tokens), req("stream", &T::stream));
};

template <>
struct Declaration<ai::coding::CodingDelta> {
    using T = ai::coding::CodingDelta;
    static constexpr auto value = record<T>("CodingDelta", opt("content", &T::content));
};

template <>
struct Declaration<ai::coding::CodingChoice> {
    using T = ai::coding::CodingChoice;
    static constexpr auto value = record<T>("CodingChoice", opt("message", &T::message), opt("delta", &T::delta),
                                            opt("finish_reason", &T::finish_reason), opt("index", &T::index));
};

template <>
struct Declaration<ai::coding::CodingUsage> {
    using T = ai::coding::CodingUsage;
    static constexpr auto value =
        record<T>("CodingUsage", opt("prompt_tokens", &T::prompt_tokens),
                  opt("completion_tokens", &T::completion_tokens), opt("total_tokens", &T::total_tokens));
};

template <>
struct Declaration<ai::coding::CodingResponse> {
    using T = ai::coding::CodingResponse;
    static constexpr auto value =
        record<T>("CodingResponse", opt("choices", &T::choices), opt("usage", &T::usage), opt("id", &T::id));
};

}  // namespace quorvane::codec
