/*
 * Accepts a finished video by running two tools in turn and distrusting the output of both. The
 * JSON report of ffprobe is reduced to duration, width and height, and only when it passes does
 * ffmpeg write a single scaled frame, which is read back, decoded and synced to disk. Both runs
 * share one strict runner, and each failure ends in the same probe error, so a caller cannot tell
 * which step refused.
 */
#include "video/mvdance/media/result_probe.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <iterator>
#include <limits>

#include "codec/counted_tree.hpp"
#include "codec/value.hpp"
#include "file/file_ops.hpp"
#include "file/regular_file_read.hpp"
#include "image/codecs.hpp"
#include "tools/media_tool.hpp"
#include "video/mvdance/media/media_probe.hpp"

namespace quorvane::video::mvdance {
namespace {

// A poster is one PNG frame; its decoded size is capped apart.
constexpr std::uint64_t kMaxPosterBytes = std::uint64_t{256} << 20;

std::unexpected<MvdanceError> probe_failed() {
    return std::unexpected(mvdance_video_probe_failed_error());
}

// Takes the duration as a JSON number or as text. Text must be consumed to its end: "12.5" gives
// 12.5, while "12.5s" stops at the "s" and gives nothing. from_chars also accepts "inf" and "nan",
// which the caller has to rule out.
std::optional<double> read_duration(const codec::Json& value) {
    if (value.is_number()) return value.get<double>();
    if (!value.is_string()) return std::nullopt;
    const std::string& text = value.get_ref<const std::string&>();
    double parsed = 0;
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, parsed);
    if (ec != std::errc{} || ptr != end || text.empty()) return std::nullopt;
    return parsed;
}

// A JSON integer without sign, fraction or exponent in 1..2^32-1.
std::optional<std::uint32_t> read_probe_stream_dimension(const codec::Json& stream, const char* name) {
    const auto it = stream.find(name);
    if (it == stream.end() || !it->is_number_unsigned()) return std::nullopt;
    const auto value = it->get<std::uint64_t>();
    // The range is tested at 64 bits before narrowing; 4294967296 would otherwise turn into 0.
    if (value < 1 || value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return static_cast<std::uint32_t>(value);
}

// Written without create or truncate: the file must be the one ffmpeg made
// (a regular file, never waited on).
bool sync_existing_file(const std::filesystem::path& path) {
    auto file = file::open_regular_file_for_write(path, 0, 0);
    if (!file) return false;
    const bool synced = ::fdatasync(file->get()) == 0;
    // The close stands first in the condition so that it also runs after a failed sync; both must
    // succeed.
    return file->close() && synced;
}

// The checks run from cheap to costly: a capped read, the header, the full decode. The sync comes
// last, so only an accepted poster is flushed.
MvdanceResult<void> check_poster(const std::filesystem::path& poster) {
    // ffmpeg's own output in a private folder: a link there is not its work.
    auto read = file::read_regular_file(poster, {.max_bytes = kMaxPosterBytes});
    if (!read) return probe_failed();
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(read->data()), read->size());
    // The header first: a poster of an extremely tall video is refused
    // before any pixel is decoded.
    auto header = image::probe_image(bytes);
    if (!header || header->format != image::ImageFormat::Png || header->width == 0 || header->height == 0 ||
        header->decoded_size() > image::kMaxDecodedBytes)
        return probe_failed();
    // A sound header says nothing about the pixel data behind it, so the image is decoded in full
    // and the pixels are then dropped.
    auto decoded = image::decode_image_budgeted(bytes);
    if (!decoded || decoded->image.width == 0 || decoded->image.height == 0) return probe_failed();
    if (!sync_existing_file(poster)) return probe_failed();
    return {};
}

}  // namespace

// Compares whole entries of a comma-separated list. In "mov,mp4,m4a" the first comma is at 3, the
// next entry starts at 4 and matches; "mp4x" would not. An empty list yields one empty entry and
// false.
bool probe_format_lists_mp4(std::string_view format_name) {
    for (std::size_t start = 0;;) {
        const std::size_t comma = format_name.find(',', start);
        // For the last entry comma is npos, and substr cuts the oversized length back to the end
        // of the text.
        if (format_name.substr(start, comma - start) == "mp4") return true;
        if (comma == std::string_view::npos) return false;
        start = comma + 1;
    }
}

