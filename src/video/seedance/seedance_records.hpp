/*
 * Defines the data that goes in and out of the Seedance commands, and tells the JSON codec how to
 * map it. Command payloads and answers form one group, Ark's own answers another, and the second
 * is looser: its members are all optional, so the code that turns an Ark record into a command
 * answer must deal with what is absent. Each struct is paired with a `Declaration` specialisation
 * further down that ties JSON keys to members. A new member therefore needs an entry there as
 * well, `req` for a plain type and `opt` for a `std::optional`.
 */
#pragma once
// The Seedance command payloads, their answers and the three Ark answer
// records. Payloads and Ark records are open (unknown keys are skipped);
// the Ark records are read from an already parsed value, so a repeated key
// reaches them once, with its last value.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "codec/json.hpp"
#include "codec/kinds.hpp"
#include "codec/record.hpp"

namespace quorvane::video::seedance {

// Keeps the URL one level down, so an image item reads `"image_url": {"url": "..."}` and not a
// bare string.
struct SeedanceContentUrlPayload {
    std::string url;
};

// Only `type` is required. The record does not tie it to the member that is filled, so code that
// reads an item must check the optional it needs.
struct SeedanceContentItemPayload {
    std::string type;
    std::optional<std::string> text;
    std::optional<SeedanceContentUrlPayload> image_url;
    std::optional<SeedanceContentUrlPayload> video_url;
    std::optional<SeedanceContentUrlPayload> audio_url;
    std::optional<std::string> role;
};

// The optional flags have three states: an unset `watermark` is distinct from false, and that
// difference must survive until the request body is built.
struct CreateSeedanceVideoTaskPayload {
    // The key is an ordinary member, so encoding or logging the whole payload would expose it.
    std::string api_key;
    std::string model;
    std::vector<SeedanceContentItemPayload> content;
    std::optional<std::string> ratio;
    std::optional<std::int32_t> duration;
    std::optional<std::string> resolution;
    std::optional<bool> generate_audio;
    std::optional<bool> return_last_frame;
    std::optional<bool> watermark;
};

struct GetSeedanceVideoTaskPayload {
    std::string api_key;
    std::string task_id;
};

// `task_id` is a plain string while Ark's `id` may be absent, so a missing id has to be settled
// before this answer is filled.
struct CreateSeedanceVideoTaskResponse {
    std::string task_id;
};

// Flatter than Ark's record: the two URLs that Ark nests under `content` stand at the top level,
// and the error is text instead of any JSON value.
struct GetSeedanceVideoTaskResponse {
    std::string task_id;
    std::string status;
    std::optional<std::string> model;
    std::optional<std::string> video_url;
    std::optional<std::string> last_frame_url;
    std::optional<std::string> resolution;
    std::optional<std::string> ratio;
    std::optional<std::int32_t> duration;
    std::optional<bool> generate_audio;
    // 64 bits wide, unlike `duration`, so time values above 2,147,483,647 still fit.
    std::optional<std::int64_t> created_at;
    std::optional<std::int64_t> updated_at;
    std::optional<std::string> error_message;
};

// With `id` optional, an answer without one still decodes, and the caller can report it in its own
// way.
struct ArkCreateTaskResponse {
    std::optional<std::string> id;
};

struct ArkGetTaskContent {
    std::optional<std::string> video_url;
    std::optional<std::string> last_frame_url;
};

// `content` may be absent, or present without a `video_url`; a reader has to check both levels
// before using the URL.
struct ArkGetTaskResponse {
    std::optional<std::string> id;
    std::optional<std::string> status;
    std::optional<std::string> model;
    std::optional<ArkGetTaskContent> content;
    std::optional<std::string> resolution;
    std::optional<std::string> ratio;
    std::optional<std::int32_t> duration;
    std::optional<bool> generate_audio;
    std::optional<std::int64_t> created_at;
    std::optional<std::int64_t> updated_at;
    // Ark's error description, any non-null JSON value, kept as sent.
    std::optional<codec::Json> error;
};

}  // namespace quorvane::video::seedance

