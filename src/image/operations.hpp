#pragma once
// The work of the image commands that cut, draw, tag and copy images; each
// takes the page's source text and stores what it makes through `persist`.
#include "image/media_sink.hpp"
#include "image/records.hpp"
#include "image/split.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::image {

std::expected<std::string, std::string> crop_image_source(const CropImageSourcePayload& payload,
                                                          const PersistMedia& persist);
std::expected<std::vector<std::string>, std::string> split_image_source(std::string_view source,
                                                                        const SplitRequest& request,
                                                                        const PersistMedia& persist);
// Frames read with decode_image_source, text with the process's overlay font.
std::expected<MergedStoryboardImage, std::string> merge_storyboard_images_from_sources(
    const MergeStoryboardImagesPayload& payload, const PersistMedia& persist);
std::expected<std::string, std::string> embed_storyboard_image_metadata(std::string_view source,
                                                                        const StoryboardImageMetadata& metadata,
                                                                        const PersistMedia& persist);
std::expected<std::optional<StoryboardImageMetadata>, std::string> read_storyboard_image_metadata(
    std::string_view source);

}  // namespace quorvane::image
