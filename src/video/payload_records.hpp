/*
 * Holds two command payloads and the media kind as plain types, and tells the codec how to read
 * them through the Declaration and EnumDeclaration specialisations at the end. The two halves must
 * change together, because a member takes part in decoding only through its entry there.
 */
#pragma once
// The command payloads of the video-task family that the model list and the
// media preparation read.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "codec/kinds.hpp"
#include "codec/record.hpp"

namespace quorvane::video {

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
    // The key is declared with `req`, so this default only gives the member a defined value before
    // decoding; it does not stand in for a missing "kind".
    MvdanceMediaKind kind = MvdanceMediaKind::Image;
    std::string source_url;
    std::optional<std::string> file_name;
    std::optional<std::string> mime_type;
    std::optional<std::string> model_id;
    std::optional<std::string> discovery_id;
    std::optional<std::string> capability_version;
};

}  // namespace quorvane::video

namespace quorvane::codec {

template <>
struct EnumDeclaration<video::MvdanceMediaKind> {
    // The size is written out, so a new kind needs both its pair here and a larger count.
    static constexpr std::array<std::pair<video::MvdanceMediaKind, std::string_view>, 3> values{{
        {video::MvdanceMediaKind::Image, "image"},
        {video::MvdanceMediaKind::Audio, "audio"},
        {video::MvdanceMediaKind::Video, "video"},
    }};
};

template <>
struct Declaration<video::ListMvdanceModelsPayload> {
    using R = video::ListMvdanceModelsPayload;
    // This record is open, so a key without an entry here is dropped without an error.
    static constexpr auto value = record<R>("ListMvdanceModelsPayload", req("api_key", &R::api_key),
                                            req("base_url", &R::base_url), opt("connection_id", &R::connection_id));
};

template <>
struct Declaration<video::PrepareMvdanceMediaPayload> {
    using R = video::PrepareMvdanceMediaPayload;
    // Because the record is closed, a new member without its entry here makes a payload that
    // carries the key fail.
    static constexpr auto value =
        record<R>("PrepareMvdanceMediaPayload", req("project_id", &R::project_id),
                  opt("project_name", &R::project_name), req("kind", &R::kind), req("source_url", &R::source_url),
                  opt("file_name", &R::file_name), opt("mime_type", &R::mime_type), opt("model_id", &R::model_id),
                  opt("discovery_id", &R::discovery_id), opt("capability_version", &R::capability_version))
            .closed();
};

}  // namespace quorvane::codec
