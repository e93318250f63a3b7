/*
 * Carries the commands' arguments and answers between JSON and plain C++ structs. Each struct is
 * paired, further down, with a codec Declaration that ties every JSON key to a member pointer. The
 * key strings, not the member names, are what the page sees. A new field therefore needs a member
 * and an entry in the matching Declaration, and the position of that entry counts wherever a
 * payload arrives as an array.
 */
#pragma once
// The payloads and answers of the gpt_best_video commands. Payloads are open
// (unknown keys are skipped) and also read as positional arrays.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "codec/json.hpp"
#include "codec/kinds.hpp"
#include "codec/record.hpp"
#include "storage/media.hpp"

namespace quorvane::video::gpt_best {

// Input of the one command that starts a paid task. Nothing is checked here: the struct only holds
// what was decoded, and the id check happens later in run_guarded_video_request.
struct CreateGptBestVideoTaskPayload {
    // Must be UUID text when given, and not the id of a run in flight, or the run is refused. When
    // absent, the guarded run makes up a fresh UUID, which the page does not know and so cannot
    // cancel.
    std::optional<std::string> request_id;
    std::string provider_id;
    std::string api_key;
    std::string base_url;
    std::string model;
    std::string prompt;
    std::optional<std::string> input_mode;
    std::int32_t seconds = 0;
    std::string size;
    std::optional<std::string> aspect_ratio;
    // The request body builder takes a plain string for this one, unlike aspect_ratio, so an
    // absent value has to be settled before that call.
    std::optional<std::string> resolution;
    // Kept as raw JSON because its shape is open at this point; reference_image_url_from_json
    // yields a URL from such a value, or nothing.
    std::optional<codec::Json> image;
    // A vector has no absent state, so a missing list and an empty one look the same to the code
    // that follows.
    std::vector<codec::Json> reference_images;
};

struct GetGptBestVideoTaskPayload {
    std::optional<std::string> request_id;
    std::string provider_id;
    std::string api_key;
    std::string base_url;
    std::string task_id;
};

struct DownloadGptBestVideoContentPayload {
    std::optional<std::string> output_url;
    std::optional<std::string> request_id;
    std::string provider_id;
    std::string api_key;
    std::string base_url;
    std::string task_id;
    std::optional<storage::MediaPersistContext> media_context;
};

// Every field is optional, so an answer that lacks a task id or a status can still be passed on,
// and callers must test each field before use.
struct CreateGptBestVideoTaskResult {
    std::optional<std::string> task_id;
    std::optional<std::string> response_id;
    std::optional<std::string> status;
    std::optional<std::string> model;
    std::optional<std::string> cover_url;
    std::optional<std::string> output_url;
    std::optional<std::string> size;
    std::optional<std::int32_t> seconds;
    std::optional<std::string> error_message;
    std::optional<std::int64_t> created_at;
    std::optional<std::int64_t> updated_at;
};

// Unlike the creation answer, task_id and status are plain strings here, so a query has to supply
// both before it can return a result.
struct GetGptBestVideoTaskResult {
    std::string task_id;
    std::string status;
    // Three states: true, false, and nothing said. Testing only whether a value is present would
    // read false as true.
    std::optional<bool> retryable;
    std::uint16_t http_status = 0;
    std::optional<std::int32_t> progress;
    std::optional<std::string> model;
    std::optional<std::string> cover_url;
    std::optional<std::string> output_url;
    std::optional<std::string> size;
    std::optional<std::int32_t> seconds;
    std::optional<std::string> error_message;
    std::optional<std::int64_t> created_at;
    std::optional<std::int64_t> updated_at;
};

struct DownloadGptBestVideoContentResult {
    std::string video_url;
    std::string file_name;
};

}  // namespace quorvane::video::gpt_best

namespace quorvane::codec {

template <>
struct Declaration<video::gpt_best::CreateGptBestVideoTaskPayload> {
    using R = video::gpt_best::CreateGptBestVideoTaskPayload;
    // The order of entries is the order of a positional array: request_id is element 0,
    // provider_id 1, api_key 2. Moving or inserting an entry shifts the meaning of the elements
    // after it, so add new ones at the end.
    static constexpr auto value = record<R>(
        "CreateGptBestVideoTaskPayload", opt("request_id", &R::request_id), dflt("provider_id", &R::provider_id),
        req("api_key", &R::api_key), req("base_url", &R::base_url), req("model", &R::model), req("prompt", &R::prompt),
        opt("input_mode", &R::input_mode), req("seconds", &R::seconds), req("size", &R::size),
        opt_dflt("aspect_ratio", &R::aspect_ratio), opt_dflt("resolution", &R::resolution),
        opt_dflt("image", &R::image), dflt("reference_images", &R::reference_images));
};

template <>
struct Declaration<video::gpt_best::GetGptBestVideoTaskPayload> {
    using R = video::gpt_best::GetGptBestVideoTaskPayload;
    static constexpr auto value =
        record<R>("GetGptBestVideoTaskPayload", opt("request_id", &R::request_id), dflt("provider_id", &R::provider_id),
                  req("api_key", &R::api_key), req("base_url", &R::base_url), req("task_id", &R::task_id));
};

template <>
struct Declaration<video::gpt_best::DownloadGptBestVideoContentPayload> {
    using R = video::gpt_best::DownloadGptBestVideoContentPayload;
    // output_url comes first, so in a positional array request_id is element 1 here but element 0
    // in the other two payloads.
    static constexpr auto value = record<R>("DownloadGptBestVideoContentPayload", opt("output_url", &R::output_url),
                                            opt("request_id", &R::request_id), dflt("provider_id", &R::provider_id),
                                            req("api_key", &R::api_key), req("base_url", &R::base_url),
                                            req("task_id", &R::task_id), opt_dflt("media_context", &R::media_context));
};

template <>
struct Declaration<video::gpt_best::CreateGptBestVideoTaskResult> {
    using R = video::gpt_best::CreateGptBestVideoTaskResult;
    static constexpr auto value = record<R>(
        "CreateGptBestVideoTaskResult", opt("task_id", &R::task_id), opt("response_id", &R::response_id),
        opt("status", &R::status), opt("model", &R::model), opt("cover_url", &R::cover_url),
        opt("output_url", &R::output_url), opt("size", &R::size), opt("seconds", &R::seconds),
        opt("error_message", &R::error_message), opt("created_at", &R::created_at), opt("updated_at", &R::updated_at));
};

template <>
struct Declaration<video::gpt_best::GetGptBestVideoTaskResult> {
    using R = video::gpt_best::GetGptBestVideoTaskResult;
    // The req entries are the members that are not std::optional; keep the two in step when a
    // field changes its type.
    static constexpr auto value =
        record<R>("GetGptBestVideoTaskResult", req("task_id", &R::task_id), req("status", &R::status),
                  opt("retryable", &R::retryable), req("http_status", &R::http_status), opt("progress", &R::progress),
                  opt("model", &R::model), opt("cover_url", &R::cover_url), opt("output_url", &R::output_url),
                  opt("size", &R::size), opt("seconds", &R::seconds), opt("error_message", &R::error_message),
                  opt("created_at", &R::created_at), opt("updated_at", &R::updated_at));
};

template <>
struct Declaration<video::gpt_best::DownloadGptBestVideoContentResult> {
    using R = video::gpt_best::DownloadGptBestVideoContentResult;
    static constexpr auto value = record<R>("DownloadGptBestVideoContentResult", req("video_url", &R::video_url),
                                            req("file_name", &R::file_name));
};

}  // namespace quorvane::codec
