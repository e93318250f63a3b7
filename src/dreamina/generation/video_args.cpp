/*
 * Chooses the tool's video command from the number and kind of references, then builds its
 * argument list. resolve_dreamina_video_mode gives the mode name, and build_dreamina_video_args
 * uses that name both as the first argument and to pick the flags that follow. The modes differ in
 * which models, durations and resolutions they take, so each branch has its own table and limits.
 * Values outside a table are left out, and durations are clamped into range rather than refused.
 */
#include "dreamina/generation/video_args.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "base/text.hpp"
#include "dreamina/generation/submission.hpp"
#include "dreamina/run/runner.hpp"

namespace quorvane::dreamina {
namespace {

namespace fs = std::filesystem;
using Table = std::span<const std::string_view>;

// Ratios are sent only by text2video and multimodal2video; the other modes ignore the request's
// aspect ratio.
constexpr std::array<std::string_view, 6> kVideoRatios{"1:1", "3:4", "16:9", "4:3", "9:16", "21:9"};
constexpr std::array<std::string_view, 2> kVideoResolutions{"720p", "1080p"};
// Models for text2video and multimodal2video.
constexpr std::array<std::string_view, 4> kModelsA{"seedance2.0", "seedance2.0fast", "seedance2.0_vip",
                                                   "seedance2.0fast_vip"};
// Models for frames2video.
constexpr std::array<std::string_view, 6> kModelsB{
    "3.0", "3.5pro", "seedance2.0", "seedance2.0fast", "seedance2.0_vip", "seedance2.0fast_vip"};
// Models for image2video, the one mode that takes "3.0fast" and "3.0pro".
constexpr std::array<std::string_view, 8> kModelsC{
    "3.0", "3.0fast", "3.0pro", "3.5pro", "seedance2.0", "seedance2.0fast", "seedance2.0_vip", "seedance2.0fast_vip"};
// The model versions that may receive 1080p.
constexpr std::array<std::string_view, 5> kFullHdModels{"3.0", "3.0fast", "3.5pro", "seedance2.0", "seedance2.0_vip"};

// Whole seconds, both ends included.
struct DurationRange {
    std::uint32_t low;
    std::uint32_t high;
};

// Model names not listed here fall to 4 to 15 seconds, which covers the four seedance versions. A
// new model with other limits needs its own line.
DurationRange model_range(std::string_view model) {
    if (model == "3.0" || model == "3.0fast" || model == "3.0pro") return {3, 10};
    if (model == "3.5pro") return {4, 12};
    return {4, 15};
}

bool one_of(std::string_view value, Table table) {
    return std::ranges::find(table, value) != table.end();
}

void add(std::vector<std::string>& args, std::string_view flag, std::string value) {
    args.emplace_back(flag);
    args.push_back(std::move(value));
}

void add_paths(std::vector<std::string>& args, std::string_view flag, std::span<const fs::path> paths) {
    for (const fs::path& path : paths) add(args, flag, to_forward_slash_path(path));
}

// No duration means no flag. Otherwise the value is pulled to the nearest end: 20 seconds with the
// range {3, 10} is sent as 10.
void add_duration(std::vector<std::string>& args, std::optional<std::uint32_t> duration, DurationRange range) {
    if (duration) add(args, "--duration", std::to_string(std::clamp(*duration, range.low, range.high)));
}

// "--prompt" onwards for text2video and multimodal2video.
void add_text_options(std::vector<std::string>& args, const GenerateJimengDreaminaVideosPayload& payload,
                      const std::string& prompt) {
    const auto ratio = match_allowed_cli_value(payload.aspect_ratio, kVideoRatios);
    const auto resolution = match_allowed_cli_value(payload.video_resolution, kVideoResolutions);
    const auto model = match_allowed_cli_value(payload.model_version, kModelsA);
    add(args, "--prompt", prompt);
    // The fixed range equals what model_range gives for each entry of kModelsA, so it holds with
    // or without a model.
    add_duration(args, payload.duration_seconds, {4, 15});
    if (ratio) add(args, "--ratio", *ratio);
    // The helper compares exact spelling, so both values must already have been through
    // match_allowed_cli_value.
    if (auto flag = dreamina_video_resolution_flag(resolution, model)) add(args, "--video_resolution", *flag);
    if (model) add(args, "--model_version", *model);
}

}  // namespace

// Videos decide first, then audio, and reference_mode counts only when there are images and
// nothing else. Two images with no mode give multiframe2video; the same two with "firstLastFrame"
// give frames2video. Adding one audio file turns either into multimodal2video.
base::Result<std::string> resolve_dreamina_video_mode(std::size_t images, std::size_t videos, std::size_t audios,
                                                      const std::optional<std::string>& reference_mode) {
    if (videos > 0) {
        if (videos > 3) {
            return std::unexpected(
                std::string("Dreamina multimodal2video currently supports at most 3 reference videos."));
        }
        return std::string("multimodal2video");
    }
    // No videos from here on. Audio cannot stand alone, so without an image it is an error rather
    // than a fall back to text2video.
    if (images == 0) {
        if (audios > 0) {
            return std::unexpected(std::string(
                "Dreamina video currently requires at least one reference image or video when audio references are "
                "connected."));
        }
        return std::string("text2video");
    }
    if (audios > 0) return std::string("multimodal2video");
    const std::string mode = base::ascii_lower(base::trim_unicode_white_space(reference_mode.value_or("")));
    if (mode == "subject" || mode == "allaround") return std::string("multimodal2video");
    if (mode == "firstlastframe") return std::string("frames2video");
    // An unknown or missing mode is not an error: the number of images decides.
    return std::string(images == 1 ? "image2video" : "multiframe2video");
}

// 720p goes with any model or none. 1080p needs a named model that takes it, so 1080p without a
// model gives no flag.
std::optional<std::string> dreamina_video_resolution_flag(const std::optional<std::string>& resolution,
                                                          const std::optional<std::string>& model) {
    if (!resolution) return std::nullopt;
    if (*resolution == "720p") return resolution;
    if (model && (*model == "seedance2.0" || *model == "seedance2.0_vip")) return resolution;
    return std::nullopt;
}

// Prints at most one decimal and drops a zero one: 3.0 gives "3", and 3.25 becomes 33 tenths and
// gives "3.3". Expects a value that is not negative, since the sign would end up in both parts;
// the caller clamps to at least 0.5.
std::string format_transition_duration(double seconds) {
    const double tenths = std::round(seconds * 10.0);  // halves away from zero
    const auto whole = static_cast<long long>(tenths);
    if (whole % 10 == 0) return std::to_string(whole / 10);
    return std::to_string(whole / 10) + "." + std::to_string(whole % 10);
}

std::vector<std::string> build_dreamina_video_args(const GenerateJimengDreaminaVideosPayload& payload,
                                                   std::string_view mode, std::span<const fs::path> images,
                                                   std::span<const fs::path> videos, std::span<const fs::path> audios) {
    const std::string prompt = base::trimmed_copy(payload.prompt);
    std::vector<std::string> args{std::string(mode)};
    if (mode == "text2video") {
        add_text_options(args, payload, prompt);
    } else if (mode == "multimodal2video") {
        add_paths(args, "--image", images);
        add_paths(args, "--video", videos);
        add_paths(args, "--audio", audios);
        add_text_options(args, payload, prompt);
    } else if (mode == "image2video") {
        // Sends only the first image. The min keeps first() within the span when there are no
        // images.
        add_paths(args, "--image", images.first(std::min<std::size_t>(images.size(), 1)));
        add(args, "--prompt", prompt);
        const auto resolution = match_allowed_cli_value(payload.video_resolution, kVideoResolutions);
        // Duration and resolution depend on the model here, so without a known model neither is
        // sent, even if the request has them.
        if (auto model = match_allowed_cli_value(payload.model_version, kModelsC)) {
            add(args, "--model_version", *model);
            add_duration(args, payload.duration_seconds, model_range(*model));
            // 1080p is sent for this model whatever the request asks, even 720p or nothing, which
            // is why kFullHdModels does not list it.
            if (*model == "3.0pro") {
                add(args, "--video_resolution", "1080p");
            } else if (resolution == "720p" || (resolution == "1080p" && one_of(*model, kFullHdModels))) {
                add(args, "--video_resolution", *resolution);
            }
        }
    } else if (mode == "frames2video") {
        // With a single image, front and back are the same file, which is then sent as both first
        // and last frame.
        if (!images.empty()) {
            add(args, "--first", to_forward_slash_path(images.front()));
            add(args, "--last", to_forward_slash_path(images.back()));
        }
        add(args, "--prompt", prompt);
        const auto resolution = match_allowed_cli_value(payload.video_resolution, kVideoResolutions);
        const auto model = match_allowed_cli_value(payload.model_version, kModelsB);
        if (model) add(args, "--model_version", *model);
        // Without a model the tool's default, seedance2.0fast, sets the limits.
        const std::string effective = model.value_or("seedance2.0fast");
        add_duration(args, payload.duration_seconds, model_range(effective));
        if (resolution == "720p" || (resolution == "1080p" && one_of(effective, kFullHdModels))) {
            add(args, "--video_resolution", *resolution);
        }
    } else {
        add_paths(args, "--images", images);
        // Up to two images make at most one transition, so one prompt and one whole-second
        // duration are enough.
        if (images.size() <= 2) {
            add(args, "--prompt", prompt);
            add_duration(args, payload.duration_seconds, {2, 8});
        } else {
            // N images have N - 1 transitions, and the total time is shared evenly among them.
            // Four images and 10 seconds give 10 / 3, sent as "3.3" three times. Without a
            // duration each transition gets 3 seconds.
            const std::size_t transitions = images.size() - 1;
            const double total = payload.duration_seconds ? static_cast<double>(*payload.duration_seconds)
                                                          : std::max(3.0 * static_cast<double>(transitions), 2.0);
            // The clamp applies to each transition, not to the total: 30 seconds over three
            // transitions would be 10 each and is sent as 8.
            const std::string each =
                format_transition_duration(std::clamp(total / static_cast<double>(transitions), 0.5, 8.0));
            // Prompts and durations are each repeated once per transition, so both flags occur
            // equally often.
            for (std::size_t i = 0; i < transitions; ++i) add(args, "--transition-prompt", prompt);
            for (std::size_t i = 0; i < transitions; ++i) add(args, "--transition-duration", each);
        }
    }
    args.emplace_back("--poll");
    args.emplace_back("0");
    return args;
}

}  // namespace quorvane::dreamina
