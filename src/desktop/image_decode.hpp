#pragma once
// PNG and JPEG decoding for the shell's image resources (window and tray
// icons), kept inside the shell layer. Sizes are checked from the header
// before any pixel is decoded.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>

#include "base/result.hpp"
#include "desktop/resources.hpp"
#include "file/regular_file_read.hpp"

namespace quorvane::desktop {

inline constexpr std::size_t kMaxImageBytes = 64 * 1024 * 1024;
inline constexpr std::uint32_t kMaxImageSide = 16'384;

// Decodes PNG or JPEG bytes to RGBA, within the core's decoding budget: it
// waits while others hold it, and an image that could never fit is refused
// with its size and the budget named. The image holds its pixels' share.
[[nodiscard]] base::Result<ImageResource> decode_image(std::span<const std::uint8_t> bytes);
// Reads at most kMaxImageBytes of a file already open (from its read
// position) and decodes it; `name` is what errors call it.
[[nodiscard]] base::Result<ImageResource> decode_image_file(const file::RegularFile& file,
                                                            const std::filesystem::path& name);

}  // namespace quorvane::desktop