MvdanceResult<MvdanceResultProbe> parse_mvdance_result_probe(std::string_view output) {
    auto parsed = codec::parse_json_counted(output);
    if (!parsed || !parsed->is_object()) return probe_failed();
    const codec::Json& report = *parsed;
    const auto streams = report.find("streams");
    // The report is asked for the first video stream only, so a file without one arrives here with
    // an empty list.
    if (streams == report.end() || !streams->is_array() || streams->empty()) return probe_failed();
    const codec::Json& stream = streams->front();
    if (!stream.is_object()) return probe_failed();

    const auto format = report.find("format");
    if (format == report.end() || !format->is_object()) return probe_failed();
    const auto duration_value = format->find("duration");
    if (duration_value == format->end()) return probe_failed();
    const std::optional<double> duration = read_duration(*duration_value);
    // Zero, negative, infinite and NaN durations all stop here.
    if (!duration || !std::isfinite(*duration) || !(*duration > 0)) return probe_failed();

    const auto codec_type = stream.find("codec_type");
    if (codec_type == stream.end() || *codec_type != "video") return probe_failed();
    const auto format_name = format->find("format_name");
    // The type is tested first because get_ref needs the value to be a string.
    if (format_name == format->end() || !format_name->is_string() ||
        !probe_format_lists_mp4(format_name->get_ref<const std::string&>()))
        return probe_failed();

    const auto width = read_probe_stream_dimension(stream, "width");
    const auto height = read_probe_stream_dimension(stream, "height");
    if (!width || !height) return probe_failed();
    return MvdanceResultProbe{*duration, *width, *height};
}

// Stricter than the exit code: under "-v error" the tools print only errors, so any text on stderr
// counts as failure even after a successful exit. Truncated output is refused too, since a cut
// report could not be relied on.
MvdanceResult<std::string> run_mvdance_result_probe(const ResultToolCommand& command,
                                                    std::chrono::milliseconds deadline) {
    auto run = run_mvdance_media_tool(command.program.string(), command.args, deadline);
    if (!run || !run->success() || run->stdout_truncated || run->stderr_truncated || !run->stderr_bytes.empty())
        return probe_failed();
    return std::move(run->stdout_bytes);
}

// The poster path must not exist yet, as "-n" keeps ffmpeg from overwriting. The deadline applies
// to each tool separately, so both together may take about twice as long. Nothing here deletes a
// poster that was written and then refused; that is left to the caller.
MvdanceResult<MvdanceResultProbe> probe_mvdance_result_and_poster(const shell::AppHandle& app,
                                                                  const std::filesystem::path& video,
                                                                  const std::filesystem::path& poster,
                                                                  std::chrono::milliseconds deadline) {
    auto ffprobe = tools::resolve_media_tool_binary(app, "ffprobe");
    auto ffmpeg = tools::resolve_media_tool_binary(app, "ffmpeg");
    if (!ffprobe || !ffmpeg) return probe_failed();

    ASSIGN_OR_RETURN(
        const std::string report,
        run_mvdance_result_probe(
            {*ffprobe,
             {"-v", "error", "-protocol_whitelist", "file", "-select_streams", "v:0", "-show_entries",
              "stream=codec_type,width,height:format=duration,format_name", "-of", "json", video.string()}},
            deadline));
    // Parsed before ffmpeg starts, so a refused video never leads to a poster. The frame made next
    // is 512 wide with an even height in proportion: 1920x1080 becomes 512x288.
    ASSIGN_OR_RETURN(const MvdanceResultProbe probe, parse_mvdance_result_probe(report));

    // "-update 1": the image2 muxer then writes exactly this file instead of
    // reading "%d" patterns in its name (a storage root under "100%d").
    RETURN_IF_ERROR(run_mvdance_result_probe(
        {*ffmpeg,
         {"-v", "error", "-nostdin", "-n", "-protocol_whitelist", "file", "-i", video.string(), "-map", "0:v:0",
          "-frames:v", "1", "-vf", "scale=512:-2", "-f", "image2", "-update", "1", poster.string()}},
        deadline));
    RETURN_IF_ERROR(check_poster(poster));
    // The size returned is that of the video stream, not of the scaled poster.
    return probe;
}

}  // namespace quorvane::video::mvdance
