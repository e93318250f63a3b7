/*
 * Describes the JSON arguments of the video-task commands as plain structs and tells the codec how
 * to fill them. The structs come first and hold the values; the `Declaration` specialisations
 * below them, in the codec's namespace, tie each field to its key and say whether the key is
 * required (`req`) or optional (`opt`). A change to a payload therefore touches two places: a
 * field added to a struct but not to its declaration is not filled from the JSON.
 */
#pragma once
// The command payloads of the video-task family. Every record but the model
// list's refuses keys it does not list, so a misspelt field (camelCase
// included) is an error rather than silently absent.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "codec/json.hpp"
#include "codec/kinds.hpp"
#include "codec/record.hpp"

namespace quorvane::video::mvdance {

// The words used in JSON come from the `EnumDeclaration` below, not from these names. A new kind
// needs a pair there and a larger array size.
enum class MvdanceMediaKind : std::uint8_t { Image, Audio, Video };

// Open: keys other than these three are skipped.
struct ListMvdanceModelsPayload {
    std::string api_key;
    std::string base_url;
    std::optional<std::string> connection_id;
};

// Closed: an unknown key (camelCase spellings included) is refused.
struct PrepareMvdanceMediaPayload {
    std::string project_id;
    std::optional<std::string> project_name;
    // Image is only the value of a freshly made struct. The declaration lists `kind` with `req`,
    // so a payload without it does not fall back to Image.
    MvdanceMediaKind kind = MvdanceMediaKind::Image;
    std::string source_url;
    std::optional<std::string> file_name;
    std::optional<std::string> mime_type;
    std::optional<std::string> model_id;
    std::optional<std::string> discovery_id;
    std::optional<std::string> capability_version;
};

// Names a task by its attempt id alone, the id the local task table is read by.
struct TaskIdPayload {
    std::string attempt_id;
};

// The only record here with no required key, so an empty object is a valid payload.
struct ListMvdanceTasksPayload {
    std::optional<std::string> project_id;
};

struct CloseMvdanceUnknownPayload {
    std::string attempt_id;
    // The key is required, so the caller has to state an answer. The record itself accepts false
    // as well as true; it does not enforce the confirmation.
    bool confirmed_not_accepted = false;
};

struct BindMvdanceResultNodePayload {
    std::string attempt_id;
    std::string result_node_id;
};

struct TaskCredentialsPayload {
    std::string attempt_id;
    std::string api_key;
    std::string base_url;
};

// Carries two ids that must not be mixed up: `attempt_id` is the one the local task table uses,
// `task_id` is a separate value to be linked to it.
struct LinkMvdanceTaskPayload {
    std::string attempt_id;
    std::string api_key;
    std::string base_url;
    std::string task_id;
};

struct SubmitMvdanceVideoPayload {
    std::string api_key;
    std::string base_url;
    std::string attempt_id;
    std::string project_id;
    std::string source_node_id;
    std::string result_node_id;
    codec::Json snapshot;  // any value, null included; validated later
};

// Shares the descriptive fields of PrepareMvdanceMediaPayload, but announces a size where that one
// gives a source URL.
struct BeginMvdanceMediaImportPayload {
    std::string project_id;
    std::optional<std::string> project_name;
    MvdanceMediaKind kind = MvdanceMediaKind::Image;
    std::optional<std::string> file_name;
    std::optional<std::string> mime_type;
    std::optional<std::string> model_id;
    std::optional<std::string> discovery_id;
    std::optional<std::string> capability_version;
    // Zero is only the initial value, since the key is required. The type rules out negative
    // sizes; no upper limit is set here.
    std::uint64_t expected_size = 0;
};

}  // namespace quorvane::video::mvdance

