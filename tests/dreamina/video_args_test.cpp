/*
 * Checks how a video request becomes a command line for the Dreamina CLI. The first step picks a
 * mode from the number of reference images, videos and audios and a requested mode, or gives an
 * error text. The second turns the payload, the chosen mode and the file paths into an argument
 * list, fitting or dropping options according to mode and model. The tests call the two steps
 * separately and start no process, so the argument tests name their mode directly.
 */
#include "dreamina/generation/video_args.hpp"

#include <gtest/gtest.h>

namespace quorvane::dreamina {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

// Counts are looked at before the requested mode. Without references the result is text2video even
// if firstlastframe was asked for, and a video or audio reference leads to multimodal2video or an
// error. The requested mode matters when there are just images.
TEST(DreaminaVideoMode, Choice) {
    struct Case {
        std::size_t images, videos, audios;
        std::optional<std::string> mode;
        std::string expected;
    };
    const std::string too_many = "Dreamina multimodal2video currently supports at most 3 reference videos.";
    const std::string audio_only =
        "Dreamina video currently requires at least one reference image or video when audio references are "
        "connected.";
    // Three videos pass and four are refused. Audio alone is an error, but one image beside it is
    // enough. The mode name is trimmed and compared without case, as " FirstLastFrame " shows.
    // With no known mode, one image gives image2video and two give multiframe2video.
    const Case cases[] = {
        {0, 0, 0, std::nullopt, "text2video"},
        {0, 0, 0, "firstlastframe", "text2video"},
        {2, 4, 1, std::nullopt, too_many},
        {0, 3, 0, std::nullopt, "multimodal2video"},
        {0, 0, 1, std::nullopt, audio_only},
        {1, 0, 1, "firstlastframe", "multimodal2video"},
        {2, 0, 0, " FirstLastFrame ", "frames2video"},
        {1, 0, 0, "Subject", "multimodal2video"},
        {1, 0, 0, "allaround", "multimodal2video"},
        {1, 0, 0, "other", "image2video"},
        {2, 0, 0, std::nullopt, "multiframe2video"},
    };
    for (const Case& c : cases) {
        auto mode = resolve_dreamina_video_mode(c.images, c.videos, c.audios, c.mode);
        // Success and failure share one expected text: the mode name if there is one, otherwise
        // the error message.
        EXPECT_EQ(mode ? *mode : mode.error(), c.expected) << c.images << c.videos << c.audios;
    }
}

// At most one decimal is written, and whole numbers lose theirs. 0.25 is exact in binary and so a
// true tie; it must go up to 0.3, where rounding ties to even would give 0.2.
TEST(DreaminaVideoArgs, TransitionDurationText) {
    EXPECT_EQ(format_transition_duration(3.0), "3");
    EXPECT_EQ(format_transition_duration(2.5), "2.5");
    EXPECT_EQ(format_transition_duration(0.25), "0.3");
    EXPECT_EQ(format_transition_duration(0.66), "0.7");
    EXPECT_EQ(format_transition_duration(8.0), "8");
}

// The full list is compared, so the order of the flags counts as well as their values. For
// text2video, 2 seconds are raised to 4 and 20 lowered to 15, the ratio 3:2 is left out, and the
// fast model loses 1080p.
TEST(DreaminaVideoArgs, GoldenLists) {
    struct Case {
        const char* name;
        std::string mode;
        std::size_t images, videos, audios;
        // An absent duration leaves the flag out in the single-clip modes, whereas multiframe with
        // five images falls back to 3 seconds for each transition.
        std::optional<std::uint32_t> duration;
        // These are requests, not guarantees. An image2video call without a model drops duration
        // and resolution; with 3.0pro, 20 seconds become 10 and 720p becomes 1080p. Text2video
        // drops the model 3.0 but keeps 720p.
        std::optional<std::string> resolution, model, ratio;
        Args expected;
    };
    // In frames2video a single image serves as both first and last frame. Two multiframe images
    // take one prompt and one duration, here cut from 30 to 8; five images have four transitions,
    // so the prompt and the duration are given four times.
    const std::vector<Case> cases = {
        {"text2video limits and 1080p",
         "text2video",
         0,
         0,
         0,
         2,
         "1080P",
         "Seedance2.0_VIP",
         " 16:9 ",
         {"text2video", "--prompt", "p", "--duration", "4", "--ratio", "16:9", "--video_resolution", "1080p",
          "--model_version", "seedance2.0_vip", "--poll", "0"}},
        {"text2video fast model drops 1080p",
         "text2video",
         0,
         0,
         0,
         20,
         "1080p",
         "seedance2.0fast",
         "3:2",
         {"text2video", "--prompt", "p", "--duration", "15", "--model_version", "seedance2.0fast", "--poll", "0"}},
        {"text2video model outside table A",
         "text2video",
         0,
         0,
         0,
         std::nullopt,
         "720p",
         "3.0",
         std::nullopt,
         {"text2video", "--prompt", "p", "--video_resolution", "720p", "--poll", "0"}},
        {"multimodal paths",
         "multimodal2video",
         1,
         2,
         1,
         std::nullopt,
         std::nullopt,
         std::nullopt,
         std::nullopt,
         {"multimodal2video", "--image", "/i1", "--video", "/v1", "--video", "/v2", "--audio", "/a1", "--prompt", "p",
          "--poll", "0"}},
        {"image2video without model",
         "image2video",
         1,
         0,
         0,
         5,
         "1080p",
         std::nullopt,
         "16:9",
         {"image2video", "--image", "/i1", "--prompt", "p", "--poll", "0"}},
        {"image2video 3.0pro",
         "image2video",
         1,
         0,
         0,
         20,
         "720p",
         "3.0pro",
         std::nullopt,
         {"image2video", "--image", "/i1", "--prompt", "p", "--model_version", "3.0pro", "--duration", "10",
          "--video_resolution", "1080p", "--poll", "0"}},
        {"image2video 3.5pro",
         "image2video",
         1,
         0,
         0,
         2,
         "1080p",
         "3.5pro",
         std::nullopt,
         {"image2video", "--image", "/i1", "--prompt", "p", "--model_version", "3.5pro", "--duration", "4",
          "--video_resolution", "1080p", "--poll", "0"}},
        {"frames2video no model",
         "frames2video",
         2,
         0,
         0,
         20,
         "1080p",
         std::nullopt,
         "16:9",
         {"frames2video", "--first", "/i1", "--last", "/i2", "--prompt", "p", "--duration", "15", "--poll", "0"}},
        {"frames2video one image",
         "frames2video",
         1,
         0,
         0,
         std::nullopt,
         "720p",
         "3.0",
         std::nullopt,
         {"frames2video", "--first", "/i1", "--last", "/i1", "--prompt", "p", "--model_version", "3.0",
          "--video_resolution", "720p", "--poll", "0"}},
        {"multiframe two images",
         "multiframe2video",
         2,
         0,
         0,
         30,
         "720p",
         "3.0",
         "1:1",
         {"multiframe2video", "--images", "/i1", "--images", "/i2", "--prompt", "p", "--duration", "8", "--poll", "0"}},
        {"multiframe five images",
         "multiframe2video",
         5,
         0,
         0,
         std::nullopt,
         std::nullopt,
         std::nullopt,
         std::nullopt,
         {"multiframe2video",
          "--images",
          "/i1",
          "--images",
          "/i2",
          "--images",
          "/i3",
          "--images",
          "/i4",
          "--images",
          "/i5",
          "--transition-prompt",
          "p",
          "--transition-prompt",
          "p",
          "--transition-prompt",
          "p",
          "--transition-prompt",
          "p",
          "--transition-duration",
          "3",
          "--transition-duration",
          "3",
          "--transition-duration",
          "3",
          "--transition-duration",
          "3",
          "--poll",
          "0"}},
    };
    for (const Case& c : cases) {
        GenerateJimengDreaminaVideosPayload payload;
        // The blanks around the prompt must be gone in the result, since the expected lists hold a
        // bare p.
        payload.prompt = " p ";
        payload.duration_seconds = c.duration;
        payload.video_resolution = c.resolution;
        payload.model_version = c.model;
        payload.aspect_ratio = c.ratio;
        // Numbers the paths from 1, so that two images become /i1 and /i2. The files need not
        // exist, as the builder just writes their names.
        auto paths = [](const char* prefix, std::size_t n) {
            std::vector<fs::path> out;
            for (std::size_t i = 1; i <= n; ++i) out.emplace_back(std::string(prefix) + std::to_string(i));
            return out;
        };
        EXPECT_EQ(build_dreamina_video_args(payload, c.mode, paths("/i", c.images), paths("/v", c.videos),
                                            paths("/a", c.audios)),
                  c.expected)
            << c.name;
    }
}

// Five images make four transitions that share the total: 10 / 4 gives 2.5. For a total of 1 the
// share of 0.25 is raised to 0.5, and for 100 the share of 25 is cut to 8.
TEST(DreaminaVideoArgs, MultiframeDurationsPerTransition) {
    struct Case {
        std::optional<std::uint32_t> total;
        const char* each;
    };
    for (const Case c : {Case{10, "2.5"}, Case{1, "0.5"}, Case{100, "8"}}) {
        GenerateJimengDreaminaVideosPayload payload;
        payload.prompt = "p";
        payload.duration_seconds = c.total;
        const std::vector<fs::path> images{"/1", "/2", "/3", "/4", "/5"};
        const Args args = build_dreamina_video_args(payload, "multiframe2video", images, {}, {});
        // The list ends with the last duration, --poll and 0, so the third entry from the end is
        // that duration.
        EXPECT_EQ(args[args.size() - 3], c.each);
    }
}

}  // namespace
}  // namespace quorvane::dreamina
