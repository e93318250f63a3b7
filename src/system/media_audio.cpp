/*
 * Checks local audio and video files and runs ffprobe and ffmpeg on them. Source text is first
 * turned into the path of a non-empty file, and libmagic judges the content type of bytes or of an
 * open file. The probe, extraction and trim functions build argument lists and pass them to one
 * shared runner, which bounds time and output. Output names are cleaned from a requested name or
 * the source's stem, and TemporaryMediaOutput reserves a file under a unique name and removes it
 * when destroyed. Extraction and trimming succeed only if the tool does and its output is a
 * non-empty regular file.
 */
#include "system/media_audio.hpp"

#include <fcntl.h>
#include <magic.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <memory>
#include <system_error>
#include <vector>

#include "base/os_error.hpp"
#include "base/path_from_text.hpp"
#include "base/percent.hpp"
#include "base/text.hpp"
#include "base/uuid.hpp"
#include "file/exclusive_file.hpp"
#include "file/file_system.hpp"
#include "image/source_names.hpp"
#include "process/runner.hpp"
#include "shell/shell.hpp"
#include "storage/references.hpp"

namespace quorvane::system {
namespace {

namespace fs = std::filesystem;

// 1 MiB, applied to standard output and standard error separately.
constexpr std::size_t kToolOutputCap = std::size_t{1} << 20;

// Shows the source as the caller gave it, trimmed, not the text it resolved to.
std::string non_local_error(std::string_view source) {
    return "Local video source path is required, got non-local value: " +
           std::string(base::trim_unicode_white_space(source));
}

// "C:\a" and "C:/a" pass, while "C:a" has no separator and does not. The length test comes first
// because the indexing relies on it.
bool is_drive_path(std::string_view text) {
    return text.size() >= 3 && base::is_ascii_letter(text[0]) && text[1] == ':' && (text[2] == '\\' || text[2] == '/');
}

// Only the text is lowered, so the prefix must be passed in lower case.
bool starts_with_ascii_ci(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && base::ascii_lower(text.substr(0, prefix.size())) == prefix;
}

// The file stem as text, none when missing or not valid UTF-8.
std::optional<std::string> file_stem_text(const fs::path& path) {
    std::string stem = path.stem().string();
    // Replacing invalid bytes changes the text, so a difference here means the stem was not valid
    // UTF-8.
    if (stem.empty() || base::lossy_utf8(stem) != stem) return std::nullopt;
    return stem;
}

std::optional<std::string> requested_stem(const std::optional<std::string>& requested) {
    if (!requested) return std::nullopt;
    std::string cleaned = sanitize_output_file_stem(*requested, "");
    if (cleaned.empty()) return std::nullopt;
    return cleaned;
}

// Whole seconds, rounded down: 2500 ms reads as "2".
std::string seconds_text(std::chrono::milliseconds deadline) {
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(deadline).count());
}

// One bounded tool run: no standard input, output capped, the end of
// standard error kept (the failure stands there), killed at the deadline or
// when the application shuts down.
base::Status run_media_tool(std::string_view tool, const fs::path& program, std::vector<std::string> args,
                            std::chrono::milliseconds deadline, std::string_view blank_failure,
                            std::string* stdout_bytes = nullptr) {
    process::RunOptions options;
    options.program = program.string();
    options.args = std::move(args);
    options.stdin_null = true;
    options.stdout_cap = kToolOutputCap;
    options.stderr_cap = kToolOutputCap;
    options.stderr_keep_tail = true;
    options.timeout = deadline;
    options.end_at_shutdown = true;
    auto result = process::run(std::move(options));
    RETURN_IF_ERROR_WITH(result, base::prefixed("Failed to start " + std::string(tool) + ": "));
    using End = process::RunResult::End;
    // The two forced ends are told apart before the general failure test, since a killed tool's
    // standard error would not say why it stopped.
    if (result->end == End::TimedOut)
        return std::unexpected(std::string(tool) + " did not finish within " + seconds_text(deadline) + " s");
    if (result->end == End::Cancelled)
        return std::unexpected(std::string(tool) + " was stopped because the application is shutting down");
    if (!result->success()) {
        // The kept tail may begin in the middle of a character, so it is made valid UTF-8 before
        // it becomes a message. Output that is only white space gives the caller's fallback text.
        std::string text = base::trimmed_copy(base::lossy_utf8(result->stderr_bytes));
        return std::unexpected(text.empty() ? std::string(blank_failure) : text);
    }
    // Filled on success only; after a failure the caller's string is unchanged.
    if (stdout_bytes) *stdout_bytes = std::move(result->stdout_bytes);
    return {};
}

}  // namespace

