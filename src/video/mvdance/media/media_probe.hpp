#pragma once
// What a reference file really is. The page's declared name and type are
// never trusted: images are read by their header, audio and video by
// ffprobe, and the answer is one canonical format (extension token and MIME
// type) that the declared name and type are then checked against.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "process/runner.hpp"
#include "video/mvdance/mvdance_error.hpp"
#include "video/mvdance/payload_records.hpp"

namespace quorvane::shell {
class AppHandle;
}

namespace quorvane::video::mvdance {

struct ProbedMediaFormat {
    std::string_view extension;  // "png", "jpg", "mp3", "mov", ...
    std::string_view mime_type;
    friend bool operator==(const ProbedMediaFormat&, const ProbedMediaFormat&) = default;
};

inline constexpr std::string_view kInvalidMediaFormatMessage =
    "Use a valid image, audio or video encoding supported by the selected model.";
inline constexpr std::chrono::milliseconds kMvdanceProbeDeadline{30'000};
// Largest output kept from either of ffprobe's pipes; one byte more fails.
inline constexpr std::size_t kMvdanceProbeOutputCap = 65'536;

MvdanceError mvdance_invalid_media_format_error();

// Runs one media tool the way every probe does: standard input null, each
// output capped at 64 KiB (the child killed past it), the deadline, and a
// kill at process shutdown. An error only when the child cannot start.
base::Result<process::RunResult> run_mvdance_media_tool(std::string program, std::vector<std::string> args,
                                                        std::chrono::milliseconds deadline);

// Runs ffprobe (audio, video) or the image check (image) on a file the core
// made. `deadline` is the whole run's limit from the child's start.
MvdanceResult<ProbedMediaFormat> probe_mvdance_media_file(const shell::AppHandle& app,
                                                          const std::filesystem::path& path, MvdanceMediaKind kind,
                                                          bool mp3_only,
                                                          std::chrono::milliseconds deadline = kMvdanceProbeDeadline);

// The format that ffprobe's JSON answer names for `kind` (audio or video).
MvdanceResult<ProbedMediaFormat> classify_mvdance_probe_output(std::string_view output, MvdanceMediaKind kind,
                                                               bool mp3_only);

// Whether the leading bytes of a Matroska-family file name the "webm" DocType.
bool is_mvdance_webm_header(std::span<const std::uint8_t> bytes);
// The same over the first 4,096 bytes of a file; "invalid_media_format" when
// it cannot be read.
MvdanceResult<bool> is_mvdance_webm_file(const std::filesystem::path& path);

// PNG, JPEG, WebP or BMP by the leading bytes (then the name's extension),
// with a header that reads.
MvdanceResult<ProbedMediaFormat> identify_mvdance_image_format(const std::filesystem::path& path);

// The declared file name and MIME type against the probed format;
// "media_metadata_mismatch" when either disagrees.
MvdanceResult<void> check_mvdance_media_metadata(const ProbedMediaFormat& probed,
                                                 const std::optional<std::string>& file_name,
                                                 const std::optional<std::string>& mime_type);

}  // namespace quorvane::video::mvdance
