/*
 * Declares the two commands with their payload and result records, and ties each record to the
 * names used in the page's messages. A payload is decoded through its Declaration, handed to the
 * command by the registered handler, and the result is encoded through a Declaration of its own. A
 * field added to a struct therefore needs an entry there as well.
 */
#pragma once
// The trim and audio-extraction commands: the page's source is stored
// first, the tools work on the stored copy into a temporary file, and that
// file is stored as a second media file.
#include <optional>
#include <string>

#include "base/result.hpp"
#include "codec/record.hpp"
#include "storage/media.hpp"
#include "system/media_audio.hpp"

namespace quorvane::ipc {
class CommandRegistry;
}

namespace quorvane::system {

struct TrimMediaSourcePayload {
    std::string source;
    // "video" or "audio", in any letter case and with white space around it; anything else is
    // refused.
    std::string media_type;
    // Seconds from the start of the source. Both times are required in the message, so the 0 here
    // does not stand in for a missing one.
    double start_time = 0;
    double end_time = 0;
    // A stem without extension; the command appends .mp4 or .mp3.
    std::optional<std::string> output_file_stem;
};

struct TrimMediaSourceResult {
    // What storing the cut returned, not the temporary file's path.
    std::string media_path;
    double duration = 0;
    std::string mime_type;
    // A bare file name, without folder or temporary prefix.
    std::string output_file_name;
};

struct ExtractAudioFromVideoPayload {
    std::string source;
    std::optional<std::string> output_file_stem;
};

struct ExtractAudioFromVideoResult {
    std::string audio_path;
    // Seconds, as probed from the source; 0 means unknown.
    double duration = 0;
    std::string mime_type;
    std::string output_file_name;
};

// Fails unless 0 <= start < end, both finite and at least 0.1 s apart. Tests can pass shorter
// deadlines.
[[nodiscard]] base::Result<TrimMediaSourceResult> trim_media_source(
    const shell::AppHandle& app, const TrimMediaSourcePayload& payload,
    const std::optional<storage::MediaPersistContext>& context, const MediaToolDeadlines& deadlines = {});

// Fails when the video has no audio track, by which time its copy is already stored.
[[nodiscard]] base::Result<ExtractAudioFromVideoResult> extract_audio_from_video(
    const shell::AppHandle& app, const ExtractAudioFromVideoPayload& payload,
    const std::optional<storage::MediaPersistContext>& context, const MediaToolDeadlines& deadlines = {});

void register_media_audio_commands(ipc::CommandRegistry& registry);

// Clears the outputs that killed trims and extractions left in their
// temporary folders (at start-up).
void clear_media_tool_leftovers(const shell::AppHandle& app);

}  // namespace quorvane::system

namespace quorvane::codec {

// The camel-case names are the message's contract with the page: renaming a C++ member is free,
// renaming a string here is not.
template <>
struct Declaration<system::TrimMediaSourcePayload> {
    using R = system::TrimMediaSourcePayload;
    static constexpr auto value = record<R>("TrimMediaSourcePayload", req("source", &R::source),
                                            req("mediaType", &R::media_type), req("startTime", &R::start_time),
                                            req("endTime", &R::end_time), opt("outputFileStem", &R::output_file_stem));
};

template <>
struct Declaration<system::TrimMediaSourceResult> {
    using R = system::TrimMediaSourceResult;
    static constexpr auto value =
        record<R>("TrimMediaSourceResult", req("mediaPath", &R::media_path), req("duration", &R::duration),
                  req("mimeType", &R::mime_type), req("outputFileName", &R::output_file_name));
};

template <>
struct Declaration<system::ExtractAudioFromVideoPayload> {
    using R = system::ExtractAudioFromVideoPayload;
    static constexpr auto value = record<R>("ExtractAudioFromVideoPayload", req("source", &R::source),
                                            opt("outputFileStem", &R::output_file_stem));
};

template <>
struct Declaration<system::ExtractAudioFromVideoResult> {
    using R = system::ExtractAudioFromVideoResult;
    static constexpr auto value =
        record<R>("ExtractAudioFromVideoResult", req("audioPath", &R::audio_path), req("duration", &R::duration),
                  req("mimeType", &R::mime_type), req("outputFileName", &R::output_file_name));
};

}  // namespace quorvane::codec
