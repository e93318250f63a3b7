#pragma once
// The work of the image commands that cut, draw, tag and copy images; each
// takes the page's source text and stores what it makes through `persist`.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "image/media_sink.hpp"
#include "image/records.hpp"
#include "image/split.hpp"

namespace quorvane::image {

[[nodiscard]] base::Result<std::string> crop_image_source(const CropImageSourcePayload& payload,
                                                          const PersistMedia& persist);
[[nodiscard]] base::Result<std::vector<std::string>> split_image_source(std::string_view source,
                                                                        const SplitRequest& request,
                                                                        const PersistMedia& persist);
// Frames read with decode_image_source, text with the process's overlay font.
[[nodiscard]] base::Result<MergedStoryboardImage> merge_storyboard_images_from_sources(
    const MergeStoryboardImagesPayload& payload, const PersistMedia& persist);
[[nodiscard]] base::Result<std::string> embed_storyboard_image_metadata(std::string_view source,
                                                                        const StoryboardImageMetadata& metadata,
                                                                        const PersistMedia& persist);
[[nodiscard]] base::Result<std::optional<StoryboardImageMetadata>> read_storyboard_image_metadata(
    std::string_view source);

}  // namespace quorvane::image
