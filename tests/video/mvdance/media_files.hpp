#pragma once
// Small media files made by Debian's ffmpeg for the reference-media tests,
// made once per test binary and copied where a test needs them.
#include <filesystem>
#include <string_view>

namespace quorvane::video::mvdance::test_util {

enum class MediaSample { Png, Jpeg, Gif, Mp3WithCover, M4a, Mp4, Mov, Webm, Mkv, Wav, ResultMp4 };
// ResultMp4: 1280x720, 2 s, the shape of a finished video from the service.

// The path of the sample (made on first use in a folder of its own).
const std::filesystem::path& media_sample(MediaSample sample);

}  // namespace quorvane::video::mvdance::test_util