namespace quorvane::codec {

// The table is a compile-time constant built from member pointers, so nothing has to be registered
// at run time.
template <>
struct Declaration<video::seedance::SeedanceContentUrlPayload> {
    using R = video::seedance::SeedanceContentUrlPayload;
    static constexpr auto value = record<R>("SeedanceContentUrlPayload", req("url", &R::url));
};

// Comes after the specialisation for the URL type it nests: a specialisation must be declared
// before the first use that would instantiate the general template.
template <>
struct Declaration<video::seedance::SeedanceContentItemPayload> {
    using R = video::seedance::SeedanceContentItemPayload;
    static constexpr auto value = record<R>("SeedanceContentItemPayload", req("type", &R::type), opt("text", &R::text),
                                            opt("image_url", &R::image_url), opt("video_url", &R::video_url),
                                            opt("audio_url", &R::audio_url), opt("role", &R::role));
};

// The strings are the JSON names and are independent of the C++ ones. Renaming a member is
// harmless to callers, while changing a string changes what they must send.
template <>
struct Declaration<video::seedance::CreateSeedanceVideoTaskPayload> {
    using R = video::seedance::CreateSeedanceVideoTaskPayload;
    static constexpr auto value =
        record<R>("CreateSeedanceVideoTaskPayload", req("api_key", &R::api_key), req("model", &R::model),
                  req("content", &R::content), opt("ratio", &R::ratio), opt("duration", &R::duration),
                  opt("resolution", &R::resolution), opt("generate_audio", &R::generate_audio),
                  opt("return_last_frame", &R::return_last_frame), opt("watermark", &R::watermark));
};

template <>
struct Declaration<video::seedance::GetSeedanceVideoTaskPayload> {
    using R = video::seedance::GetSeedanceVideoTaskPayload;
    static constexpr auto value =
        record<R>("GetSeedanceVideoTaskPayload", req("api_key", &R::api_key), req("task_id", &R::task_id));
};

template <>
struct Declaration<video::seedance::CreateSeedanceVideoTaskResponse> {
    using R = video::seedance::CreateSeedanceVideoTaskResponse;
    static constexpr auto value = record<R>("CreateSeedanceVideoTaskResponse", req("task_id", &R::task_id));
};

template <>
struct Declaration<video::seedance::GetSeedanceVideoTaskResponse> {
    using R = video::seedance::GetSeedanceVideoTaskResponse;
    static constexpr auto value = record<R>(
        "GetSeedanceVideoTaskResponse", req("task_id", &R::task_id), req("status", &R::status), opt("model", &R::model),
        opt("video_url", &R::video_url), opt("last_frame_url", &R::last_frame_url), opt("resolution", &R::resolution),
        opt("ratio", &R::ratio), opt("duration", &R::duration), opt("generate_audio", &R::generate_audio),
        opt("created_at", &R::created_at), opt("updated_at", &R::updated_at), opt("error_message", &R::error_message));
};

template <>
struct Declaration<video::seedance::ArkCreateTaskResponse> {
    using R = video::seedance::ArkCreateTaskResponse;
    static constexpr auto value = record<R>("ArkCreateTaskResponse", opt("id", &R::id));
};

template <>
struct Declaration<video::seedance::ArkGetTaskContent> {
    using R = video::seedance::ArkGetTaskContent;
    static constexpr auto value =
        record<R>("ArkGetTaskContent", opt("video_url", &R::video_url), opt("last_frame_url", &R::last_frame_url));
};

// Because every entry is `opt`, an Ark answer without `status` decodes too, although the command's
// answer requires one.
template <>
struct Declaration<video::seedance::ArkGetTaskResponse> {
    using R = video::seedance::ArkGetTaskResponse;
    static constexpr auto value =
        record<R>("ArkGetTaskResponse", opt("id", &R::id), opt("status", &R::status), opt("model", &R::model),
                  opt("content", &R::content), opt("resolution", &R::resolution), opt("ratio", &R::ratio),
                  opt("duration", &R::duration), opt("generate_audio", &R::generate_audio),
                  opt("created_at", &R::created_at), opt("updated_at", &R::updated_at), opt("error", &R::error));
};

}  // namespace quorvane::codec
