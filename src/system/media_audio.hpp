#pragma once
// The operations the trim and audio-extraction commands are built from:
// turning the page's source into a local file, checking it holds media,
// running ffprobe and ffmpeg with bounds, choosing output stems.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.hpp"
#include "file/writer_temporary.hpp"
#include "storage/media.hpp"

namespace quorvane::shell {
class AppHandle;
}

namespace quorvane::system {

// How long the tools may run. A stuck or hostile tool otherwise holds a
// worker forever; tests shorten them.
struct MediaToolDeadlines {
    std::chrono::milliseconds probe = std::chrono::seconds(60);
    std::chrono::milliseconds convert = std::chrono::minutes(30);
};

struct AudioProbe {
    bool has_audio = false;
    double duration = 0;  // seconds, 0 when unknown or not positive
};

// Seconds as fixed-point text with three decimals ("1.500").
std::string media_time_text(double seconds);

[[nodiscard]] base::Status ensure_non_empty_media_file(const std::filesystem::path& path);

std::string sanitize_output_file_stem(std::string_view text, std::string_view fallback);
std::string audio_output_file_stem(const std::filesystem::path& source, const std::optional<std::string>& requested);
std::string trim_output_file_stem(const std::filesystem::path& source, const std::optional<std::string>& requested,
                                  std::string_view label);

// The local path a source text names, before it is checked on disk; none
// for inline data, remote URLs and relative paths.
std::optional<std::string> local_media_candidate(std::string_view text);
// An existing, non-empty local file for the source, found again under
// another known storage root when its stored place is gone.
[[nodiscard]] base::Result<std::filesystem::path> validate_local_video_source(const shell::AppHandle& app,
                                                                              std::string_view source);

// Only audio and video pass, playlists never: the source may be anything
// the page names (a text file, a key), and a playlist or concat script would
// make ffmpeg read other files or addresses into the output. The refusal
// names `source` as the page gave it.
[[nodiscard]] base::Status check_media_bytes(std::span<const std::uint8_t> bytes, std::string_view source);
// The same check of a file from its read position, judged by its first
// bytes as the type detection reads them, never read whole.
[[nodiscard]] base::Status check_media_file(const storage::MediaSource& file, std::string_view source);

AudioProbe parse_audio_probe_output(std::string_view output);

[[nodiscard]] base::Result<AudioProbe> probe_audio_stream_with_ffprobe(const std::filesystem::path& ffprobe,
                                                                       const std::filesystem::path& source,
                                                                       std::chrono::milliseconds deadline);
[[nodiscard]] base::Status extract_audio_with_ffmpeg(const std::filesystem::path& ffmpeg,
                                                     const std::filesystem::path& source,
                                                     const std::filesystem::path& output,
                                                     std::chrono::milliseconds deadline);
[[nodiscard]] base::Status trim_media_with_ffmpeg(const std::filesystem::path& ffmpeg,
                                                  const std::filesystem::path& source,
                                                  const std::filesystem::path& output, std::string_view media_type,
                                                  double start, double length, std::chrono::milliseconds deadline);

// A temporary output file created exclusively (never through a link, owner
// only) so no other call or user shares it; removed when it goes away, on
// success and failure alike. ffmpeg writes it by its name (which must keep
// the format's extension), so a marker beside it (see WriterMarker) tells a
// killed call's file from one being written: the files of `dir` whose
// marker is dead are removed before each new one.
class TemporaryMediaOutput {
public:
    static base::Result<TemporaryMediaOutput> create(const std::filesystem::path& dir, std::string_view prefix,
                                                     std::string_view file_name);
    TemporaryMediaOutput(TemporaryMediaOutput&& other) noexcept
        : marker_(std::move(other.marker_)), path_(std::exchange(other.path_, {})) {}
    TemporaryMediaOutput& operator=(TemporaryMediaOutput&&) = delete;
    ~TemporaryMediaOutput();
    const std::filesystem::path& path() const { return path_; }

private:
    TemporaryMediaOutput(file::WriterMarker marker, std::filesystem::path path)
        : marker_(std::move(marker)), path_(std::move(path)) {}
    file::WriterMarker marker_;  // outlives the file
    std::filesystem::path path_;
};

// Removes the outputs killed calls left in `dir`, a folder that holds only
// TemporaryMediaOutput files.
void clear_dead_media_outputs(const std::filesystem::path& dir);

}  // namespace quorvane::system
