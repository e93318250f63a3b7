#pragma once
// Turning any image source text into the image's bytes and an extension that
// names its type: data URLs, raw Base64, local files and asset or file URLs,
// remote http(s) URLs, plain paths.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "image/image.hpp"

namespace quorvane::image {

struct ImageSourceBytes {
    std::vector<std::uint8_t> bytes;
    std::string extension;  // lower case, never empty; from the declared type or name
};

[[nodiscard]] base::Result<ImageSourceBytes> read_image_source_bytes(std::string_view source);
[[nodiscard]] base::Result<ImageSourceBytes> decode_base64_data_url(std::string_view data_url);
// read_image_source_bytes, then a decode by the bytes' signature.
[[nodiscard]] base::Result<Image> decode_image_source(std::string_view source);

// The refusal of a file that is not a regular one (a device, a FIFO, or
// anything under /proc, /sys or /dev).
inline constexpr std::string_view kNotARegularFile = "not a regular file";

// Reads a whole regular file, refusing one above the source size limit. The
// error is the operating system's description, or kNotARegularFile.
[[nodiscard]] base::Result<std::vector<std::uint8_t>> read_whole_file(const std::filesystem::path& path);

}  // namespace quorvane::image
