/*
 * Turns a source named by the page into a stored clip or audio track, with ffmpeg working between
 * two stored files. Both commands check the payload, store a media-checked copy of the source,
 * resolve that copy to a local path, run the tools into a TemporaryMediaOutput and store that file
 * in turn; the first step that fails ends the command with its error. The temporary file goes away
 * on return, so the result names the second stored file. The start-up clearing shares the folder
 * names with the commands, because it must look where they write.
 */
#include "system/media_commands.hpp"

#include <chrono>
#include <cmath>

#include "base/text.hpp"
#include "file/file_system.hpp"
#include "image/commands.hpp"
#include "image/node_image.hpp"
#include "ipc/registry.hpp"
#include "shell/paths.hpp"
#include "shell/shell.hpp"
#include "tools/media_tool.hpp"

namespace quorvane::system {
namespace {

namespace fs = std::filesystem;
using storage::MediaPersistContext;

// Both folders may hold only TemporaryMediaOutput files, since clear_dead_media_outputs runs on
// them; a folder for a further tool must also be listed in clear_media_tool_leftovers.
constexpr std::string_view kTrimFolder = "media-trim";
constexpr std::string_view kExtractFolder = "audio-extract";

// A tool's folder below the temporary folder.
fs::path tool_temp_subdir(std::string_view name) {
    // Stays relative: the callers place it below the app's temporary folder.
    return fs::path("nimbrella") / name;
}

// The project of the page's context, with the kind and role this store uses.
MediaPersistContext store_context(const std::optional<MediaPersistContext>& context, std::string media_type,
                                  std::optional<std::string> role) {
    // Without a context the project fields keep their defaults. The context's own kind and role
    // are not carried over; a caller that wants the page's role passes it in through context_role.
    MediaPersistContext out;
    if (context) {
        out.project_id = context->project_id;
        out.project_name = context->project_name;
    }
    out.media_type = std::move(media_type);
    out.role = std::move(role);
    return out;
}

// Stores without the media check, so it serves the files ffmpeg has just written; a source from
// the page goes through store_checked_media.
base::Result<std::string> store_media(const shell::AppHandle& app, std::string_view source,
                                      MediaPersistContext context) {
    return image::persist_image_source_into(app, source, std::move(context));
}

// The page's source stored only once its bytes are known to be audio or
// video: a refused file (a text file, a key) never lands in storage, where
// the asset route would serve it.
base::Result<std::string> store_checked_media(const shell::AppHandle& app, std::string_view source,
                                              MediaPersistContext context) {
    // The check wraps the real writer in both its forms, bytes in memory and an open file, so
    // neither reaches storage unchecked. The lambdas hold `writer` and `source` by reference, so
    // `checked` must not outlive this call.
    const image::PersistMedia writer = image::media_writer_for(app, std::move(context));
    const image::PersistMedia checked(
        [&](std::span<const std::uint8_t> bytes, std::string_view extension,
            std::string_view role) -> base::Result<std::string> {
            RETURN_IF_ERROR(check_media_bytes(bytes, source));
            return writer(bytes, extension, role);
        },
        [&](const storage::MediaSource& file, std::string_view extension,
            std::string_view role) -> base::Result<std::string> {
            RETURN_IF_ERROR(check_media_file(file, source));
            return writer.file(file, extension, role);
        });
    return image::persist_source_image_file(source, checked);
}

std::optional<std::string> context_role(const std::optional<MediaPersistContext>& context) {
    return context ? context->role : std::nullopt;
}

base::Result<fs::path> temp_folder(const shell::AppHandle& app, std::string_view name, std::string_view failure) {
    auto dir = shell::ensure_private_subdirs(app.paths().temp_dir(), tool_temp_subdir(name));
    RETURN_IF_ERROR_WITH(dir, base::prefixed(std::string(failure)));
    return dir;
}

// A clock set before the epoch gives 0 instead of wrapping to a huge unsigned number.
std::uint64_t now_millis() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

}  // namespace

base::Result<TrimMediaSourceResult> trim_media_source(const shell::AppHandle& app,
                                                      const TrimMediaSourcePayload& payload,
                                                      const std::optional<MediaPersistContext>& context,
                                                      const MediaToolDeadlines& deadlines) {
    const std::string source = base::trimmed_copy(payload.source);
    if (source.empty()) return std::unexpected("Media source is empty");
    // " Video " passes as "video", while the refusal quotes the text as it was given. From here on
    // `kind` is one of two values, so the `video` flag below covers both cases.
    const std::string kind = base::ascii_lower(base::trim_unicode_white_space(payload.media_type));
    if (kind != "video" && kind != "audio")
        return std::unexpected("Unsupported trim media type: " + payload.media_type);
    const double start = payload.start_time;
    const double end = payload.end_time;
    // Written as !(start < end) so that a NaN on either side is refused too, as is an empty range
    // such as 5 to 5. A start of 0 is allowed.
    if (!std::isfinite(start) || !(start < end) || start < 0 || !std::isfinite(end))
        return std::unexpected("Media duration is not available");
    const double length = end - start;
    // 10 to 10.05 is 0.05 s and is refused here, before anything is stored.
    if (length < 0.1) return std::unexpected("Trim range is too short");

    ASSIGN_OR_RETURN(const std::string stored,
                     store_checked_media(app, source, store_context(context, kind, "original")));
    ASSIGN_OR_RETURN(const fs::path input, validate_local_video_source(app, stored));
    ASSIGN_OR_RETURN(const fs::path dir, temp_folder(app, kTrimFolder, "Failed to create media trim temp dir: "));
    const bool video = kind == "video";
    // The extension follows the kind and not the source's own format; the MIME type in the result
    // makes the same choice, so the two must change together.
    const std::string file_name =
        trim_output_file_stem(input, payload.output_file_stem, kind) + (video ? ".mp4" : ".mp3");
    // The millisecond prefix goes only into the temporary name; `file_name`, which the page gets
    // back, stays without it. `output` must live until store_media has read the file.
    ASSIGN_OR_RETURN(const TemporaryMediaOutput output,
                     TemporaryMediaOutput::create(dir, std::to_string(now_millis()) + "-", file_name));
    ASSIGN_OR_RETURN(const fs::path ffmpeg, tools::resolve_media_tool_binary(app, "ffmpeg"));
    RETURN_IF_ERROR(trim_media_with_ffmpeg(ffmpeg, input, output.path(), kind, start, length, deadlines.convert));
    // The cut takes the page's role, whereas the source copy above was stored as "original".
    ASSIGN_OR_RETURN(std::string cut,
                     store_media(app, output.path().string(), store_context(context, kind, context_role(context))));
    // The duration is the requested length, not one measured from the written file: 2 to 5.5
    // reports 3.5.
    return TrimMediaSourceResult{std::move(cut), length, video ? "video/mp4" : "audio/mpeg", file_name};
}

base::Result<ExtractAudioFromVideoResult> extract_audio_from_video(const shell::AppHandle& app,
                                                                   const ExtractAudioFromVideoPayload& payload,
                                                                   const std::optional<MediaPersistContext>& context,
                                                                   const MediaToolDeadlines& deadlines) {
    const std::string source = base::trimmed_copy(payload.source);
    if (source.empty()) return std::unexpected("Video source is empty");
    ASSIGN_OR_RETURN(const std::string stored,
                     store_checked_media(app, source, store_context(context, "video", "original")));
    ASSIGN_OR_RETURN(const fs::path input, validate_local_video_source(app, stored));
    ASSIGN_OR_RETURN(const fs::path ffmpeg, tools::resolve_media_tool_binary(app, "ffmpeg"));
    ASSIGN_OR_RETURN(const fs::path ffprobe, tools::resolve_media_tool_binary(app, "ffprobe"));
    ASSIGN_OR_RETURN(const AudioProbe probe, probe_audio_stream_with_ffprobe(ffprobe, input, deadlines.probe));
    // Ends before the temporary folder and output are created; the stored copy of the source
    // remains.
    if (!probe.has_audio) return std::unexpected("The selected video does not contain an audio track.");
    ASSIGN_OR_RETURN(const fs::path dir, temp_folder(app, kExtractFolder, "Failed to create temp extraction dir: "));
    const std::string file_name = audio_output_file_stem(input, payload.output_file_stem) + ".mp3";
    ASSIGN_OR_RETURN(const TemporaryMediaOutput output, TemporaryMediaOutput::create(dir, "", file_name));
    RETURN_IF_ERROR(extract_audio_with_ffmpeg(ffmpeg, input, output.path(), deadlines.convert));
    ASSIGN_OR_RETURN(std::string audio,
                     store_media(app, output.path().string(), store_context(context, "audio", context_role(context))));
    // The duration comes from the probe of the source video, not from the written mp3, and is 0
    // when the probe found none.
    return ExtractAudioFromVideoResult{std::move(audio), probe.duration, "audio/mpeg", file_name};
}

void clear_media_tool_leftovers(const shell::AppHandle& app) {
    for (std::string_view name : {kTrimFolder, kExtractFolder}) {
        const fs::path dir = app.paths().temp_dir() / tool_temp_subdir(name);
        std::error_code ignored;
        // The status of the entry itself is read, so a link standing in the folder's place is not
        // followed. A missing folder is skipped, not created.
        if (file::is_directory(file::symlink_status(dir, ignored))) clear_dead_media_outputs(dir);
    }
}

void register_media_audio_commands(ipc::CommandRegistry& registry) {
    // The handlers pass no deadlines, so the defaults of MediaToolDeadlines apply: 60 s for the
    // probe and 30 min for the conversion.
    registry.add("trim_media_source",
                 [](const shell::AppHandle& app, TrimMediaSourcePayload payload,
                    std::optional<MediaPersistContext> context) { return trim_media_source(app, payload, context); });
    registry.add("extract_audio_from_video", [](const shell::AppHandle& app, ExtractAudioFromVideoPayload payload,
                                                std::optional<MediaPersistContext> context) {
        return extract_audio_from_video(app, payload, context);
    });
}

}  // namespace quorvane::system
