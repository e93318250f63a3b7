#pragma once
// Reference images of a gateway request in the three shapes its formats
// take: an image URL for image parts (web and data URLs as given, anything
// else inlined as a data URL), the raw bytes, and the image as an RGBA PNG.
// Blocking: they read files and download; callers run them off the main thread.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ai/ai_error.hpp"
#include "ai/providers/kit/request_helpers.hpp"

namespace quorvane::ai::newapi {

// The MIME type of a data URL made here comes from this, never from the bytes.
inline std::string image_extension_for_newapi_source(std::string_view source) {
    return kit::image_extension_for_source(source);
}

Result<std::string> resolve_reference_image_url(std::string_view source);
Result<std::vector<std::uint8_t>> read_reference_image_bytes(std::string_view source);
// Decoded, converted to 8-bit RGBA and encoded as PNG; never resized.
Result<std::vector<std::uint8_t>> load_reference_image_as_png(std::string_view source);
// As load_reference_image_as_png, first shrunk with a Lanczos3 filter to fit
// within max_side × max_side (sides rounded, at least 1) when larger.
Result<std::vector<std::uint8_t>> load_reference_image_shrunk_png(std::string_view source, std::uint32_t max_side);

}  // namespace quorvane::ai::newapi
