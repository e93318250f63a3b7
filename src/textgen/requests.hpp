/*
 * Holds the request structures for text generation and, beside each, the codec declaration that
 * ties its members to their JSON keys. A declaration marks a field as required or optional,
 * matching plain and std::optional members, so a change to a structure has to be made in both
 * places. The structures carry data only; checks such as a blank key are left to the code that
 * uses them.
 */
#pragma once
// The text requests the page sends: one-shot text and the text and copilot
// streams, the director storyboard-table stream and the commerce-ad agent
// stream. Snake_case keys; each is read as an object or as a positional array.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "codec/json.hpp"
#include "codec/record.hpp"

namespace quorvane::textgen {

using ExtraParams = std::map<std::string, codec::Json>;

// The only one of the three requests where provider and key may be absent, so the code that uses
// it has to handle both cases.
struct TextGenerationRequestDto {
    std::string prompt;
    std::string model;
    std::optional<float> temperature;
    std::optional<std::uint32_t> max_tokens;
    // Text generation treats an absent value as false.
    std::optional<bool> include_completion_status;
    // Absent or blank lets the provider be chosen by model; a name that is given must match a
    // registered one.
    std::optional<std::string> provider;
    // Optional on the wire, yet text generation fails when it is absent or blank.
    std::optional<std::string> api_key;
    std::optional<std::vector<std::string>> reference_images;
    std::optional<ExtraParams> extra_params;
};

// Names the provider and key outright, so nothing is looked up by model. The request id is
// required because a stream has to be addressable for a stop.
struct CommerceAdAgentStreamRequestDto {
    std::string prompt;
    std::string request_id;
    std::string model;
    std::string provider;
    std::string api_key;
    std::optional<float> temperature;
    std::optional<std::uint32_t> max_tokens;
    std::optional<std::vector<std::string>> reference_images;
    std::optional<ExtraParams> extra_params;
};

// Has no reference images, unlike the other two. The same settings serve the planning call and
// every batch call of a run.
struct ScriptDirectorStoryboardStreamRequestDto {
    std::string content;
    // Claimed when the stream starts and repeated in its events, which is how the page tells runs
    // apart.
    std::string request_id;
    // Goes into the planning prompt only; the batch prompts are built without it.
    std::optional<std::string> batch_label;
    std::string model;
    std::string provider;
    std::string api_key;
    std::optional<float> temperature;
    std::optional<std::uint32_t> max_tokens;
    std::optional<ExtraParams> extra_params;
};

}  // namespace quorvane::textgen

namespace quorvane::codec {

template <>
struct Declaration<textgen::TextGenerationRequestDto> {
    using T = textgen::TextGenerationRequestDto;
    static constexpr auto value =
        record<T>("TextGenerationRequestDto", req("prompt", &T::prompt), req("model", &T::model),
                  opt("temperature", &T::temperature), opt("max_tokens", &T::max_tokens),
                  opt("include_completion_status", &T::include_completion_status), opt("provider", &T::provider),
                  opt("api_key", &T::api_key), opt("reference_images", &T::reference_images),
                  opt("extra_params", &T::extra_params));
};

template <>
struct Declaration<textgen::CommerceAdAgentStreamRequestDto> {
    using T = textgen::CommerceAdAgentStreamRequestDto;
    static constexpr auto value =
        record<T>("CommerceAdAgentStreamRequestDto", req("prompt", &T::prompt), req("request_id", &T::request_id),
                  req("model", &T::model), req("provider", &T::provider), req("api_key", &T::api_key),
                  opt("temperature", &T::temperature), opt("max_tokens", &T::max_tokens),
                  opt("reference_images", &T::reference_images), opt("extra_params", &T::extra_params));
};

// The key strings are the wire format: renaming one here changes what the page must send, while
// renaming a member does not.
template <>
struct Declaration<textgen::ScriptDirectorStoryboardStreamRequestDto> {
    using T = textgen::ScriptDirectorStoryboardStreamRequestDto;
    static constexpr auto value =
        record<T>("ScriptDirectorStoryboardStreamRequestDto", req("content", &T::content),
                  req("request_id", &T::request_id), opt("batch_label", &T::batch_label), req("model", &T::model),
                  req("provider", &T::provider), req("api_key", &T::api_key), opt("temperature", &T::temperature),
                  opt("max_tokens", &T::max_tokens), opt("extra_params", &T::extra_params));
};

}  // namespace quorvane::codec
