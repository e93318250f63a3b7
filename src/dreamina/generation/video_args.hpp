/*
 * Describes a video request and the steps that turn it into one command line of the tool. The
 * counts of the staged references and the requested mode go to resolve_dreamina_video_mode, and
 * its answer goes with the payload and the staged paths to build_dreamina_video_args. The
 * payload's reference lists are not those paths: the submitting code first stages each list as
 * files and hands the results over as separate spans.
 */
#pragma once
// The video subcommand a request's references call for, and its arguments.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "dreamina/generation/references.hpp"

namespace quorvane::dreamina {

struct GenerateJimengDreaminaVideosPayload {
    std::string prompt;
    // Keys both the stored submit id and the mark left when a submission's outcome stayed unknown.
    std::optional<std::string> tracking_id;
    std::optional<std::string> reference_mode;
    std::optional<std::string> aspect_ratio;
    std::optional<std::uint32_t> duration_seconds;
    std::optional<std::string> video_resolution;
    std::optional<std::string> model_version;
    // For all three lists the submit step treats an absent list like an empty one.
    std::optional<std::vector<DreaminaReferenceAssetPayload>> reference_images;
    std::optional<std::vector<DreaminaReferenceAssetPayload>> reference_videos;
    std::optional<std::vector<DreaminaReferenceAssetPayload>> reference_audios;
    // Limits the polling in generate_jimeng_dreamina_videos, counted from the end of the
    // submission; absent means kDreaminaVideoWaitDefault.
    std::optional<std::uint64_t> timeout_ms;
};

// "text2video", "image2video", "frames2video", "multiframe2video" or
// "multimodal2video".
[[nodiscard]] base::Result<std::string> resolve_dreamina_video_mode(std::size_t images, std::size_t videos,
                                                                    std::size_t audios,
                                                                    const std::optional<std::string>& reference_mode);
std::optional<std::string> dreamina_video_resolution_flag(const std::optional<std::string>& resolution,
                                                          const std::optional<std::string>& model);
// 3 -> "3", 2.5 -> "2.5": one decimal, rounded half away from zero.
std::string format_transition_duration(double seconds);
std::vector<std::string> build_dreamina_video_args(const GenerateJimengDreaminaVideosPayload& payload,
                                                   std::string_view mode, std::span<const std::filesystem::path> images,
                                                   std::span<const std::filesystem::path> videos,
                                                   std::span<const std::filesystem::path> audios);

}  // namespace quorvane::dreamina
