/*
 * Defines what the page may send with each Midjourney command and how the JSON maps onto C++
 * structs. Each struct has a matching Declaration in the codec namespace that ties a JSON key to a
 * member, so a new field needs an entry in both. Decoding settles only presence and type;
 * trimming, blank checks and the provider lookup are left to the commands.
 */
#pragma once
// The payloads of the four Midjourney commands: snake_case keys, unknown
// keys ignored, a missing list empty (a null list is an error).
#include <optional>
#include <string>
#include <vector>

#include "codec/kinds.hpp"
#include "codec/record.hpp"

namespace quorvane::midjourney {

struct SubmitMidjourneyImaginePayload {
    std::string provider_id;
    std::string api_key;
    std::string prompt;
    // Image sources, not necessarily URLs the service can reach; the command uploads them or sends
    // them inline.
    std::vector<std::string> reference_images;
    std::vector<std::string> style_reference_images;
    std::vector<std::string> personalization_codes;
    std::optional<std::string> aspect_ratio;
    std::optional<bool> raw_mode;
    std::optional<std::string> version_preset;
    // Refused before any upload if it contains an option the command reserves.
    std::optional<std::string> advanced_params;
};

struct SubmitMidjourneyActionPayload {
    std::string provider_id;
    std::string api_key;
    std::string task_id;
    // Names the action to run on the task and is sent as "customId"; blank is an error.
    std::string custom_id;
};

struct SubmitMidjourneyModalPayload {
    std::string provider_id;
    std::string api_key;
    std::string task_id;
    std::optional<std::string> prompt;
    // A blank mask is treated like a missing one.
    std::optional<std::string> mask_base64;
};

struct QueryMidjourneyTasksPayload {
    std::string provider_id;
    std::string api_key;
    // Blank entries are skipped, and a list with nothing left gives an empty answer.
    std::vector<std::string> task_ids;
};

}  // namespace quorvane::midjourney

namespace quorvane::codec {

// The helper states how a missing key is treated: req for members that must be present, dflt for
// the lists, opt for the optional members. The quoted names are what the page sends, so renaming
// one breaks callers even though the code still compiles.
template <>
struct Declaration<midjourney::SubmitMidjourneyImaginePayload> {
    using R = midjourney::SubmitMidjourneyImaginePayload;
    static constexpr auto value =
        record<R>("SubmitMidjourneyImaginePayload", req("provider_id", &R::provider_id), req("api_key", &R::api_key),
                  req("prompt", &R::prompt), dflt("reference_images", &R::reference_images),
                  dflt("style_reference_images", &R::style_reference_images),
                  dflt("personalization_codes", &R::personalization_codes), opt("aspect_ratio", &R::aspect_ratio),
                  opt("raw_mode", &R::raw_mode), opt("version_preset", &R::version_preset),
                  opt("advanced_params", &R::advanced_params));
};

template <>
struct Declaration<midjourney::SubmitMidjourneyActionPayload> {
    using R = midjourney::SubmitMidjourneyActionPayload;
    static constexpr auto value =
        record<R>("SubmitMidjourneyActionPayload", req("provider_id", &R::provider_id), req("api_key", &R::api_key),
                  req("task_id", &R::task_id), req("custom_id", &R::custom_id));
};

template <>
struct Declaration<midjourney::SubmitMidjourneyModalPayload> {
    using R = midjourney::SubmitMidjourneyModalPayload;
    static constexpr auto value =
        record<R>("SubmitMidjourneyModalPayload", req("provider_id", &R::provider_id), req("api_key", &R::api_key),
                  req("task_id", &R::task_id), opt("prompt", &R::prompt), opt("mask_base64", &R::mask_base64));
};

template <>
struct Declaration<midjourney::QueryMidjourneyTasksPayload> {
    using R = midjourney::QueryMidjourneyTasksPayload;
    static constexpr auto value = record<R>("QueryMidjourneyTasksPayload", req("provider_id", &R::provider_id),
                                            req("api_key", &R::api_key), dflt("task_ids", &R::task_ids));
};

}  // namespace quorvane::codec
