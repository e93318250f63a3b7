/*
 * Pairs each record of the text-generation exchange with a codec declaration giving its JSON
 * member names and which of them are required. Requests are written from AlibabaRequest and
 * answers read into AlibabaResponse, nested records going through their own declarations. A member
 * added to a struct reaches the JSON only once its declaration names it as well. The
 * specialisations have to be visible wherever a record is converted, which is why they sit beside
 * the structs.
 */
#pragma once
// DashScope text generation: the request body (written field by field, in
// this order) and the answer records, read strictly: unknown members
// skipped at every level, repeated ones and wrong types refused.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "codec/record.hpp"

namespace quorvane::ai::alibaba {

// The provider fills the request records by position, as in {prompt, nullopt}, so reordering
// members here silently changes what each value means.
struct AlibabaInput {
    std::string prompt;
    std::optional<std::vector<std::string>> images;  // written whenever present, [] included
};

// Each unset member is left out of the JSON, which leaves the choice of its value to the service.
struct AlibabaParameters {
    std::optional<float> temperature;
    std::optional<std::uint32_t> max_tokens;
    std::optional<std::string> result_format;
};

struct AlibabaRequest {
    std::string model;
    AlibabaInput input;
    AlibabaParameters parameters;
};

// Content must be a plain string: an answer giving it as an array of parts is refused as a wrong
// type.
struct AlibabaMessage {
    std::string content;
};

struct AlibabaChoice {
    AlibabaMessage message;
};

// With every member optional, "output": {} still decodes, and the provider then reports the
// missing text in its own words.
struct AlibabaOutput {
    std::optional<std::string> text;
    std::optional<std::vector<AlibabaChoice>> choices;
    std::optional<std::string> finish_reason;
};

// The counts are decoded but do not affect the returned text; still, one of the wrong type makes
// the whole answer fail to decode.
struct AlibabaUsage {
    std::optional<std::uint32_t> input_tokens;
    std::optional<std::uint32_t> output_tokens;
    std::optional<std::uint32_t> total_tokens;
};

// Only output is required, so a JSON body without it, such as a bare error object, fails to decode
// instead of passing as an empty answer.
struct AlibabaResponse {
    AlibabaOutput output;
    std::optional<AlibabaUsage> usage;
    std::optional<std::string> request_id;
};

}  // namespace quorvane::ai::alibaba

namespace quorvane::codec {

template <>
struct Declaration<ai::alibaba::AlibabaInput> {
    using T = ai::alibaba::AlibabaInput;
    static constexpr auto value =
        record<T>("AlibabaInput", req("prompt", &T::prompt), opt("images", &T::images).omit_if_none());
};

template <>
struct Declaration<ai::alibaba::AlibabaParameters> {
    using T = ai::alibaba::AlibabaParameters;
    static constexpr auto value = record<T>("AlibabaParameters", opt("temperature", &T::temperature).omit_if_none(),
                                            opt("max_tokens", &T::max_tokens).omit_if_none(),
                                            opt("result_format", &T::result_format).omit_if_none());
};

template <>
struct Declaration<ai::alibaba::AlibabaRequest> {
    using T = ai::alibaba::AlibabaRequest;
    // As a required member, parameters is written even when nothing in it is set, then as an empty
    // object.
    static constexpr auto value = record<T>("AlibabaRequest", req("model", &T::model), req("input", &T::input),
                                            req("parameters", &T::parameters));
};

template <>
struct Declaration<ai::alibaba::AlibabaMessage> {
    using T = ai::alibaba::AlibabaMessage;
    static constexpr auto value = record<T>("AlibabaMessage", req("content", &T::content));
};

template <>
struct Declaration<ai::alibaba::AlibabaChoice> {
    using T = ai::alibaba::AlibabaChoice;
    // The strictness reaches every element: {"text": "a", "choices": [{}]} is refused for the
    // missing message although text alone would have been enough.
    static constexpr auto value = record<T>("AlibabaChoice", req("message", &T::message));
};

template <>
struct Declaration<ai::alibaba::AlibabaOutput> {
    using T = ai::alibaba::AlibabaOutput;
    // No omit_if_none here or in the records below, unlike the request's, since the provider only
    // reads these and that setting concerns writing.
    static constexpr auto value = record<T>("AlibabaOutput", opt("text", &T::text), opt("choices", &T::choices),
                                            opt("finish_reason", &T::finish_reason));
};

template <>
struct Declaration<ai::alibaba::AlibabaUsage> {
    using T = ai::alibaba::AlibabaUsage;
    static constexpr auto value =
        record<T>("AlibabaUsage", opt("input_tokens", &T::input_tokens), opt("output_tokens", &T::output_tokens),
                  opt("total_tokens", &T::total_tokens));
};

template <>
struct Declaration<ai::alibaba::AlibabaResponse> {
    using T = ai::alibaba::AlibabaResponse;
    static constexpr auto value = record<T>("AlibabaResponse", req("output", &T::output), opt("usage", &T::usage),
                                            opt("request_id", &T::request_id));
};

}  // namespace quorvane::codec