std::string media_time_text(double seconds) {
    std::array<char, 64> buffer{};
    // Rounded to milliseconds: 12.3456 gives "12.346".
    const int n = std::snprintf(buffer.data(), buffer.size(), "%.3f", seconds);
    return std::string(buffer.data(), n > 0 ? static_cast<std::size_t>(n) : 0);
}

base::Status ensure_non_empty_media_file(const fs::path& path) {
    std::error_code ec;
    // A path text holding a NUL names no file (the stat would reach the file
    // named before it).
    if (!base::path_from_text(path.native()))
        return std::unexpected("Failed to inspect media file: " +
                               base::os_error_text(std::make_error_code(std::errc::no_such_file_or_directory)));
    const auto status = file::status(path, ec);
    if (ec) return std::unexpected("Failed to inspect media file: " + base::os_error_text(ec));
    // Tested before the size, so a folder gets this message and not a size error.
    if (!file::is_regular_file(status)) return std::unexpected("Media path is not a file: " + path.string());
    const auto size = file::file_size(path, ec);
    if (ec) return std::unexpected("Failed to inspect media file: " + base::os_error_text(ec));
    // An empty file counts as a failure, which is how the ffmpeg functions below catch a run that
    // reported success but wrote nothing.
    if (size == 0) return std::unexpected("Media file is empty: " + path.string());
    return {};
}

std::string sanitize_output_file_stem(std::string_view text, std::string_view fallback) {
    const std::string_view trimmed = base::trim_unicode_white_space(text);
    // The fallback is returned as given, without cleaning, so callers have to pass one that is
    // already usable as a file name.
    if (trimmed.empty()) return std::string(fallback);
    std::string kept;
    // Works on whole characters, so a multi-byte one is kept or dropped as a unit.
    for (const char32_t c : base::decode_utf8(trimmed)) {
        if (std::u32string_view(U"<>:\"/\\|?*").find(c) != std::u32string_view::npos) continue;
        // Drops the control characters: those below the space, DEL and the range 0x80 to 0x9F.
        if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) continue;
        base::append_utf8(kept, c);
    }
    // Dropping characters can bare new white space at the ends, hence the second trim. Dots and
    // spaces are then stripped from both ends in any mix, while inner ones stay: "..a:b?." becomes
    // "..ab." and then "ab".
    std::string_view cleaned = base::trim_unicode_white_space(kept);
    while (!cleaned.empty() && (cleaned.front() == '.' || cleaned.front() == ' ')) cleaned.remove_prefix(1);
    while (!cleaned.empty() && (cleaned.back() == '.' || cleaned.back() == ' ')) cleaned.remove_suffix(1);
    return cleaned.empty() ? std::string(fallback) : std::string(cleaned);
}

// A usable request is taken without a suffix. Otherwise the source's stem gets one, so "talk.mp4"
// gives "talk-audio".
std::string audio_output_file_stem(const fs::path& source, const std::optional<std::string>& requested) {
    if (auto stem = requested_stem(requested)) return *stem;
    return sanitize_output_file_stem(file_stem_text(source).value_or("video-audio") + "-audio", "video-audio");
}