namespace quorvane::codec {

// The explicit size of 3 has to follow the number of pairs: too many pairs do not compile, while
// too few leave a value-initialised pair with an empty word.
template <>
struct EnumDeclaration<video::mvdance::MvdanceMediaKind> {
    static constexpr std::array<std::pair<video::mvdance::MvdanceMediaKind, std::string_view>, 3> values{{
        {video::mvdance::MvdanceMediaKind::Image, "image"},
        {video::mvdance::MvdanceMediaKind::Audio, "audio"},
        {video::mvdance::MvdanceMediaKind::Video, "video"},
    }};
};

template <>
struct Declaration<video::mvdance::ListMvdanceModelsPayload> {
    using R = video::mvdance::ListMvdanceModelsPayload;
    // Has no `.closed()`, which is what makes this record open; adding it would refuse payloads
    // that carry further keys.
    static constexpr auto value = record<R>("ListMvdanceModelsPayload", req("api_key", &R::api_key),
                                            req("base_url", &R::base_url), opt("connection_id", &R::connection_id));
};

template <>
struct Declaration<video::mvdance::PrepareMvdanceMediaPayload> {
    using R = video::mvdance::PrepareMvdanceMediaPayload;
    // Five descriptive keys and the project name may be left out; project, kind and source URL may
    // not.
    static constexpr auto value =
        record<R>("PrepareMvdanceMediaPayload", req("project_id", &R::project_id),
                  opt("project_name", &R::project_name), req("kind", &R::kind), req("source_url", &R::source_url),
                  opt("file_name", &R::file_name), opt("mime_type", &R::mime_type), opt("model_id", &R::model_id),
                  opt("discovery_id", &R::discovery_id), opt("capability_version", &R::capability_version))
            .closed();
};

template <>
struct Declaration<video::mvdance::TaskIdPayload> {
    using R = video::mvdance::TaskIdPayload;
    // Being closed, it refuses {"attempt_id": "a", "api_key": "k"}: credentials sent to a command
    // that takes none are reported, not dropped.
    static constexpr auto value = record<R>("TaskIdPayload", req("attempt_id", &R::attempt_id)).closed();
};

template <>
struct Declaration<video::mvdance::ListMvdanceTasksPayload> {
    using R = video::mvdance::ListMvdanceTasksPayload;
    // Closing matters most here, as the one key is optional: {"projectId": "p"} is refused, where
    // an open record would read it as a request that names no project.
    static constexpr auto value = record<R>("ListMvdanceTasksPayload", opt("project_id", &R::project_id)).closed();
};

template <>
struct Declaration<video::mvdance::CloseMvdanceUnknownPayload> {
    using R = video::mvdance::CloseMvdanceUnknownPayload;
    static constexpr auto value = record<R>("CloseMvdanceUnknownPayload", req("attempt_id", &R::attempt_id),
                                            req("confirmed_not_accepted", &R::confirmed_not_accepted))
                                      .closed();
};

template <>
struct Declaration<video::mvdance::BindMvdanceResultNodePayload> {
    using R = video::mvdance::BindMvdanceResultNodePayload;
    static constexpr auto value = record<R>("BindMvdanceResultNodePayload", req("attempt_id", &R::attempt_id),
                                            req("result_node_id", &R::result_node_id))
                                      .closed();
};

template <>
struct Declaration<video::mvdance::TaskCredentialsPayload> {
    using R = video::mvdance::TaskCredentialsPayload;
    // A payload that also holds `task_id` is refused; that key belongs to LinkMvdanceTaskPayload.
    static constexpr auto value = record<R>("TaskCredentialsPayload", req("attempt_id", &R::attempt_id),
                                            req("api_key", &R::api_key), req("base_url", &R::base_url))
                                      .closed();
};

template <>
struct Declaration<video::mvdance::LinkMvdanceTaskPayload> {
    using R = video::mvdance::LinkMvdanceTaskPayload;
    static constexpr auto value =
        record<R>("LinkMvdanceTaskPayload", req("attempt_id", &R::attempt_id), req("api_key", &R::api_key),
                  req("base_url", &R::base_url), req("task_id", &R::task_id))
            .closed();
};

template <>
struct Declaration<video::mvdance::SubmitMvdanceVideoPayload> {
    using R = video::mvdance::SubmitMvdanceVideoPayload;
    // `snapshot` is listed with `req`, so null is an acceptable value for it but leaving the key
    // out is not.
    static constexpr auto value =
        record<R>("SubmitMvdanceVideoPayload", req("api_key", &R::api_key), req("base_url", &R::base_url),
                  req("attempt_id", &R::attempt_id), req("project_id", &R::project_id),
                  req("source_node_id", &R::source_node_id), req("result_node_id", &R::result_node_id),
                  req("snapshot", &R::snapshot))
            .closed();
};

template <>
struct Declaration<video::mvdance::BeginMvdanceMediaImportPayload> {
    using R = video::mvdance::BeginMvdanceMediaImportPayload;
    // A payload shaped for PrepareMvdanceMediaPayload fails here twice over: `source_url` is
    // unknown and `expected_size` is missing.
    static constexpr auto value =
        record<R>("BeginMvdanceMediaImportPayload", req("project_id", &R::project_id),
                  opt("project_name", &R::project_name), req("kind", &R::kind), opt("file_name", &R::file_name),
                  opt("mime_type", &R::mime_type), opt("model_id", &R::model_id), opt("discovery_id", &R::discovery_id),
                  opt("capability_version", &R::capability_version), req("expected_size", &R::expected_size))
            .closed();
};

}  // namespace quorvane::codec
