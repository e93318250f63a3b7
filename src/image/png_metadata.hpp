#pragma once
// The storyboard layout carried inside a PNG file: one iTXt chunk, keyword
// "NimbrellaMetadata", ahead of the image data.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "image/image.hpp"
#include "image/records.hpp"

namespace quorvane::image {

inline constexpr std::string_view kStoryboardMetadataKeyword = "NimbrellaMetadata";
// Compressed text chunks may not inflate beyond this.
inline constexpr std::size_t kMaxInflatedTextBytes = 8u << 20;

// A new PNG: IHDR (8-bit RGBA), the iTXt chunk, IDAT..., IEND.
[[nodiscard]] base::Result<std::vector<std::uint8_t>> encode_png_with_storyboard_metadata(
    const Image& image, const StoryboardImageMetadata& metadata);

// Looks only at chunks before the first IDAT: tEXt first, then iTXt, then
// zTXt, each in file order; the first with the exact keyword decides.
[[nodiscard]] base::Result<std::optional<StoryboardImageMetadata>> read_png_storyboard_metadata(
    std::span<const std::uint8_t> bytes);
// The same read of an open file, by its position-free reads: only the text
// chunks are held, the rest is read in pieces for its checks. A failed read
// starts with `read_failure`.
[[nodiscard]] base::Result<std::optional<StoryboardImageMetadata>> read_png_storyboard_metadata_file(
    int descriptor, std::string_view read_failure);

}  // namespace quorvane::image