std::string trim_output_file_stem(const fs::path& source, const std::optional<std::string>& requested,
                                  std::string_view label) {
    if (auto stem = requested_stem(requested)) return *stem;
    std::string base = file_stem_text(source).value_or(std::string(label));
    // The suffix is not added twice, so trimming "Talk-Clip.mp4" again keeps "Talk-Clip" while
    // "talk.mp4" gives "talk-clip". The test ignores ASCII case.
    if (!base::ascii_lower(base).ends_with("-clip")) base += "-clip";
    return sanitize_output_file_stem(base, std::string(label) + "-clip");
}

// Answers from the text alone and does not touch the file system. Relative paths such as "a.mp4"
// give none, because there is no folder they could be resolved against here.
std::optional<std::string> local_media_candidate(std::string_view text) {
    for (std::string_view scheme : {"data:", "blob:", "http://", "https://", "asset://"})
        if (starts_with_ascii_ci(text, scheme)) return std::nullopt;
    if (starts_with_ascii_ci(text, "file://")) {
        while (text.starts_with("file://")) text.remove_prefix(7);
        std::string decoded = base::percent_decode(text);
        // An escape such as %FF decodes to a byte that is not UTF-8; the text is then used with
        // its escapes left in.
        if (base::lossy_utf8(decoded) != decoded) decoded = std::string(text);
        std::string_view rest = decoded;
        while (rest.starts_with('/')) rest.remove_prefix(1);
        // On this platform the slashes stripped above were the root.
        if (is_drive_path(rest) || rest.starts_with("\\\\")) return std::string(rest);
        return "/" + std::string(rest);
    }
    // Plain paths are not percent-decoded, so a file name that really contains "%20" is still
    // found.
    if (is_drive_path(text) || text.starts_with("\\\\") || text.starts_with('/')) return std::string(text);
    return std::nullopt;
}

base::Result<fs::path> validate_local_video_source(const shell::AppHandle& app, std::string_view source) {
    const std::string resolved = storage::resolve_storage_uri(app, source);
    const std::string_view text = base::trim_unicode_white_space(resolved);
    if (text.empty()) return std::unexpected(non_local_error(source));
    const auto candidate = local_media_candidate(text);
    if (!candidate) return std::unexpected(non_local_error(source));
    // The path as given wins. Its error is dropped here because a relocated copy may still serve.
    if (ensure_non_empty_media_file(*candidate)) return fs::path(*candidate);
    // An error of the lookup itself is returned at once; a lookup that finds nothing falls through
    // to the message below.
    ASSIGN_OR_RETURN(const auto relocated, storage::relocate_stored_media_path(app, *candidate));
    if (relocated && ensure_non_empty_media_file(*relocated)) return fs::path(*relocated);
    // Names the path first tried, even when a relocated one was tried after it.
    return std::unexpected("Local video file is missing or empty: " + *candidate);
}

namespace {

using MagicCookie = std::unique_ptr<magic_set, decltype(&magic_close)>;

// One handle per call: libmagic handles are not safe to share.
base::Result<MagicCookie> open_magic() {
    // Owned from the start, so the handle is closed on the failing returns below as well.
    MagicCookie cookie(magic_open(MAGIC_MIME_TYPE), &magic_close);
    if (!cookie) return std::unexpected("Failed to inspect media file: cannot start the type detection");
    // A null file name makes libmagic load its default database.
    if (magic_load(cookie.get(), nullptr) != 0)
        return std::unexpected("Failed to inspect media file: " + std::string(magic_error(cookie.get())));
    return cookie;
}

base::Status check_media_type(magic_set* cookie, std::span<const std::uint8_t> bytes, std::string_view source) {
    const char* found = magic_buffer(cookie, bytes.data(), bytes.size());
    if (!found) return std::unexpected("Failed to inspect media file: " + std::string(magic_error(cookie)));
    // The returned text belongs to the handle, so it is copied.
    const std::string type = found;
    static constexpr std::string_view kPlaylists[] = {
        "audio/x-mpegurl", "audio/mpegurl", "application/vnd.apple.mpegurl", "application/x-mpegurl", "audio/x-scpls"};
    // A playlist holds references to other media, not media itself. Types such as
    // "audio/x-mpegurl" would pass the prefix test below, so they are matched by name first.
    bool playlist = false;
    for (std::string_view p : kPlaylists) playlist = playlist || type == p;
    if (playlist || !(type.starts_with("audio/") || type.starts_with("video/")))
        return std::unexpected("Media file is not audio or video: " + std::string(image::source_for_message(source)) +
                               " (" + type + ")");
    return {};
}

}  // namespace

