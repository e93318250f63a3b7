#pragma once
// Reference images of a gateway request as an RGBA PNG (its URL and raw
// bytes come from the provider kit's reference_image_url with
// kImageReaderUrlRule and read_reference_image_bytes).
// Blocking: they read files and download; callers run them off the main thread.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ai/ai_error.hpp"
#include "ai/providers/kit/inline_body.hpp"
#include "base/memory_budget.hpp"

namespace quorvane::ai::newapi {

// Decoded, converted to 8-bit RGBA and encoded as PNG; never resized. The
// PNG comes with its share, held until a body takes it over.
Result<kit::HeldReference> load_reference_image_as_png(std::string_view source);
// As load_reference_image_as_png, the PNG counted into `share` before it is
// encoded (the first share may wait; one that holds memory only grows).
Result<std::vector<std::uint8_t>> load_reference_image_as_counted_png(std::string_view source,
                                                                      base::MemoryShare& share);
// As load_reference_image_as_png, first shrunk with a Lanczos3 filter to fit
// within max_side × max_side (sides rounded, at least 1) when larger.
Result<kit::HeldReference> load_reference_image_shrunk_png(std::string_view source, std::uint32_t max_side);

}  // namespace quorvane::ai::newapi
