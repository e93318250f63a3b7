/*
 * Builds tiny media files on demand with ffmpeg's synthetic sources, so no binary fixtures have to
 * be stored. A request first looks in a process-wide map; on a miss it runs ffmpeg into one shared
 * temporary folder and records the path. Both the map and the folder outlive single tests, so
 * callers should copy a sample before changing it.
 */
#include "media_files.hpp"

#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "process/runner.hpp"
#include "support/temp_dir.hpp"

namespace quorvane::video::mvdance::test_util {
namespace {

struct Recipe {
    const char* name;
    std::vector<std::string> args;  // between the inputs and the output
};

// Puts the common options before the caller's arguments: errors only, and overwrite without
// asking. Standard input is null so ffmpeg cannot wait for a key. A run that never started and one
// that exited with failure both throw, so no caller goes on with a missing file.
void ffmpeg(std::vector<std::string> args) {
    process::RunOptions options;
    options.program = "ffmpeg";
    options.args = {"-v", "error", "-y"};
    options.args.insert(options.args.end(), args.begin(), args.end());
    options.stdin_null = true;
    auto run = process::run(options);
    if (!run || !run->success()) throw std::runtime_error("ffmpeg failed: " + (run ? run->stderr_bytes : run.error()));
}

// Made before any test changes TMPDIR, removed when the binary ends.
test::TempDir samples_folder("quorvane-media");

}  // namespace

const std::filesystem::path& media_sample(MediaSample sample) {
    static std::mutex mutex;
    // A std::map keeps its nodes in place, so references handed out earlier stay valid when later
    // samples are added.
    static std::map<MediaSample, std::filesystem::path> made;
    // Held while ffmpeg runs too, so two threads asking for the same sample cannot write one file
    // at once.
    std::lock_guard lock(mutex);
    if (auto it = made.find(sample); it != made.end()) return it->second;
    const auto& dir = samples_folder.path();
    const std::string cover = (dir / "cover.png").string();
    const auto out = [&](const char* name) { return (dir / name).string(); };
    const std::vector<std::string> tone = {"-f", "lavfi", "-i", "sine=frequency=440:duration=0.5"};
    const std::vector<std::string> picture = {"-f", "lavfi", "-i", "testsrc=size=64x48:rate=10:duration=0.5"};
    // Takes the first list by value and appends to that copy, which leaves tone and picture
    // unchanged. Inputs must come first, since ffmpeg applies options to the next file named.
    const auto join = [](std::vector<std::string> a, const std::vector<std::string>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    std::filesystem::path path;
    switch (sample) {
        case MediaSample::Png:
            ffmpeg({"-f", "lavfi", "-i", "color=red:size=16x8", "-frames:v", "1", out("shot.png")});
            path = dir / "shot.png";
            break;
        case MediaSample::Jpeg:
            ffmpeg({"-f", "lavfi", "-i", "color=blue:size=16x8", "-frames:v", "1", out("shot.jpg")});
            path = dir / "shot.jpg";
            break;
        case MediaSample::Gif:
            ffmpeg({"-f", "lavfi", "-i", "color=blue:size=16x8", "-frames:v", "1", out("shot.gif")});
            path = dir / "shot.gif";
            break;
        case MediaSample::Mp3WithCover:
            // The cover has to exist before the next run, which reads it as input 1 beside the
            // tone as input 0.
            ffmpeg({"-f", "lavfi", "-i", "color=green:size=16x16", "-frames:v", "1", cover});
            ffmpeg(join(tone, {"-i", cover, "-map", "0", "-map", "1", "-c:a", "libmp3lame", "-c:v", "png",
                               "-disposition:v", "attached_pic", "-id3v2_version", "3", out("song.mp3")}));
            path = dir / "song.mp3";
            break;
        case MediaSample::M4a:
            ffmpeg(join(tone, {"-c:a", "aac", out("voice.m4a")}));
            path = dir / "voice.m4a";
            break;
        case MediaSample::Wav:
            ffmpeg(join(tone, {out("voice.wav")}));
            path = dir / "voice.wav";
            break;
        case MediaSample::Mp4:
            // Picture and tone both go in, so this clip has a video and an audio stream, unlike
            // the other short clips.
            ffmpeg(join(join(picture, tone), {"-c:v", "mpeg4", "-c:a", "aac", "-shortest", out("clip.mp4")}));
            path = dir / "clip.mp4";
            break;
        case MediaSample::Mov:
            ffmpeg(join(picture, {"-c:v", "mpeg4", out("clip.mov")}));
            path = dir / "clip.mov";
            break;
        case MediaSample::Webm:
            ffmpeg(join(picture, {"-c:v", "libvpx", "-b:v", "100k", out("clip.webm")}));
            path = dir / "clip.webm";
            break;
        case MediaSample::ResultMp4:
            ffmpeg({"-f", "lavfi", "-i", "testsrc=size=1280x720:rate=10:duration=2", "-c:v", "mpeg4", "-q:v", "10",
                    out("result.mp4")});
            path = dir / "result.mp4";
            break;
        case MediaSample::Mkv:
            ffmpeg(join(picture, {"-c:v", "mpeg4", out("clip.mkv")}));
            path = dir / "clip.mkv";
            break;
    }
    // Reached only when ffmpeg did not throw, so a failed sample is not recorded and the next call
    // tries again.
    return made.emplace(sample, path).first->second;
}

}  // namespace quorvane::video::mvdance::test_util