base::Status check_media_bytes(std::span<const std::uint8_t> bytes, std::string_view source) {
    ASSIGN_OR_RETURN(const MagicCookie cookie, open_magic());
    return check_media_type(cookie.get(), bytes, source);
}

base::Status check_media_file(const storage::MediaSource& file, std::string_view source) {
    ASSIGN_OR_RETURN(const MagicCookie cookie, open_magic());
    // The detection never looks past its own limit, so only that much of
    // the file's start is read; the read position stays where it was.
    std::size_t limit = 0;
    // A limit of 0 is refused too, as it would leave no bytes to judge.
    if (magic_getparam(cookie.get(), MAGIC_PARAM_BYTES_MAX, &limit) != 0 || limit == 0)
        return std::unexpected("Failed to inspect media file: " + std::string(magic_error(cookie.get())));
    // Moving by 0 only reports the position. Detection starts from there and not from the file's
    // first byte, and a descriptor that cannot seek, such as a pipe, fails here.
    const off_t at = ::lseek(file.fd, 0, SEEK_CUR);
    if (at < 0) return std::unexpected(std::string(file.read_failure) + base::os_error_text(errno));
    std::vector<std::uint8_t> head(limit);
    std::size_t filled = 0;
    // One read may deliver less than asked, so reading goes on until the buffer is full or the
    // file ends. With a limit of 1000 and a first read of 600, the next asks for 400 at offset
    // 600. An interrupted read is repeated.
    while (filled < head.size()) {
        const ssize_t n = ::pread(file.fd, head.data() + filled, head.size() - filled, at + off_t(filled));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(std::string(file.read_failure) + base::os_error_text(errno));
        if (n == 0) break;
        filled += static_cast<std::size_t>(n);
    }
    // Cuts the unread zero bytes, which would otherwise be judged as content of a short file.
    head.resize(filled);
    return check_media_type(cookie.get(), head, source);
}

// Reads "key=value" lines in any order and skips those it does not know. "codec_type=audio"
// followed by "duration=12.5" gives an audio stream of 12.5 seconds.
AudioProbe parse_audio_probe_output(std::string_view output) {
    AudioProbe probe;
    bool duration_seen = false;
    // The views below point into this copy, so it has to outlive the loop.
    const std::string text = base::lossy_utf8(output);
    std::string_view rest = text;
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (base::trim_unicode_white_space(line) == "codec_type=audio") probe.has_audio = true;
        if (duration_seen || !line.starts_with("duration=")) continue;
        // Only the first duration line counts, even when it does not parse.
        duration_seen = true;
        const std::string_view value = base::trim_unicode_white_space(line.substr(9));
        double seconds = 0;
        const auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
        // The whole value must be a number, so "N/A" and "12.5s" leave the duration unset. The
        // finite test is needed because from_chars also accepts "inf" and "nan".
        if (ec == std::errc{} && ptr == value.data() + value.size() && std::isfinite(seconds) && seconds > 0)
            probe.duration = seconds;
    }
    return probe;
}

