#pragma once
// Proof that a downloaded result is a usable MP4 video, and its poster frame.
// ffprobe reads the size and duration, ffmpeg writes the first frame 512
// pixels wide as PNG; both run through the one child-process runner with
// capped outputs and a deadline. Every failure is "video_probe_failed": what
// the tools print never reaches the user.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "video/mvdance/mvdance_error.hpp"

namespace quorvane::shell {
class AppHandle;
}

namespace quorvane::video::mvdance {

struct MvdanceResultProbe {
    double duration = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

inline constexpr std::chrono::milliseconds kResultToolDeadline{30'000};

// ffprobe's JSON report of the first video stream and the format.
MvdanceResult<MvdanceResultProbe> parse_mvdance_result_probe(std::string_view output);
// True when one comma-separated item is exactly "mp4".
bool probe_format_lists_mp4(std::string_view format_name);

struct ResultToolCommand {
    std::filesystem::path program;
    std::vector<std::string> args;
};
// The child's standard output; a start failure, a time-out, an output above
// the cap, an exit code other than 0 or any byte on standard error fails.
MvdanceResult<std::string> run_mvdance_result_probe(const ResultToolCommand& command,
                                                    std::chrono::milliseconds deadline = kResultToolDeadline);

// The whole check of a downloaded video: both tools found before either runs,
// the report read, the poster written to `poster` (which must not exist),
// decoded once and synced.
MvdanceResult<MvdanceResultProbe> probe_mvdance_result_and_poster(
    const shell::AppHandle& app, const std::filesystem::path& video, const std::filesystem::path& poster,
    std::chrono::milliseconds deadline = kResultToolDeadline);

}  // namespace quorvane::video::mvdance