base::Result<AudioProbe> probe_audio_stream_with_ffprobe(const fs::path& ffprobe, const fs::path& source,
                                                         std::chrono::milliseconds deadline) {
    std::string output;
    // Only the first audio stream is selected, so a file without one prints no codec_type line and
    // has_audio stays false. The options drop the section wrappers but keep the keys, which the
    // parser needs to tell the lines apart.
    RETURN_IF_ERROR(
        run_media_tool("ffprobe", ffprobe,
                       {"-v", "error", "-select_streams", "a:0", "-show_entries", "stream=codec_type:format=duration",
                        "-of", "default=noprint_wrappers=1:nokey=0", source.string()},
                       deadline, "ffprobe failed to inspect the video", &output));
    return parse_audio_probe_output(output);
}

base::Status extract_audio_with_ffmpeg(const fs::path& ffmpeg, const fs::path& source, const fs::path& output,
                                       std::chrono::milliseconds deadline) {
    // The -y matters when the output was reserved beforehand and already exists: ffmpeg has no
    // standard input here to confirm overwriting. Video is dropped and the first audio stream is
    // encoded as MP3.
    RETURN_IF_ERROR(run_media_tool(
        "ffmpeg", ffmpeg,
        {"-y", "-i", source.string(), "-vn", "-map", "0:a:0", "-c:a", "libmp3lame", "-q:a", "2", output.string()},
        deadline, "ffmpeg failed to extract audio"));
    return ensure_non_empty_media_file(output);
}

base::Status trim_media_with_ffmpeg(const fs::path& ffmpeg, const fs::path& source, const fs::path& output,
                                    std::string_view media_type, double start, double length,
                                    std::chrono::milliseconds deadline) {
    // With -ss before -i the seek applies to the input, and -t then limits the length written:
    // start 10 and length 5 cover seconds 10 to 15.
    std::vector<std::string> args{
        "-y", "-ss", media_time_text(start), "-i", source.string(), "-t", media_time_text(length)};
    // Any type other than "video" takes the audio branch; the value is not checked. The faststart
    // flag puts the index at the front of the file, so playback can begin before all of it is
    // loaded.
    if (media_type == "video")
        args.insert(args.end(), {"-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a",
                                 "128k", "-movflags", "+faststart"});
    else
        args.insert(args.end(), {"-vn", "-c:a", "libmp3lame", "-q:a", "2"});
    // ffmpeg applies options to the next file named, so the output has to come last.
    args.push_back(output.string());
    RETURN_IF_ERROR(run_media_tool("ffmpeg", ffmpeg, std::move(args), deadline, "ffmpeg failed to trim media"));
    return ensure_non_empty_media_file(output);
}

base::Result<TemporaryMediaOutput> TemporaryMediaOutput::create(const fs::path& dir, std::string_view prefix,
                                                                std::string_view file_name) {
    // Random on top of the caller's prefix: calls at the same moment with
    // the same name never share a file.
    const std::string name = std::string(prefix) + base::new_uuid_v4().substr(0, 8) + "-" + std::string(file_name);
    clear_dead_media_outputs(dir);
    // Taken under the same name and before the file exists, so the output is never on disk without
    // its marker having been made.
    auto marker = file::WriterMarker::create(dir, name);
    if (!marker) return std::unexpected("Failed to create temporary media file: " + marker.error().text());
    // Exclusive creation fails on an existing name instead of taking over that file, and mode 0600
    // limits access to the owner.
    auto created = file::create_exclusive_file(dir / name, 0600);
    if (!created)
        return std::unexpected(
            "Failed to create temporary media file: " +
            base::os_error_text(std::error_code(created.error().error_number, std::system_category())));
    return TemporaryMediaOutput(std::move(*marker), dir / name);
}

void clear_dead_media_outputs(const fs::path& dir) {
    // Every file of the folder is an output, its own work's name.
    file::clear_dead_marked_entries(dir, [](std::string_view entry) { return std::optional<std::string>(entry); });
}

TemporaryMediaOutput::~TemporaryMediaOutput() {
    // An empty path means there is no file to remove.
    if (path_.empty()) return;
    // A destructor has no way to report a failed removal, so the error is dropped.
    std::error_code ignored;
    file::remove(path_, ignored);
}

}  // namespace quorvane::system
